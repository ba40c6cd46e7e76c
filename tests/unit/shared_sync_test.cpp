#include "platform/shared_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace loader {
namespace {

using namespace std::chrono_literals;

// Waits, bounded, for `done`; false when it did not come.
template <typename Condition>
bool waitFor(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each sync answers with its own number (as if it failed with that code), so every waiter
// learns which sync it was given; the first sync is held until the test lets it go.
struct NumberedSyncs {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> changes{0};
  // How many changes had been made when each sync started.
  std::vector<int> changesSeenBySync = std::vector<int>(64, -1);
  std::atomic<int32_t> number{0};
  platform::SharedSync sync{[this] {
    const int32_t mine = ++number;
    changesSeenBySync[static_cast<size_t>(mine)] = changes.load();
    if (mine == 1) released.wait();
    return mine;
  }};
};

TEST(SharedSyncConcurrent, OneSyncCoversEveryChangeMadeBeforeItStartedAndNoneAfter) {
  NumberedSyncs syncs;
  constexpr int waiterCount = 24;
  // The first change's waiter starts the first sync, which is held: every other change is
  // made while that sync runs, so it cannot count for them.
  ++syncs.changes;
  std::future<int32_t> first = std::async(std::launch::async, [&] { return syncs.sync.await(); });
  ASSERT_TRUE(waitFor([&] { return syncs.sync.syncsStarted() == 1; })) << "no sync started";
  std::vector<std::future<int32_t>> later;
  for (int i = 0; i < waiterCount; ++i) {
    later.push_back(std::async(std::launch::async, [&] {
      ++syncs.changes;
      return syncs.sync.await();
    }));
  }
  ASSERT_TRUE(waitFor([&] { return syncs.sync.waiting() == waiterCount + 1; }))
      << "only " << syncs.sync.waiting() << " threads waiting";
  EXPECT_EQ(syncs.sync.syncsStarted(), 1u) << "a waiter did not wait for the running sync";
  syncs.release.set_value();

  EXPECT_EQ(first.get(), 1);
  for (std::future<int32_t>& waiter : later) {
    EXPECT_EQ(waiter.get(), 2) << "a change made during the first sync got another sync";
  }
  // One sync after the held one covered all of them, and it saw every change.
  EXPECT_EQ(syncs.sync.syncsStarted(), 2u);
  EXPECT_EQ(syncs.changesSeenBySync[1], 1);
  EXPECT_EQ(syncs.changesSeenBySync[2], waiterCount + 1);
  // A change after both is not covered by them: it gets a sync of its own.
  EXPECT_EQ(syncs.sync.await(), 3);
}

TEST(SharedSyncConcurrent, EveryWaiterGetsASyncThatStartedAfterItsChange) {
  // Many threads, each changing and waiting again and again, with syncs that take a while:
  // no waiter may be given a sync that began before its change.
  std::atomic<uint64_t> changes{0};
  std::vector<uint64_t> seenAtStart(1 << 16, 0);
  std::atomic<int32_t> number{0};
  platform::SharedSync sync([&] {
    const int32_t mine = ++number;
    seenAtStart[static_cast<size_t>(mine)] = changes.load();
    std::this_thread::yield();
    return mine;
  });
  constexpr int threadCount = 16;
  constexpr int roundsPerThread = 200;
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < roundsPerThread; ++round) {
        const uint64_t change = ++changes;
        const int32_t given = sync.await();
        if (given <= 0 || seenAtStart[static_cast<size_t>(given)] < change) ++stale;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace loader
