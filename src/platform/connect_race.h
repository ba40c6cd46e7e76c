#pragma once
// When to start which connection attempt to a host with several addresses, as browsers do:
// the addresses in the resolver's order (RFC 6724), the next one started once the previous
// has had a step of 250 ms without connecting, or at once when an attempt fails; the first
// attempt that connects wins. The whole race is bounded by the connect time limit. Only the
// decisions live here, on a clock of milliseconds since the race began, so both socket
// layers share them and the tests need no network.
#include <cstddef>
#include <cstdint>
#include <utility>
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

// One attempt of the race: a non-blocking socket whose connect is under way.
template <typename Socket>
struct RaceAttempt {
  size_t index;
  Socket socket;
};

// Runs `race` over `addresses` (pointers, in the resolver's order) to its end with the
// socket layer's own pieces:
//   elapsedMs()                  milliseconds since the race began;
//   start(address, connected, error)
//                                a socket connecting to `address` without blocking,
//                                `connected` when it connected at once; an invalid one with
//                                `error` set when it could not start;
//   collect(attempts, race, waitMs, winner)
//                                waits at most `waitMs` (-1: without a limit), moves the first
//                                attempt that connected into `winner`, tells the race of the
//                                failed ones and drops them; 0, or the error of the wait.
// 0 with the connected socket in `winner`; else the error that ended the race,
// `timedOutCode` when its time ran out. Attempts still under way are closed on return.
template <typename Socket, typename Address, typename Elapsed, typename Start, typename Collect>
int32_t runConnectRace(ConnectRace& race, const std::vector<const Address*>& addresses,
                       Elapsed elapsedMs, Start start, Collect collect, int32_t timedOutCode,
                       Socket& winner) {
  std::vector<RaceAttempt<Socket>> attempts;
  while (!winner.valid()) {
    const int64_t now = elapsedMs();
    for (ptrdiff_t next; !winner.valid() && (next = race.nextToStart(now)) >= 0;) {
      const size_t index = static_cast<size_t>(next);
      bool connected = false;
      int32_t error = 0;
      Socket socket = start(*addresses[index], connected, error);
      if (!socket.valid()) {
        race.failed(index, error);
      } else if (connected) {
        winner = std::move(socket);
      } else {
        attempts.push_back({index, std::move(socket)});
      }
    }
    if (winner.valid()) break;
    if (race.lost(now)) return race.timedOut(now) ? timedOutCode : race.lastError();
    if (const int32_t failed = collect(attempts, race, race.waitMs(now), winner)) {
      return failed;
    }
  }
  return 0;
}

}  // namespace loader::platform
