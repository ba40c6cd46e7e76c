#include "ui/win32/settings_dialog.h"

#include <optional>

#include "platform/proxy_discovery.h"
#include "ui/win32/resources/resource.h"

namespace loader::ui::win32 {

SettingsDialog::SettingsDialog()
    : updateUi_({IDC_PROXY, IDC_PROXY_USER, IDC_PROXY_PASSWORD}) {}

bool SettingsDialog::exchangeData(bool toMembers) {
  struct Field {
    int id;
    Text* member;
  };
  const Field fields[] = {{IDC_ADDRESS, &addressText},
                          {IDC_PROXY, &proxyText},
                          {IDC_PROXY_USER, &userText},
                          {IDC_PROXY_PASSWORD, &passwordText},
                          {IDC_INFO_TEXT, &infoText}};
  for (const Field& field : fields) {
    if (!exchangeText(window(), field.id, *field.member, toMembers)) {
      exchangeFailed(window(), field.id);
      return false;
    }
  }
  if (!exchangeCheck(window(), IDC_USE_PROXY, useProxy, toMembers)) {
    exchangeFailed(window(), IDC_USE_PROXY);
    return false;
  }
  return true;
}

bool SettingsDialog::preTranslateMessage(MSG& message) {
  return window() != nullptr && IsDialogMessageW(window(), &message) != FALSE;
}

void SettingsDialog::onIdle() {
  updateUi_.enable(IDC_PROXY, useProxy);
  updateUi_.enable(IDC_PROXY_USER, useProxy);
  updateUi_.enable(IDC_PROXY_PASSWORD, useProxy);
  updateUi_.updateChildWindows();
}

bool SettingsDialog::processWindowMessage(UINT message, WPARAM wParam, LPARAM,
                                          LRESULT& result) {
  switch (message) {
    case WM_INITDIALOG: {
      centreDialog(window());
      if (MessageLoop* loop = appModule().messageLoop()) {
        loop->addMessageFilter(this);
        loop->addIdleHandler(this);
      }
      updateUi_.addChildWindowContainer(window());
      result = TRUE;
      return true;
    }
    case WM_SHOWWINDOW:
      if (proxyText.empty()) proxyText = platform::discoverProxy();
      exchangeData(false);
      return true;
    case WM_DESTROY:
      if (MessageLoop* loop = appModule().messageLoop()) {
        loop->removeMessageFilter(this);
        loop->removeIdleHandler(this);
      }
      return true;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == IDOK || id == IDCANCEL) {
        if (id == IDOK) exchangeData(true);
        DestroyWindow(window());
        PostQuitMessage(id);
        return true;
      }
      if (id == IDC_USE_PROXY && HIWORD(wParam) == BN_CLICKED) {
        useProxy = IsDlgButtonChecked(window(), IDC_USE_PROXY) == BST_CHECKED;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

int runSettingsDialog(HWND owner, SettingsDialogValues& values) {
  // The dialog's filter and idle handler join the loop registered for this thread; a thread
  // without one gets one for as long as the dialog runs.
  std::optional<ScopedMessageLoop> ownLoop;
  MessageLoop* loop = appModule().messageLoop();
  if (loop == nullptr) {
    ownLoop.emplace();
    loop = &ownLoop->loop();
  }
  SettingsDialog dialog;
  if (dialog.create(IDD_SETTINGS, owner) == nullptr) return 0;
  dialog.addressText = values.addressText;
  dialog.proxyText = values.proxyText;
  dialog.userText = values.userText;
  dialog.passwordText = values.passwordText;
  dialog.infoText = values.infoText;
  dialog.useProxy = values.useProxy;
  ShowWindow(dialog.window(), SW_SHOWNORMAL);
  const int code = loop->run();
  if (code == IDOK) {
    values.addressText = dialog.addressText;
    values.proxyText = dialog.proxyText;
    values.userText = dialog.userText;
    values.passwordText = dialog.passwordText;
    values.infoText = dialog.infoText;
    values.useProxy = dialog.useProxy;
    return 1;
  }
  return code == IDCANCEL ? 2 : 0;
}

}  // namespace loader::ui::win32
