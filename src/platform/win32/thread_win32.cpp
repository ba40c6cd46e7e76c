#include <windows.h>
#include <process.h>

#include <memory>
#include <utility>

#include "platform/thread.h"
#include "platform/win32/handle.h"

namespace loader::platform {

struct SmallStackThread::Started {
  UniqueHandle thread;
  std::function<void()> work;
};

namespace {

unsigned __stdcall runWork(void* argument) {
  static_cast<std::function<void()>*>(argument)->operator()();
  return 0;
}

}  // namespace

SmallStackThread::~SmallStackThread() { join(); }

SmallStackThread::SmallStackThread(SmallStackThread&& other) noexcept
    : started_(std::exchange(other.started_, nullptr)) {}

bool SmallStackThread::start(std::function<void()> work, size_t stackSize) {
  join();
  auto started = std::make_unique<Started>();
  started->work = std::move(work);
  // The size is a reservation of address space; only what the thread touches is committed.
  const uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stackSize), runWork, &started->work,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return false;
  started->thread.reset(reinterpret_cast<HANDLE>(thread));
  started_ = started.release();
  return true;
}

void SmallStackThread::join() {
  const std::unique_ptr<Started> started(std::exchange(started_, nullptr));
  if (started) WaitForSingleObject(started->thread.get(), INFINITE);
}

}  // namespace loader::platform
