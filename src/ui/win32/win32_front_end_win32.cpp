#include "ui/win32/win32_front_end.h"

#include <memory>

#include "platform/win32/wide.h"
#include "ui/win32/app_module.h"
#include "ui/win32/progress_dialog.h"

namespace loader::ui::win32 {

int32_t Win32FrontEnd::runProgress(const UpdateWorker& worker, UpdateRun& run,
                                   bool& workerEnded) {
  // The main thread's loop has no filter and no idle handler: the progress dialog gets no
  // keyboard translation, so Esc and Enter do nothing there.
  ScopedMessageLoop loop;
  const auto dialog = std::make_shared<ProgressDialog>(worker, run);
  if (ProgressDialog::create(dialog) == nullptr) {
    // No dialog, so no loop to wait in: a quit message would never come.
    workerEnded = dialog->workerEnded();
    return run.pendingDownloads.load();
  }
  const int code = loop.loop().run();
  workerEnded = dialog->awaitWorker();
  return code;
}

bool Win32FrontEnd::messageBox(TextView text, MessageKind kind) {
  UINT style = MB_ICONERROR;
  if (kind == MessageKind::warning) style = MB_ICONWARNING;
  if (kind == MessageKind::question) style = MB_ICONWARNING | MB_YESNO;
  const int answer = MessageBoxW(GetActiveWindow(), platform::toWide(text).c_str(),
                                 reinterpret_cast<const wchar_t*>(messageCaption), style);
  return kind == MessageKind::question && answer == IDYES;
}

}  // namespace loader::ui::win32
