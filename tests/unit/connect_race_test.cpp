// The decisions of the connect race, driven on a simulated clock by addresses that answer,
// refuse or stay silent after given times.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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

// Runs the race as a socket layer would: start what is due, wait as long as the race allows
// or until the next attempt ends, tell the race what ended.
Outcome race(const std::vector<Address>& addresses, int32_t limitMs) {
  ConnectRace race(addresses.size(), limitMs);
  Outcome outcome;
  outcome.startedAtMs.assign(addresses.size(), -1);
  std::vector<bool> ended(addresses.size(), false);
  const auto endsAt = [&](size_t i) {
    return outcome.startedAtMs[i] + addresses[i].endsAfterMs;
  };
  const auto pending = [&](size_t i) {
    return outcome.startedAtMs[i] >= 0 && !ended[i] && addresses[i].endsAfterMs != never;
  };
  int64_t now = 0;
  for (int round = 0; round < 10000; ++round) {
    for (ptrdiff_t next; (next = race.nextToStart(now)) >= 0;) {
      outcome.startedAtMs[static_cast<size_t>(next)] = now;
    }
    bool somethingEnded = false;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (!pending(i) || endsAt(i) > now) continue;
      ended[i] = true;
      if (addresses[i].connects) {
        outcome.winner = static_cast<ptrdiff_t>(i);
        outcome.endedAtMs = now;
        return outcome;
      }
      race.failed(i, addresses[i].error);
      somethingEnded = true;
    }
    if (somethingEnded) continue;
    if (race.lost(now)) {
      outcome.endedAtMs = now;
      outcome.timedOut = race.timedOut(now);
      outcome.error = outcome.timedOut ? 0 : race.lastError();
      return outcome;
    }
    const int64_t wait = race.waitMs(now);
    int64_t until = wait < 0 ? std::numeric_limits<int64_t>::max() : now + wait;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (pending(i) && endsAt(i) < until) until = endsAt(i);
    }
    EXPECT_NE(until, std::numeric_limits<int64_t>::max()) << "the race waits for nothing";
    if (until == std::numeric_limits<int64_t>::max()) break;
    now = until;
  }
  ADD_FAILURE() << "the race never ended";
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
