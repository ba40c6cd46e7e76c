#include "platform/shared_sync.h"

#include <utility>

namespace loader::platform {

SharedSync::SharedSync(std::function<int32_t()> sync) : sync_(std::move(sync)) {}

int32_t SharedSync::await() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t wanted = started_ + 1;
  ++waiting_;
  while (finished_ < wanted) {
    if (running_) {
      ended_[wanted % 2].wait(lock);
      continue;
    }
    // Nobody syncs: this thread runs the sync it waits for, for everyone waiting with it.
    running_ = true;
    const uint64_t number = ++started_;
    lock.unlock();
    int32_t result;
    try {
      result = sync_();
    } catch (...) {
      lock.lock();
      running_ = false;
      finished_ = number;
      failures_[number] = -1;
      --waiting_;
      ended_[0].notify_all();
      ended_[1].notify_all();
      throw;
    }
    lock.lock();
    running_ = false;
    finished_ = number;
    if (result != 0) failures_[number] = result;
    ended_[number % 2].notify_all();
    ended_[(number + 1) % 2].notify_one();
  }
  --waiting_;
  const auto failure = failures_.find(wanted);
  return failure == failures_.end() ? 0 : failure->second;
}

uint64_t SharedSync::syncsStarted() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

uint64_t SharedSync::waiting() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

}  // namespace loader::platform
