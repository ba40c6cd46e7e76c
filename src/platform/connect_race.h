#pragma once
// When to start which connection attempt to a host with several addresses, as browsers do:
// the addresses in the resolver's order (RFC 6724), the next one started once the previous
// has had a step of 250 ms without connecting, or at once when an attempt fails; the first
// attempt that connects wins. The whole race is bounded by the connect time limit. Only the
// decisions live here, on a clock of milliseconds since the race began, so both socket
// layers share them and the tests need no network.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loader::platform {

class ConnectRace {
 public:
  static constexpr int64_t attemptStepMs = 250;

  // `limitMs` of 0 or less: no limit on the whole race.
  ConnectRace(size_t addressCount, int32_t limitMs)
      : errors_(addressCount, 0), limitMs_(limitMs) {}

  // The address to start now, or -1 when none is due. Call until it answers -1.
  ptrdiff_t nextToStart(int64_t nowMs) {
    if (started_ >= errors_.size() || timedOut(nowMs)) return -1;
    const bool due = started_ == 0 || failedSinceLastStart_ || inFlight_ == 0 ||
                     nowMs >= lastStartMs_ + attemptStepMs;
    if (!due) return -1;
    lastStartMs_ = nowMs;
    failedSinceLastStart_ = false;
    ++inFlight_;
    return static_cast<ptrdiff_t>(started_++);
  }

  // The attempt on address `index` ended without a connection, with the system's `error`.
  void failed(size_t index, int32_t error) {
    if (index >= errors_.size()) return;
    errors_[index] = error;
    if (inFlight_ > 0) --inFlight_;
    failedSinceLastStart_ = true;
  }

  // How long the caller may wait for its attempts before asking again: until the next
  // step, or the end of the time limit; -1 waits for an attempt to end however long.
  int64_t waitMs(int64_t nowMs) const {
    int64_t wait = -1;
    if (started_ < errors_.size()) wait = clampWait(lastStartMs_ + attemptStepMs - nowMs);
    if (limitMs_ > 0) {
      const int64_t left = clampWait(limitMs_ - nowMs);
      if (wait < 0 || left < wait) wait = left;
    }
    return wait;
  }

  // Every address has been tried and failed, or the time limit has run out.
  bool lost(int64_t nowMs) const {
    return timedOut(nowMs) || (started_ == errors_.size() && inFlight_ == 0);
  }
  bool timedOut(int64_t nowMs) const { return limitMs_ > 0 && nowMs >= limitMs_; }

  // The error of a lost race when the time did not run out: the last address's.
  int32_t lastError() const { return errors_.empty() ? 0 : errors_.back(); }

 private:
  static int64_t clampWait(int64_t ms) { return ms < 0 ? 0 : ms; }

  std::vector<int32_t> errors_;
  int32_t limitMs_;
  size_t started_ = 0;
  size_t inFlight_ = 0;
  int64_t lastStartMs_ = 0;
  bool failedSinceLastStart_ = false;
};

}  // namespace loader::platform
