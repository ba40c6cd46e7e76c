#pragma once
// When to start which connection attempt to a host with several addresses, as browsers do:
// the addresses in the resolver's order (RFC 6724), each once, the one that answered an
// earlier request of the same run first; the next one started once the previous has had a
// step of 250 ms without connecting, or at once when an attempt fails; the first attempt that
// connects wins. The whole race is bounded by the connect time limit, and by how many
// addresses it tries and how many attempts it keeps open at once, so that a name with dozens
// of addresses that never answer costs a handful of sockets, not dozens. Only the decisions
// live here, on a clock of milliseconds since the race began, so both socket layers share
// them and the tests need no network.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/text.h"

namespace loader::platform {

// How telling a failed connect's error is for the user, higher more (see connectErrorRank).
using ConnectErrorRank = int (*)(int32_t error);

// The platform's rank of a connect error: 3 when the host itself answered (refused, reset),
// 2 when the network spoke for it or it stayed silent (host unreachable, timed out), 1 when
// this machine alone decided (no route, no such address family, out of sockets, anything
// else). A refusal says where the trouble is; "Network is unreachable" for an IPv6 address of
// a host without IPv6 says nothing about the server.
int connectErrorRank(int32_t error);

class ConnectRace {
 public:
  static constexpr int64_t attemptStepMs = 250;
  // Attempts open at once. Four hold both families of a dual-stack host twice over; when a
  // fifth address is due, the oldest attempt, which has had four steps (a second, several
  // round trips even on a slow link) without an answer, is given up for it.
  static constexpr size_t attemptsAtOnce = 4;
  // Distinct addresses tried per race. More than any honest name has (a plain DNS answer
  // carries about thirty IPv4 addresses), and started a step apart they all begin within
  // 16 s, inside the connect limit of 30 s; a name of thousands of addresses that refuse at
  // once cannot spin the race through all of them.
  static constexpr size_t addressesPerRace = 64;

  // `limitMs` of 0 or less: no limit on the whole race. `timedOutCode` is the error of an
  // attempt that ran out of time or was given up.
  ConnectRace(size_t addressCount, int32_t limitMs, int32_t timedOutCode, ConnectErrorRank rank)
      : states_(addressCount, State::waiting),
        errors_(addressCount, 0),
        limitMs_(limitMs),
        timedOutCode_(timedOutCode),
        rank_(rank) {}

  // What to do now: close the attempt on address `giveUp` to make room (-1: none), then
  // start address `start` (-1: none is due). Call until `start` is -1.
  struct Move {
    ptrdiff_t start = -1;
    ptrdiff_t giveUp = -1;
  };
  Move next(int64_t nowMs) {
    Move move;
    if (started_ >= states_.size() || timedOut(nowMs)) return move;
    const bool due = started_ == 0 || failedSinceLastStart_ || inFlight_ == 0 ||
                     nowMs >= lastStartMs_ + attemptStepMs;
    if (!due) return move;
    if (inFlight_ >= attemptsAtOnce) {
      // Addresses start in order, so the oldest attempt is the first one still open.
      for (size_t i = 0; i < started_; ++i) {
        if (states_[i] == State::underWay) {
          end(i, timedOutCode_);
          move.giveUp = static_cast<ptrdiff_t>(i);
          break;
        }
      }
    }
    lastStartMs_ = nowMs;
    failedSinceLastStart_ = false;
    ++inFlight_;
    states_[started_] = State::underWay;
    move.start = static_cast<ptrdiff_t>(started_++);
    return move;
  }

  // The attempt on address `index` ended without a connection, with the system's `error`.
  // An address with no attempt open is left alone: its attempt ended already.
  void failed(size_t index, int32_t error) {
    if (index >= states_.size() || states_[index] != State::underWay) return;
    end(index, error);
    failedSinceLastStart_ = true;
  }

  // How long the caller may wait for its attempts before asking again: until the next
  // step, or the end of the time limit; -1 waits for an attempt to end however long.
  int64_t waitMs(int64_t nowMs) const {
    int64_t wait = -1;
    if (started_ < states_.size()) wait = clampWait(lastStartMs_ + attemptStepMs - nowMs);
    if (limitMs_ > 0) {
      const int64_t left = clampWait(limitMs_ - nowMs);
      if (wait < 0 || left < wait) wait = left;
    }
    return wait;
  }

  // Every address has been tried and failed, or the time limit has run out.
  bool lost(int64_t nowMs) const {
    return timedOut(nowMs) || (started_ == states_.size() && inFlight_ == 0);
  }
  bool timedOut(int64_t nowMs) const { return limitMs_ > 0 && nowMs >= limitMs_; }

  // The error of a lost race: the most telling of the attempts' errors by the rank, the
  // earlier address among equals. Attempts still open when the time ran out count as timed
  // out.
  int32_t lostError() const {
    int32_t chosen = timedOutCode_;
    int chosenRank = -1;
    for (size_t i = 0; i < states_.size(); ++i) {
      if (states_[i] == State::waiting) continue;
      const int32_t error = states_[i] == State::underWay ? timedOutCode_ : errors_[i];
      const int rank = rank_(error);
      if (rank > chosenRank) {
        chosen = error;
        chosenRank = rank;
      }
    }
    return chosen;
  }

 private:
  enum class State : uint8_t { waiting, underWay, ended };

  static int64_t clampWait(int64_t ms) { return ms < 0 ? 0 : ms; }

  void end(size_t index, int32_t error) {
    states_[index] = State::ended;
    errors_[index] = error;
    --inFlight_;
  }

  std::vector<State> states_;
  std::vector<int32_t> errors_;
  int32_t limitMs_;
  int32_t timedOutCode_;
  ConnectErrorRank rank_;
  size_t started_ = 0;
  size_t inFlight_ = 0;
  int64_t lastStartMs_ = 0;
  bool failedSinceLastStart_ = false;
};

// The order in which a race tries `addresses` (each the system's socket address as bytes, in
// the resolver's order): each address once, `first` (when it is one of them) before the
// rest, at most ConnectRace::addressesPerRace. Positions in `addresses`.
inline std::vector<size_t> raceOrder(const std::vector<BytesView>& addresses, BytesView first) {
  std::vector<size_t> order;
  const auto taken = [&](BytesView address) {
    for (const size_t i : order) {
      if (addresses[i] == address) return true;
    }
    return false;
  };
  if (!first.empty()) {
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i] == first) {
        order.push_back(i);
        break;
      }
    }
  }
  for (size_t i = 0; i < addresses.size() && order.size() < ConnectRace::addressesPerRace; ++i) {
    if (!taken(addresses[i])) order.push_back(i);
  }
  return order;
}

// One attempt of the race: a non-blocking socket whose connect is under way.
template <typename Socket>
struct RaceAttempt {
  size_t index;
  Socket socket;
};

// Runs `race` over `addresses` (pointers, in the order to try) to its end with the socket
// layer's own pieces:
//   elapsedMs()                  milliseconds since the race began;
//   start(address, connected, error)
//                                a socket connecting to `address` without blocking,
//                                `connected` when it connected at once; an invalid one with
//                                `error` set when it could not start;
//   collect(attempts, race, waitMs, winner)
//                                waits at most `waitMs` (-1: without a limit), moves the first
//                                attempt that connected into `winner`, tells the race of the
//                                failed ones (by their address's index) and drops them; 0, or
//                                the error of the wait.
// 0 with the connected attempt in `winner` (its index tells which address won); else the
// error of the lost race (ConnectRace::lostError). Attempts still open are closed on return.
template <typename Socket, typename Address, typename Elapsed, typename Start, typename Collect>
int32_t runConnectRace(ConnectRace& race, const std::vector<const Address*>& addresses,
                       Elapsed elapsedMs, Start start, Collect collect,
                       RaceAttempt<Socket>& winner) {
  std::vector<RaceAttempt<Socket>> attempts;
  while (!winner.socket.valid()) {
    const int64_t now = elapsedMs();
    for (ConnectRace::Move move; !winner.socket.valid() && (move = race.next(now)).start >= 0;) {
      if (move.giveUp >= 0) {
        for (auto open = attempts.begin(); open != attempts.end(); ++open) {
          if (open->index == static_cast<size_t>(move.giveUp)) {
            attempts.erase(open);
            break;
          }
        }
      }
      const size_t index = static_cast<size_t>(move.start);
      bool connected = false;
      int32_t error = 0;
      Socket socket = start(*addresses[index], connected, error);
      if (!socket.valid()) {
        race.failed(index, error);
      } else if (connected) {
        winner = {index, std::move(socket)};
      } else {
        attempts.push_back({index, std::move(socket)});
      }
    }
    if (winner.socket.valid()) break;
    if (race.lost(now)) return race.lostError();
    if (const int32_t failed = collect(attempts, race, race.waitMs(now), winner)) {
      return failed;
    }
  }
  return 0;
}

}  // namespace loader::platform
