// The decisions of the connect race, driven on a simulated clock by addresses that answer,
// refuse or stay silent after given times; the order it tries addresses in; and the
// platform's ranking of connect errors.
#ifdef _WIN32
// Before anything that may bring in windows.h.
#include <winsock2.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/connect_race.h"
#include "platform/system_message.h"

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
  int mostOpen = 0;                  // attempts open at once, at most
};

// A socket of the simulated network: the address it connects to, and a count of the ones
// alive, so that a test sees the race close what it no longer needs.
class FakeSocket {
 public:
  FakeSocket() = default;
  explicit FakeSocket(size_t index) : index_(static_cast<ptrdiff_t>(index)) {
    mostAlive = std::max(mostAlive, ++alive);
  }
  FakeSocket(FakeSocket&& other) noexcept : index_(std::exchange(other.index_, -1)) {}
  FakeSocket(const FakeSocket&) = delete;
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
  static inline int mostAlive = 0;

 private:
  ptrdiff_t index_ = -1;
};

// Codes of the simulated network; the hundreds are their rank, as the platform's rank would
// place the real ones (see PlatformRank below).
constexpr int32_t refused = 311;
constexpr int32_t reset = 304;
constexpr int32_t hostUnreachable = 213;
constexpr int32_t timedOutCode = 210;
constexpr int32_t noRoute = 101;
constexpr int32_t noFamily = 197;
int fakeRank(int32_t code) { return code / 100; }
constexpr int32_t stuckCode = -2000000;

// Runs the race through runConnectRace, as the socket layers do, on a clock that jumps to
// whatever ends next: the wait the race allows, or the next attempt that ends.
Outcome race(const std::vector<Address>& addresses, int32_t limitMs) {
  ConnectRace race(addresses.size(), limitMs, timedOutCode, fakeRank);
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
                           int64_t waitMs, RaceAttempt<FakeSocket>& winner) -> int32_t {
    int64_t until = waitMs < 0 ? std::numeric_limits<int64_t>::max() : now + waitMs;
    for (const auto& attempt : attempts) until = std::min(until, endsAt(attempt.index));
    if (until == std::numeric_limits<int64_t>::max()) return stuckCode;
    now = until;
    std::vector<RaceAttempt<FakeSocket>> open;
    for (auto& attempt : attempts) {
      if (endsAt(attempt.index) > now || winner.socket.valid()) {
        open.push_back(std::move(attempt));
      } else if (addresses[attempt.index].connects) {
        winner = std::move(attempt);
      } else {
        running.failed(attempt.index, addresses[attempt.index].error);
      }
    }
    attempts.swap(open);
    return 0;
  };

  FakeSocket::alive = 0;
  FakeSocket::mostAlive = 0;
  RaceAttempt<FakeSocket> winner{0, FakeSocket()};
  const int32_t result =
      runConnectRace(race, pointers, [&now] { return now; }, start, collect, winner);
  EXPECT_NE(result, stuckCode) << "the race waits for nothing";
  EXPECT_EQ(FakeSocket::alive, winner.socket.valid() ? 1 : 0) << "attempts left open";
  if (winner.socket.valid()) {
    EXPECT_EQ(static_cast<ptrdiff_t>(winner.index), winner.socket.index()) << "winner's index";
  }
  outcome.winner = winner.socket.index();
  outcome.endedAtMs = now;
  outcome.timedOut = result == timedOutCode;
  outcome.error = result;
  outcome.mostOpen = FakeSocket::mostAlive;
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
       {{3, false, refused}, {5, true}}, 30000, 1, 8, false, 0, {0, 3}},
      {"a faster later address wins over a slow first one",
       {{400, true}, {20, true}}, 30000, 1, 270, false, 0, {0, 250}},
      {"a first address that answers after the step still wins",
       {{300, true}, {never, false}}, 30000, 0, 300, false, 0, {0, 250}},
      {"an address answering in time is never joined by the next",
       {{249, true}, {1, true}}, 30000, 0, 249, false, 0, {0, -1}},
      {"a failure while others are under way starts the next at once",
       {{300, false, refused}, {never, false}, {10, true}}, 30000, 2, 310, false, 0,
       {0, 250, 300}},
      {"all silent: the limit covers the whole race",
       {{never, false}, {never, false}, {never, false}}, 1000, -1, 1000, true, timedOutCode,
       {0, 250, 500}},
      {"the limit ends addresses not yet tried",
       {{never, false}, {never, false}, {never, false}, {never, false}}, 600, -1, 600, true,
       timedOutCode, {0, 250, 500, -1}},
      {"a fifth silent address gives up the oldest attempt",
       {{never, false}, {never, false}, {never, false}, {never, false}, {never, false},
        {300, true}},
       30000, 5, 1550, false, 0, {0, 250, 500, 750, 1000, 1250}},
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
    EXPECT_LE(outcome.mostOpen, static_cast<int>(ConnectRace::attemptsAtOnce));
  }
}

// A lost race shows the most telling error: the host's own answer (refused, reset) over what
// the network said or its silence (host unreachable, timed out) over what this machine decided
// alone (no route, no such family); the earlier address among equals.
TEST(ConnectRace, ALostRaceReportsTheMostTellingError) {
  struct Case {
    const char* label;
    std::vector<Address> addresses;
    int32_t limitMs;
    int32_t error;
  };
  const Case cases[] = {
      {"refused first, no route last", {{1, false, refused}, {0, false, noRoute}}, 30000, refused},
      {"no route first, refused last", {{0, false, noRoute}, {1, false, refused}}, 30000, refused},
      {"no route at once, then a refusal while connecting",
       {{0, false, noRoute}, {40, false, refused}}, 30000, refused},
      {"two refusals: the earlier address's", {{5, false, reset}, {1, false, refused}}, 30000,
       reset},
      {"only local failures: the first address's", {{0, false, noFamily}, {0, false, noRoute}},
       30000, noFamily},
      {"host unreachable beats no route", {{0, false, noRoute}, {9, false, hostUnreachable}},
       30000, hostUnreachable},
      {"silent until the limit beats no route", {{0, false, noRoute}, {never, false}}, 2000,
       timedOutCode},
      {"a refusal stays telling when another address ran out of time",
       {{never, false}, {20, false, refused}}, 2000, refused},
      {"a given-up attempt counts as timed out, not as nothing",
       {{1100, false, noRoute}, {1100, false, noRoute}, {1100, false, noRoute},
        {1100, false, noRoute}, {0, false, noRoute}},
       30000, timedOutCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = race(c.addresses, c.limitMs);
    EXPECT_EQ(outcome.winner, -1);
    EXPECT_EQ(outcome.error, c.error);
  }
}

// A race over many addresses keeps only a handful open at once however many never answer.
TEST(ConnectRace, FiftySilentAddressesCostAHandfulOfSocketsAtOnce) {
  std::vector<Address> addresses(50, Address{never, false});
  addresses.push_back({5, true});
  const Outcome outcome = race(addresses, 30000);
  EXPECT_EQ(outcome.winner, 50);
  EXPECT_EQ(outcome.startedAtMs.back(), 50 * ConnectRace::attemptStepMs);
  EXPECT_EQ(outcome.mostOpen, static_cast<int>(ConnectRace::attemptsAtOnce));
}

// The end of an attempt that was given up, or that ended already, changes nothing: a layer
// that reported a failure under a wrong address must not close the race's books on another.
TEST(ConnectRace, AFailureOfAnAddressWithoutAnOpenAttemptIsIgnored) {
  ConnectRace race(2, 30000, timedOutCode, fakeRank);
  EXPECT_EQ(race.next(0).start, 0);
  race.failed(0, noRoute);
  EXPECT_EQ(race.next(0).start, 1);
  race.failed(0, refused);
  EXPECT_FALSE(race.lost(10)) << "address 1 is still under way";
  race.failed(1, refused);
  EXPECT_TRUE(race.lost(10));
  EXPECT_EQ(race.lostError(), refused);
}

// Addresses stand in as short byte texts: the order only compares them.
TEST(RaceOrder, EachAddressOnceTheRememberedOneFirstAtMostABoundedNumber) {
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("address " + std::to_string(i));
  std::vector<size_t> firstSixtyFour(ConnectRace::addressesPerRace);
  for (size_t i = 0; i < firstSixtyFour.size(); ++i) firstSixtyFour[i] = i;
  std::vector<size_t> rememberedThenSixtyThree{80};
  for (size_t i = 0; i + 1 < ConnectRace::addressesPerRace; ++i) {
    rememberedThenSixtyThree.push_back(i);
  }
  struct Case {
    const char* label;
    std::vector<std::string> addresses;
    std::string first;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"the resolver's order", {"a", "b", "c"}, "", {0, 1, 2}},
      {"a repeated address is tried once, where it came first", {"a", "b", "a", "c", "a"}, "",
       {0, 1, 3}},
      {"the remembered address first", {"a", "b", "c"}, "c", {2, 0, 1}},
      {"a remembered address the name no longer has changes nothing", {"a", "b"}, "z", {0, 1}},
      {"the remembered address once, also when repeated", {"a", "b", "b", "a"}, "b", {1, 0}},
      {"one address listed twenty times", std::vector<std::string>(20, "a"), "", {0}},
      {"a hundred addresses: the first sixty-four", many, "", firstSixtyFour},
      {"a remembered address beyond the bound still comes first", many, "address 80",
       rememberedThenSixtyThree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<BytesView> views(c.addresses.begin(), c.addresses.end());
    EXPECT_EQ(raceOrder(views, c.first), c.order);
  }
}

TEST(ConnectRace, PlatformRanksTheHostsAnswerOverTheNetworksOverThisMachines) {
  struct Case {
    const char* label;
    int32_t error;
    int rank;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"refused", WSAECONNREFUSED, 3},       {"reset", WSAECONNRESET, 3},
      {"host unreachable", WSAEHOSTUNREACH, 2}, {"timed out", WSAETIMEDOUT, 2},
      {"our time limit", timedOutError(), 2}, {"network unreachable", WSAENETUNREACH, 1},
      {"no such family", WSAEAFNOSUPPORT, 1},  {"address not available", WSAEADDRNOTAVAIL, 1},
      {"out of sockets", WSAEMFILE, 1},
  };
#else
  const Case cases[] = {
      {"refused", ECONNREFUSED, 3},       {"reset", ECONNRESET, 3},
      {"host unreachable", EHOSTUNREACH, 2}, {"timed out", ETIMEDOUT, 2},
      {"our time limit", timedOutError(), 2}, {"network unreachable", ENETUNREACH, 1},
      {"no such family", EAFNOSUPPORT, 1},  {"address not available", EADDRNOTAVAIL, 1},
      {"out of descriptors", EMFILE, 1},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(connectErrorRank(c.error), c.rank);
  }
}

}  // namespace
}  // namespace loader::platform
