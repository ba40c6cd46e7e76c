#pragma once
// The seams between the portable run logic and whatever shows it to the user: Win32 dialogs
// and message boxes on Windows, the terminal on Linux.
#include <cstdint>
#include <functional>

#include "base/text.h"
#include "ui/run_record.h"
#include "ui/settings_values.h"

namespace loader {

inline constexpr char16_t messageCaption[] = u"Установка АС \"Тарвик\"";

enum class MessageKind {
  error,     // MB_ICONERROR, OK only
  warning,   // MB_ICONWARNING, OK only
  question,  // MB_ICONWARNING | MB_YESNO
};

enum SettingsDialogResult : int {
  settingsNotShown = 0,
  settingsOk = 1,
  settingsCancel = 2,
};

// The progress view as the update run's worker thread sees it. Every call is made on the
// worker thread; the view itself belongs to the thread that runs FrontEnd::runProgress.
class UpdateRunView {
 public:
  // The view has been shown (it shows itself once the run has taken a second).
  virtual bool isVisible() = 0;
  // The view has not been closed yet.
  virtual bool exists() = 0;
  virtual void hide() = 0;
  // Asks the view to close (posts WM_CLOSE); the front end's loop then ends with the run's
  // pendingDownloads as its result. Closing a view that is gone does nothing.
  virtual void close() = 0;
  // Shows the server settings dialog over the view with `values` filled in and waits for the
  // user. Returns settingsOk with the confirmed values in `values`, settingsCancel, or
  // settingsNotShown when no dialog could be shown (values untouched).
  virtual int runSettingsDialog(SettingsDialogValues& values) = 0;
  // A warning message box owned by the worker thread; returns when the user closed it.
  virtual void showWarning(TextView text) = 0;

 protected:
  ~UpdateRunView() = default;
};

// The update run, started by the front end on a worker thread of its own once the view
// exists; it ends by closing the view.
using UpdateWorker = std::function<void(UpdateRunView&)>;

// What the entry point needs of the user interface, on the main thread.
class FrontEnd {
 public:
  // Creates the progress view of `run` (hidden, showing the connecting text; the view
  // becomes the run's progress bar and status label, and Cancel sets its stop flag), starts
  // `worker` on a thread of its own, and runs until the view is closed: by the worker, or
  // 5000 ms after the user cancelled. Returns the run's pendingDownloads as it was when the
  // view closed. `workerEnded` tells whether the worker thread had ended by then; when it had
  // not, the worker and its downloads may still be running and the caller must not wait for
  // them (nor let `run` go).
  virtual int32_t runProgress(const UpdateWorker& worker, UpdateRun& run, bool& workerEnded) = 0;
  // A message box with the caption messageCaption. Returns true when a question was answered
  // Yes; false for No, and for the other kinds.
  virtual bool messageBox(TextView text, MessageKind kind) = 0;

 protected:
  ~FrontEnd() = default;
};

}  // namespace loader
