#pragma once
// The server settings dialog (resource 200): why the last request failed, the server
// address, and whether and how to go through a proxy.
#include "ui/settings_values.h"
#include "ui/win32/app_module.h"
#include "ui/win32/dialog.h"

namespace loader::ui::win32 {

class SettingsDialog final : public Dialog, public MessageFilter, public IdleHandler {
 public:
  SettingsDialog();

  // Members into the controls (false) or controls into the members (true), in the order
  // address, proxy, user, password, reason, check box; stops at the first failed transfer
  // with a beep and the focus on that control.
  bool exchangeData(bool toMembers);

  bool preTranslateMessage(MSG& message) override;
  void onIdle() override;

  Text addressText;
  Text proxyText;
  Text userText;
  Text passwordText;
  Text infoText;
  bool useProxy = false;

 protected:
  bool processWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result) override;

 private:
  UpdateUi updateUi_;
};

// Creates the dialog on the calling thread, owned by `owner`, with `values` filled in, and
// runs the thread's message loop until the user confirms or cancels. Returns 1 (OK, the
// confirmed values then in `values`), 2 (Cancel), or 0 when the dialog could not be made.
int runSettingsDialog(HWND owner, SettingsDialogValues& values);

}  // namespace loader::ui::win32
