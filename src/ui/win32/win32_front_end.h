#pragma once
// The Windows front end: the progress dialog on the main thread's message loop, and
// message boxes.
#include "ui/front_end.h"

namespace loader::ui::win32 {

class Win32FrontEnd final : public FrontEnd {
 public:
  int32_t runProgress(const UpdateWorker& worker, UpdateRun& run, bool& workerEnded) override;
  bool messageBox(TextView text, MessageKind kind) override;
};

}  // namespace loader::ui::win32
