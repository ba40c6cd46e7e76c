#pragma once
// Modeless dialogs of our small window kit: a base with a message map, the update map that
// enables controls during idle time, data exchange between members and controls, and the
// centring of a dialog.
#include <windows.h>

#include <vector>

#include "base/text.h"

namespace loader::ui::win32 {

// A modeless dialog made from a template resource of the program. The window belongs to
// the thread that created it; the object must outlive the window or destroy it.
class Dialog {
 public:
  Dialog() = default;
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Creates the dialog, hidden unless its template says otherwise; null on failure.
  HWND create(int templateId, HWND owner);
  HWND window() const { return window_; }
  HWND item(int id) const { return GetDlgItem(window_, id); }

 protected:
  // The message map: true when the message was handled, `result` then being the value the
  // dialog manager passes on. Messages not handled get the default dialog processing.
  virtual bool processWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                    LRESULT& result) = 0;

 private:
  static INT_PTR CALLBACK dialogProcedure(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam);

  HWND window_ = nullptr;
};

// The update map: the enabled state of listed controls, changed at any time and applied to
// the windows of the registered containers when the loop is idle.
class UpdateUi {
 public:
  explicit UpdateUi(std::vector<int> controlIds);

  void addChildWindowContainer(HWND container);
  void enable(int id, bool enabled);
  // Applies the states that changed since the last call.
  void updateChildWindows();

 private:
  struct Entry {
    int id;
    bool enabled;
    bool changed;
  };
  std::vector<Entry> entries_;
  std::vector<HWND> containers_;
};

// Data exchange for one control: `toMembers` false moves the member into the control, true
// the control into the member. False when the transfer failed (the text could not be set,
// or fewer characters were read than the control announced).
bool exchangeText(HWND dialog, int id, Text& member, bool toMembers);
bool exchangeCheck(HWND dialog, int id, bool& member, bool toMembers);
// What a failed transfer does: a beep, and the focus on the control it failed on.
void exchangeFailed(HWND dialog, int id);

// Where centring puts a window of the given size: on the reference rectangle when there is
// one, otherwise on the work area, then pushed back into the work area, right and bottom
// edges first.
POINT centredPosition(SIZE window, const RECT* reference, const RECT& workArea);

// Centres `dialog` on its owner when that is visible and not minimised, otherwise on the
// work area of its monitor. Keeps its size, Z order and activation.
void centreDialog(HWND dialog);

}  // namespace loader::ui::win32
