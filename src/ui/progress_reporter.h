#pragma once
// Turns received byte counts into progress-bar steps and hands a cancellation back to the
// reply reader. The bar and the status text are whatever the front end shows (dialog
// controls on Windows, a terminal line on Linux).
#include <atomic>
#include <cstdint>

#include "base/text.h"
#include "http/receive_progress.h"

namespace loader {

class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void setMarquee(bool on) = 0;
  virtual void setRange(int32_t high) = 0;
  // One indivisible step: no concurrent caller's bytes may be lost.
  virtual void advance(int32_t delta) = 0;
};

// The status text of a front end. A status carries names and error texts from outside, so
// every text is shown with its control characters written as the log writes them (\r, \x1B,
// \u2028: withVisibleControls) before any front end sees it: neither a terminal nor a
// dialog's control can then take one as a command or a line break, whichever front end shows
// it and whoever set it.
class StatusLabel {
 public:
  virtual ~StatusLabel() = default;
  void setText(TextView text);

 protected:
  // Shows `visibleText`, which holds no control character.
  virtual void showText(TextView visibleText) = 0;
};

class ProgressReporter final : public ReceiveProgress {
 public:
  bool onReceived(int32_t bytes) override;

  // Takes back bytes reported earlier that no longer count: a kept partial shown at the
  // start of its download that the server's answer made us discard. The bar goes back, so
  // that the bytes received anew do not carry it past its end.
  void takeBack(uint64_t bytes);

  // Sets the bar's range to `total` bytes. Totals past the signed 32-bit range are scaled
  // down so the bar still moves from start to end.
  void setTotal(int64_t total);

  std::atomic<ProgressBar*> progressBar{nullptr};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> marqueeStopped{false};

 private:
  std::atomic<uint32_t> scaleShift_{0};
  std::atomic<uint64_t> received_{0};
};

}  // namespace loader
