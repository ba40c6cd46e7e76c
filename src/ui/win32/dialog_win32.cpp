#include "ui/win32/dialog.h"

#include "platform/win32/wide.h"
#include "ui/win32/app_module.h"

namespace loader::ui::win32 {

Dialog::~Dialog() {
  if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
}

HWND Dialog::create(int templateId, HWND owner) {
  return CreateDialogParamW(appModule().instance(), MAKEINTRESOURCEW(templateId), owner,
                            dialogProcedure, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Dialog::dialogProcedure(HWND window, UINT message, WPARAM wParam,
                                         LPARAM lParam) {
  Dialog* dialog = nullptr;
  if (message == WM_INITDIALOG) {
    dialog = reinterpret_cast<Dialog*>(lParam);
    dialog->window_ = window;
    SetWindowLongPtrW(window, DWLP_USER, lParam);
  } else {
    dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
  }
  // Messages before WM_INITDIALOG (the font) get the default processing.
  if (dialog == nullptr) return FALSE;

  LRESULT result = 0;
  const bool handled = dialog->processWindowMessage(message, wParam, lParam, result);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    dialog->window_ = nullptr;
  }
  if (!handled) return FALSE;
  switch (message) {
    // These return their value directly instead of through DWLP_MSGRESULT.
    case WM_INITDIALOG:
    case WM_CHARTOITEM:
    case WM_COMPAREITEM:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_QUERYDRAGICON:
    case WM_VKEYTOITEM:
      return static_cast<INT_PTR>(result);
    default:
      if (IsWindow(window)) SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
      return TRUE;
  }
}

UpdateUi::UpdateUi(std::vector<int> controlIds) {
  for (int id : controlIds) entries_.push_back(Entry{id, true, false});
}

void UpdateUi::addChildWindowContainer(HWND container) { containers_.push_back(container); }

void UpdateUi::enable(int id, bool enabled) {
  for (Entry& entry : entries_) {
    if (entry.id == id && entry.enabled != enabled) {
      entry.enabled = enabled;
      entry.changed = true;
    }
  }
}

void UpdateUi::updateChildWindows() {
  for (Entry& entry : entries_) {
    if (!entry.changed) continue;
    for (HWND container : containers_) {
      if (HWND control = GetDlgItem(container, entry.id)) {
        EnableWindow(control, entry.enabled ? TRUE : FALSE);
      }
    }
    entry.changed = false;
  }
}

bool exchangeText(HWND dialog, int id, Text& member, bool toMembers) {
  if (!toMembers) return SetDlgItemTextW(dialog, id, platform::toWide(member).c_str()) != FALSE;
  HWND control = GetDlgItem(dialog, id);
  const int length = GetWindowTextLengthW(control);
  std::wstring buffer(static_cast<size_t>(length < 0 ? 0 : length) + 1, L'\0');
  const int read = GetWindowTextW(control, buffer.data(), static_cast<int>(buffer.size()));
  if (control == nullptr || read < length) return false;
  member = platform::fromWide(buffer.data(), static_cast<size_t>(read));
  return true;
}

bool exchangeCheck(HWND dialog, int id, bool& member, bool toMembers) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return false;
  if (toMembers) {
    member = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
  } else {
    SendMessageW(control, BM_SETCHECK, member ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return true;
}

void exchangeFailed(HWND dialog, int id) {
  MessageBeep(0xFFFFFFFF);
  if (HWND control = GetDlgItem(dialog, id)) SetFocus(control);
}

POINT centredPosition(SIZE window, const RECT* reference, const RECT& workArea) {
  const RECT& centre = reference != nullptr ? *reference : workArea;
  LONG left = (centre.left + centre.right) / 2 - window.cx / 2;
  LONG top = (centre.top + centre.bottom) / 2 - window.cy / 2;
  if (left + window.cx > workArea.right) left = workArea.right - window.cx;
  if (left < workArea.left) left = workArea.left;
  if (top + window.cy > workArea.bottom) top = workArea.bottom - window.cy;
  if (top < workArea.top) top = workArea.top;
  return POINT{left, top};
}

void centreDialog(HWND dialog) {
  HWND owner = GetWindow(dialog, GW_OWNER);
  if (owner != nullptr && (!IsWindowVisible(owner) || IsIconic(owner))) owner = nullptr;

  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(owner ? owner : dialog, MONITOR_DEFAULTTONEAREST),
                       &monitor)) {
    return;
  }
  RECT own{};
  RECT reference{};
  if (!GetWindowRect(dialog, &own)) return;
  if (owner != nullptr && !GetWindowRect(owner, &reference)) owner = nullptr;

  const SIZE size{own.right - own.left, own.bottom - own.top};
  const POINT at = centredPosition(size, owner ? &reference : nullptr, monitor.rcWork);
  SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace loader::ui::win32
