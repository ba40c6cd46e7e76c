#include "ui/win32/progress_dialog.h"

#include <commctrl.h>
#include <process.h>

#include "platform/win32/wide.h"
#include "ui/win32/app_module.h"
#include "ui/win32/resources/resource.h"
#include "ui/win32/settings_dialog.h"

namespace loader::ui::win32 {

namespace {

// Sent by the worker to hide the dialog: the dialog's own thread hides it and kills the
// timer, so a first show that is due at this moment cannot slip in after the hide.
constexpr UINT hideForGoodMessage = WM_APP + 1;

}  // namespace

void ProgressBarControl::setMarquee(bool on) {
  HWND bar = bar_.load();
  if (bar == nullptr) return;
  const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
  if (on) {
    if ((style & PBS_MARQUEE) == 0) SetWindowLongPtrW(bar, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(bar, PBM_SETMARQUEE, 1, 0);
  } else {
    SendMessageW(bar, PBM_SETMARQUEE, 0, 0);
    if ((style & PBS_MARQUEE) != 0) SetWindowLongPtrW(bar, GWL_STYLE, style & ~PBS_MARQUEE);
  }
}

void ProgressBarControl::setRange(int32_t high) {
  if (HWND bar = bar_.load()) SendMessageW(bar, PBM_SETRANGE32, 0, high);
}

void ProgressBarControl::advance(int32_t delta) {
  if (HWND bar = bar_.load()) SendMessageW(bar, PBM_DELTAPOS, static_cast<WPARAM>(delta), 0);
}

void StatusTextControl::showText(TextView visibleText) {
  if (HWND label = label_.load()) SetWindowTextW(label, platform::toWide(visibleText).c_str());
}

ProgressDialog::ProgressDialog(UpdateWorker worker, UpdateRun& run)
    : worker_(std::move(worker)), run_(run) {}

ProgressDialog::~ProgressDialog() = default;

HWND ProgressDialog::create(const std::shared_ptr<ProgressDialog>& self) {
  self->self_ = self;
  return self->Dialog::create(IDD_PROGRESS, nullptr);
}

bool ProgressDialog::workerEnded() const {
  return !workerHandle_ || WaitForSingleObject(workerHandle_.get(), 0) == WAIT_OBJECT_0;
}

bool ProgressDialog::awaitWorker() const {
  if (!workerHandle_) return true;
  // A worker closes the dialog as its last step, so it ends a moment after; the bound only
  // guards against one that never does.
  if (!leftWorkerBehind_.load()) WaitForSingleObject(workerHandle_.get(), 5000);
  return workerEnded();
}

bool ProgressDialog::isVisible() { return IsWindowVisible(dialogWindow_.load()) != FALSE; }

bool ProgressDialog::exists() { return IsWindow(dialogWindow_.load()) != FALSE; }

void ProgressDialog::hide() {
  showWanted_.store(false);
  // Returns once the dialog is hidden, so the warning that follows is not covered by it.
  SendMessageW(dialogWindow_.load(), hideForGoodMessage, 0, 0);
}

void ProgressDialog::close() {
  showWanted_.store(false);
  HWND dialog = dialogWindow_.load();
  if (IsWindow(dialog)) PostMessageW(dialog, WM_CLOSE, 0, 0);
}

void ProgressDialog::hideForGood() {
  showWanted_.store(false);
  KillTimer(window(), 0);
  ShowWindow(window(), SW_HIDE);
}

int ProgressDialog::runSettingsDialog(SettingsDialogValues& values) {
  return win32::runSettingsDialog(dialogWindow_.load(), values);
}

void ProgressDialog::showWarning(TextView text) {
  MessageBoxW(GetActiveWindow(), platform::toWide(text).c_str(),
              reinterpret_cast<const wchar_t*>(messageCaption), MB_ICONWARNING);
}

void ProgressDialog::initialise() {
  HWND dialog = window();
  dialogWindow_.store(dialog);
  centreDialog(dialog);

  HWND bar = item(IDC_PROGRESS_BAR);
  progressBar_.attach(bar);
  progressBar_.setMarquee(true);
  run_.progressReporter.progressBar.store(&progressBar_);

  HWND label = item(IDC_STATUS_TEXT);
  SetWindowTextW(label, L"Подождите, пытаюсь подключиться к серверу обновлений...");
  statusText_.attach(label);
  run_.statusLabel.store(&statusText_);

  const HICON icon = LoadIconW(appModule().instance(), MAKEINTRESOURCEW(IDI_LOADER));
  SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));

  // The dialog shows itself only when the run takes longer than a second.
  SetTimer(dialog, 0, 1000, nullptr);

  // A worker that cannot start would leave the dialog waiting for a close that never comes.
  if (!startWorker()) close();
}

bool ProgressDialog::startWorker() {
  auto* keepAlive = new std::shared_ptr<ProgressDialog>(self_.lock());
  const uintptr_t thread = _beginthreadex(nullptr, 0, workerThread, keepAlive, 0, nullptr);
  if (thread == 0) {
    delete keepAlive;
    return false;
  }
  workerHandle_.reset(reinterpret_cast<HANDLE>(thread));
  return true;
}

unsigned __stdcall ProgressDialog::workerThread(void* argument) {
  // The thread owns a reference: after a cancel time-out it may outlive the dialog window
  // and the entry point's use of the object.
  const std::unique_ptr<std::shared_ptr<ProgressDialog>> keepAlive(
      static_cast<std::shared_ptr<ProgressDialog>*>(argument));
  ProgressDialog& dialog = **keepAlive;
  try {
    dialog.worker_(dialog);
  } catch (...) {
    // Only exhausted resources throw; the run ends as failed, and the dialog must close.
    dialog.close();
  }
  return 0;
}

void ProgressDialog::cancel(HWND cancelButton) {
  if (cancelling_) return;
  cancelling_ = true;
  SetWindowTextW(item(IDC_STATUS_TEXT), L"Отмена операции...");
  EnableWindow(cancelButton, FALSE);
  EnableMenuItem(GetSystemMenu(window(), FALSE), SC_CLOSE, MF_BYCOMMAND | MF_DISABLED);
  run_.progressReporter.stopRequested.exchange(true);
  if (!workerHandle_ || !waitForWorkerServingItsMessages(5000)) {
    leftWorkerBehind_.store(true);
    close();
  }
}

bool ProgressDialog::waitForWorkerServingItsMessages(DWORD timeoutMs) {
  // The worker and its downloads set the status text and move the bar with messages sent to
  // this thread; a plain wait would keep a download that reports just now from ending, and
  // every such cancel would run into the time-out. Only sent messages are served: input and
  // posted messages wait for the loop.
  const HANDLE worker = workerHandle_.get();
  const DWORD started = GetTickCount();
  for (;;) {
    const DWORD elapsed = GetTickCount() - started;
    const DWORD left = elapsed < timeoutMs ? timeoutMs - elapsed : 0;
    const DWORD woken = MsgWaitForMultipleObjects(1, &worker, FALSE, left, QS_SENDMESSAGE);
    if (woken == WAIT_OBJECT_0) return true;
    if (woken != WAIT_OBJECT_0 + 1) return false;
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

bool ProgressDialog::processWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result) {
  switch (message) {
    case WM_INITDIALOG:
      initialise();
      result = TRUE;
      return true;
    case WM_COMMAND:
      if (LOWORD(wParam) != IDCANCEL) return false;
      cancel(reinterpret_cast<HWND>(lParam));
      result = 0;
      return true;
    case WM_SYSCOMMAND:
      if (wParam != SC_CLOSE) return false;
      cancel(item(IDCANCEL));
      result = 0;
      return true;
    case WM_CLOSE:
      DestroyWindow(window());
      PostQuitMessage(run_.pendingDownloads.load());
      return true;
    case WM_TIMER:
      KillTimer(window(), wParam);
      if (showWanted_.load()) {
        ShowWindow(window(), SW_SHOWNORMAL);
        UpdateWindow(window());
      }
      return true;
    case hideForGoodMessage:
      hideForGood();
      result = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace loader::ui::win32
