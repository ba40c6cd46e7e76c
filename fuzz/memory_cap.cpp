// While an input runs (see memory_cap.h), the target behaves as on a machine with little
// memory: an allocation above the cap throws std::bad_alloc instead of being served. Parsers that size buffers from numbers in
// their input (a Content-Length, a count) then take their out-of-memory path, which a
// fuzzer would otherwise never reach, and an input cannot make the fuzzer itself run out of
// memory. The sanitizer's own operator new cannot do this: it aborts instead of throwing.
#include "memory_cap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t allocationCap = std::size_t{1} << 20;
// libFuzzer's own start-up allocations are larger; only the code under test is capped.
std::atomic<int> capped{0};

bool overCap(std::size_t size) { return size > allocationCap && capped.load() > 0; }

void* allocate(std::size_t size) {
  if (overCap(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t size) noexcept {
  if (overCap(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

MemoryCap::MemoryCap() { capped.fetch_add(1); }
MemoryCap::~MemoryCap() { capped.fetch_sub(1); }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
