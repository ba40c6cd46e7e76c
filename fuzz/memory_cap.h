#pragma once
// Allocations above 1 MiB fail with std::bad_alloc while a MemoryCap lives: each target
// holds one around the code under test (see memory_cap.cpp).
struct MemoryCap {
  MemoryCap();
  ~MemoryCap();
  MemoryCap(const MemoryCap&) = delete;
  MemoryCap& operator=(const MemoryCap&) = delete;
};
