#include "platform/win32/system_library.h"

#include <mutex>

namespace loader::platform {

std::wstring systemLibraryPath(const wchar_t* name) {
  wchar_t directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring path(directory, length);
  if (path.back() != L'\\') path += L'\\';
  return path + name;
}

HMODULE loadSystemLibrary(const wchar_t* name) {
  const std::wstring path = systemLibraryPath(name);
  return path.empty() ? nullptr : LoadLibraryW(path.c_str());
}

FARPROC systemFunction(const wchar_t* name, const char* function) {
  // Libraries bound here stay loaded until the process ends, like imported ones; the lock
  // only keeps two threads from loading the same one twice.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  HMODULE module = GetModuleHandleW(systemLibraryPath(name).c_str());
  if (module == nullptr) module = loadSystemLibrary(name);
  return module == nullptr ? nullptr : GetProcAddress(module, function);
}

}  // namespace loader::platform
