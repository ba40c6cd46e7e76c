#pragma once
// Threads with a stack of a chosen size. A download thread needs little stack, and one runs
// per file, all at once: with the system's default reservation (1 MiB on Windows, 8 MiB on
// Linux) a list of a few thousand files would use up a 32-bit address space on stacks alone.
#include <cstddef>
#include <functional>

namespace loader::platform {

// The stack reserved for each download thread.
inline constexpr size_t downloadThreadStack =
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's red zones make every frame several times larger.
    2u << 20;
#else
    256u * 1024;
#endif

// One started thread, joined when the object goes (or by join()).
class SmallStackThread {
 public:
  SmallStackThread() = default;
  ~SmallStackThread();
  SmallStackThread(SmallStackThread&& other) noexcept;
  SmallStackThread& operator=(SmallStackThread&&) = delete;
  SmallStackThread(const SmallStackThread&) = delete;
  SmallStackThread& operator=(const SmallStackThread&) = delete;

  // Runs `work` on a new thread with `stackSize` bytes of stack reserved. False when the
  // thread could not be started (`work` then never runs).
  bool start(std::function<void()> work, size_t stackSize);
  // Waits until the thread has ended; does nothing when none was started.
  void join();

 private:
  struct Started;
  Started* started_ = nullptr;
};

}  // namespace loader::platform
