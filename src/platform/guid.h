#pragma once
// Fresh GUIDs and the calling thread's id, for the request identifier.
#include <cstdint>

namespace loader::platform {

// A GUID in its usual field layout: one 32-bit, two 16-bit fields and eight single bytes.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// A new random (version 4) GUID from the system's cryptographic random source. False only
// when the system has no such source to offer; `out` is then all zero.
bool createGuid(Guid& out);

// The system's numeric id of the calling thread.
uint32_t currentThreadId();

}  // namespace loader::platform
