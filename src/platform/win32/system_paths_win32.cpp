#include "platform/system_paths.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace loader::platform {

Text executablePath() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A cut path would name some other file beside a shorter directory.
  if (length == 0 || length >= MAX_PATH) return Text();
  return fromWide(buffer, length);
}

}  // namespace loader::platform
