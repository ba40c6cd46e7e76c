#pragma once
// The Linux front end: the progress dialog, the settings dialog and the message boxes on the
// terminal. Progress and messages go to standard error; questions are read from standard
// input when it is a terminal.
#include <memory>
#include <thread>

#include "ui/front_end.h"

namespace loader {

class TerminalProgressView;

class TerminalFrontEnd final : public FrontEnd {
 public:
  TerminalFrontEnd();
  ~TerminalFrontEnd();
  TerminalFrontEnd(const TerminalFrontEnd&) = delete;
  TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

  int32_t runProgress(const UpdateWorker& worker, UpdateRun& run, bool& workerEnded) override;
  bool messageBox(TextView text, MessageKind kind) override;

 private:
  // Shared with the worker thread, which may outlive the run after a cancel time-out: the
  // view lives until the worker, and with it every download thread, has ended.
  std::shared_ptr<TerminalProgressView> view_;
  std::thread worker_;
};

}  // namespace loader
