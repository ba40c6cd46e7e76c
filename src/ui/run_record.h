#pragma once
// What one update run shares between its threads: the worker, the download threads and the
// front end that shows it. The run's owner keeps it alive for as long as any of them may run,
// also past a cancel time-out that leaves threads behind.
#include <atomic>
#include <cstdint>

#include "base/text.h"
#include "platform/files.h"
#include "ui/progress_reporter.h"

namespace loader {

struct UpdateRun {
  UpdateRun() = default;
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // Sets the status text when the front end shows one.
  void setStatusText(TextView text);

  // The bar, the stop flag of Cancel and the byte count behind the bar.
  ProgressReporter progressReporter;
  // The front end's status text, none until the front end has set it up.
  std::atomic<StatusLabel*> statusLabel{nullptr};
  // Files marked for download whose local copy has not been written yet; the progress view's
  // result when it closes.
  std::atomic<int32_t> pendingDownloads{0};
  // A download could not write its file because a running client holds it.
  std::atomic<bool> clientWasRunning{false};
  // An exception (exhausted resources) ended the update run or one of its downloads: the run
  // counts as failed whatever else it achieved.
  std::atomic<bool> failed{false};
  // What earlier runs left in the loader's folder, listed once before the update starts and
  // unchanged while downloads run: a download touches only the kept partial and record of
  // its target that this listing showed, or that it wrote itself.
  platform::FolderLeftovers leftovers;
};

}  // namespace loader
