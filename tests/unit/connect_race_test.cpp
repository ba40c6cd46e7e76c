// The decisions of the connect race, driven on a simulated clock by addresses that answer,
// refuse or stay silent after given times.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/connect_race.h"

namespace loader::platform {
namespace {

constexpr int64_t never = -1;

// What one address does once its attempt has started.
struct Address {
  int64_t endsAfterMs;  // never: stays silent
  bool connects;
  int32_t error = 0;    // when it does not connect
};

struct Outcome {
  ptrdiff_t winner = -1;
  int64_t endedAtMs = 0;
  bool timedOut = false;
  int32_t error = 0;
  std::vector<int64_t> startedAtMs;  // -1 for addresses never tried
};

// A socket of the simulated network: the address it connects to, and a count of the ones
// alive, so that a test sees the race close what it no longer needs.
class FakeSocket {
 public:
  FakeSocket() = default;
  explicit FakeSocket(size_t index) : index_(static_cast<ptrdiff_t>(index)) { ++alive; }
  FakeSocket(FakeSocket&& other) noexcept : index_(std::exchange(other.index_, -1)) {}
  FakeSocket& operator=(FakeSocket&& other) noexcept {
    std::swap(index_, other.index_);
    return *this;
  }
  ~FakeSocket() {
    if (valid()) --alive;
  }
  bool valid() const { return index_ >= 0; }
  ptrdiff_t index() const { return index_; }

  static inline int alive = 0;

 private:
  ptrdiff_t index_ = -1;
};

constexpr int32_t timedOutCode = -1000000;
constexpr int32_t stuckCode = -2000000;

// Runs the race through runConnectRace, as the socket layers do, on a clock that jumps to
// whatever ends next: the wait the race allows, or the next attempt that ends.
Outcome race(const std::vector<Address>& addresses, int32_t limitMs) {
  ConnectRace race(addresses.size(), limitMs);
  Outcome outcome;
  outcome.startedAtMs.assign(addresses.size(), -1);
  int64_t now = 0;
  const auto endsAt = [&](size_t i) {
    return addresses[i].endsAfterMs == never ? std::numeric_limits<int64_t>::max()
                                             : outcome.startedAtMs[i] + addresses[i].endsAfterMs;
  };
  std::vector<const Address*> pointers;
  for (const Address& address : addresses) pointers.push_back(&address);
  const auto start = [&](const Address& address, bool& connected, int32_t& error) {
    const size_t index = static_cast<size_t>(&address - addresses.data());
    outcome.startedAtMs[index] = now;
    if (addresses[index].endsAfterMs == 0) {
      connected = addresses[index].connects;
      if (!connected) {
        error = addresses[index].error;
        return FakeSocket();
      }
    }
    return FakeSocket(index);
  };
  const auto collect = [&](std::vector<RaceAttempt<FakeSocket>>& attempts, ConnectRace& running,
                           int64_t waitMs, FakeSocket& winner) -> int32_t {
    int64_t until = waitMs < 0 ? std::numeric_limits<int64_t>::max() : now + waitMs;
    for (const auto& attempt : attempts) until = std::min(until, endsAt(attempt.index));
    if (until == std::numeric_limits<int64_t>::max()) return stuckCode;
    now = until;
    std::vector<RaceAttempt<FakeSocket>> open;
    for (auto& attempt : attempts) {
      if (endsAt(attempt.index) > now || winner.valid()) {
        open.push_back(std::move(attempt));
      } else if (addresses[attempt.index].connects) {
        winner = std::move(attempt.socket);
      } else {
        running.failed(attempt.index, addresses[attempt.index].error);
      }
    }
    attempts.swap(open);
    return 0;
  };

  FakeSocket::alive = 0;
  FakeSocket winner;
  const int32_t result =
      runConnectRace(race, pointers, [&now] { return now; }, start, collect, timedOutCode, winner);
  EXPECT_NE(result, stuckCode) << "the race waits for nothing";
  EXPECT_EQ(FakeSocket::alive, winner.valid() ? 1 : 0) << "attempts left open";
  outcome.winner = winner.index();
  outcome.endedAtMs = now;
  outcome.timedOut = result == timedOutCode;
  outcome.error = outcome.timedOut ? 0 : result;
  return outcome;
}

struct RaceCase {
  const char* label;
  std::vector<Address> addresses;
  int32_t limitMs;
  ptrdiff_t winner;
  int64_t endedAtMs;
  bool timedOut;
  int32_t error;
  std::vector<int64_t> startedAtMs;
};

TEST(ConnectRace, StartsTheNextAddressAfterEachStepOrAFailure) {
  const RaceCase cases[] = {
      {"one address that answers", {{10, true}}, 30000, 0, 10, false, 0, {0}},
      {"a silent first address costs one step",
       {{never, false}, {5, true}}, 30000, 1, 255, false, 0, {0, 250}},
      {"a refusing first address costs nothing",
       {{3, false, 111}, {5, true}}, 30000, 1, 8, false, 0, {0, 3}},
      {"a faster later address wins over a slow first one",
       {{400, true}, {20, true}}, 30000, 1, 270, false, 0, {0, 250}},
      {"a first address that answers after the step still wins",
       {{300, true}, {never, false}}, 30000, 0, 300, false, 0, {0, 250}},
      {"an address answering in time is never joined by the next",
       {{249, true}, {1, true}}, 30000, 0, 249, false, 0, {0, -1}},
      {"a failure while others are under way starts the next at once",
       {{300, false, 111}, {never, false}, {10, true}}, 30000, 2, 310, false, 0, {0, 250, 300}},
      {"every address refuses: the last address's error",
       {{2, false, 111}, {1, false, 113}}, 30000, -1, 3, false, 113, {0, 2}},
      {"the last address fails first: still its error",
       {{900, false, 110}, {1, false, 113}}, 30000, -1, 900, false, 113, {0, 250}},
      {"all silent: the limit covers the whole race",
       {{never, false}, {never, false}, {never, false}}, 1000, -1, 1000, true, 0, {0, 250, 500}},
      {"the limit ends addresses not yet tried",
       {{never, false}, {never, false}, {never, false}, {never, false}}, 600, -1, 600, true, 0,
       {0, 250, 500, -1}},
      {"without a limit a slow single address is waited for",
       {{90000, true}}, 0, 0, 90000, false, 0, {0}},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = race(c.addresses, c.limitMs);
    EXPECT_EQ(outcome.winner, c.winner);
    EXPECT_EQ(outcome.endedAtMs, c.endedAtMs);
    EXPECT_EQ(outcome.timedOut, c.timedOut);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.startedAtMs, c.startedAtMs);
  }
}

}  // namespace
}  // namespace loader::platform
