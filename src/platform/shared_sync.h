#pragma once
// One sync shared by every thread that needs it, as a database commits a group of
// transactions: many writers each make their own change, and one sync then covers them all
// instead of each syncing the same folder or file in turn.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace loader::platform {

class SharedSync {
 public:
  // `sync` makes durable whatever was changed before it began: 0, or the system's error code.
  explicit SharedSync(std::function<int32_t()> sync);
  SharedSync(const SharedSync&) = delete;
  SharedSync& operator=(const SharedSync&) = delete;

  // Call after the change is made. Waits for the next sync that starts after this call and
  // returns its result: a sync already under way may have begun before the change, so it
  // never counts. One waiting thread runs that sync; the others waiting for it take its
  // result, a failure included.
  int32_t await();

  // Syncs started so far, and the threads inside await() now.
  uint64_t syncsStarted();
  uint64_t waiting();

 private:
  std::function<int32_t()> sync_;
  std::mutex mutex_;
  // Waiters of an odd and of an even sync apart: the end of a sync wakes its own waiters and
  // one waiter of the next, which runs it, not every thread that waits for the next one.
  std::condition_variable ended_[2];
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  bool running_ = false;
  uint64_t waiting_ = 0;
  // The failed syncs by number; a waiter takes the result of its own sync even when later
  // ones have ended before it woke.
  std::map<uint64_t, int32_t> failures_;
};

}  // namespace loader::platform
