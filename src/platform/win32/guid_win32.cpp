#include "platform/guid.h"

#include <windows.h>
#include <objbase.h>

namespace loader::platform {

bool createGuid(Guid& out) {
  out = Guid{};
  GUID guid;
  if (FAILED(CoCreateGuid(&guid))) return false;
  out.data1 = guid.Data1;
  out.data2 = guid.Data2;
  out.data3 = guid.Data3;
  for (int i = 0; i < 8; ++i) out.data4[i] = guid.Data4[i];
  return true;
}

uint32_t currentThreadId() { return GetCurrentThreadId(); }

}  // namespace loader::platform
