#include <pthread.h>

#include <memory>
#include <utility>

#include "platform/thread.h"

namespace loader::platform {

struct SmallStackThread::Started {
  pthread_t thread{};
  std::function<void()> work;
};

namespace {

void* runWork(void* argument) {
  static_cast<std::function<void()>*>(argument)->operator()();
  return nullptr;
}

}  // namespace

SmallStackThread::~SmallStackThread() { join(); }

SmallStackThread::SmallStackThread(SmallStackThread&& other) noexcept
    : started_(std::exchange(other.started_, nullptr)) {}

bool SmallStackThread::start(std::function<void()> work, size_t stackSize) {
  join();
  auto started = std::make_unique<Started>();
  started->work = std::move(work);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attributes, stackSize) == 0;
  const bool created =
      sized && pthread_create(&started->thread, &attributes, runWork, &started->work) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return false;
  started_ = started.release();
  return true;
}

void SmallStackThread::join() {
  const std::unique_ptr<Started> started(std::exchange(started_, nullptr));
  if (started) pthread_join(started->thread, nullptr);
}

}  // namespace loader::platform
