#pragma once
// The progress dialog (resource 129): the loader's one window during a run. Its
// initialisation starts the update run's worker thread; closing it ends the main thread's
// message loop with the number of files of its run still pending.
#include <memory>

#include "platform/win32/handle.h"
#include "ui/front_end.h"
#include "ui/progress_reporter.h"
#include "ui/run_record.h"
#include "ui/win32/dialog.h"

namespace loader::ui::win32 {

// The progress bar control as the progress reporter drives it from download threads; every
// call is a message sent to the main thread, which owns the control.
class ProgressBarControl final : public ProgressBar {
 public:
  void attach(HWND bar) { bar_.store(bar); }
  void setMarquee(bool on) override;
  void setRange(int32_t high) override;
  // PBM_DELTAPOS is applied by the control on its own thread: no concurrent step is lost.
  void advance(int32_t delta) override;

 private:
  std::atomic<HWND> bar_{nullptr};
};

class StatusTextControl final : public StatusLabel {
 public:
  void attach(HWND label) { label_.store(label); }

 protected:
  void showText(TextView visibleText) override;

 private:
  std::atomic<HWND> label_{nullptr};
};

class ProgressDialog final : public Dialog, public UpdateRunView {
 public:
  // `run` must outlive the worker thread: its download threads report to it.
  ProgressDialog(UpdateWorker worker, UpdateRun& run);
  ~ProgressDialog() override;

  // Creates the hidden dialog; its initialisation starts the worker. `self` is the owner
  // of this object, which the worker thread keeps alive for as long as it runs.
  static HWND create(const std::shared_ptr<ProgressDialog>& self);

  // True once the worker thread has ended (or never started).
  bool workerEnded() const;
  // After the dialog closed: waits until the worker thread has ended, unless the dialog
  // closed on the cancel time-out, when the worker is left running. True when it ended.
  bool awaitWorker() const;

  // UpdateRunView, called on the worker thread.
  bool isVisible() override;
  bool exists() override;
  void hide() override;
  void close() override;
  int runSettingsDialog(SettingsDialogValues& values) override;
  void showWarning(TextView text) override;

 protected:
  bool processWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result) override;

 private:
  void initialise();
  void cancel(HWND cancelButton);
  // Waits for the worker while serving the messages other threads send to this one; false
  // when it did not end in time.
  bool waitForWorkerServingItsMessages(DWORD timeoutMs);
  bool startWorker();
  static unsigned __stdcall workerThread(void* argument);
  // On the dialog's thread: hides the dialog and drops its pending first show.
  void hideForGood();

  UpdateWorker worker_;
  UpdateRun& run_;
  // The run's bar and status text. The worker thread keeps this object alive until it and
  // every download it started have ended, so they never report to a control that is gone.
  ProgressBarControl progressBar_;
  StatusTextControl statusText_;
  std::weak_ptr<ProgressDialog> self_;
  std::atomic<HWND> dialogWindow_{nullptr};
  platform::UniqueHandle workerHandle_;
  std::atomic<bool> leftWorkerBehind_{false};
  // Cleared once the run has hidden or closed the dialog: the timer's first show must not
  // put the dialog back over the run's warning or after its end.
  std::atomic<bool> showWanted_{true};
  // The dialog's own thread only: a second cancel sent while the first waits is ignored.
  bool cancelling_ = false;
};

}  // namespace loader::ui::win32
