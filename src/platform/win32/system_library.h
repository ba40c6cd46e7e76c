#pragma once
// Functions of system libraries that are not loaded with the program itself. They are
// always loaded by their full path in the system directory: the loader's own directory
// receives files from the update server, so a library of the same name there must never be
// picked up in their place.
#include <windows.h>

#include <string>

namespace loader::platform {

// The full path of `name` in the system directory (C:\Windows\System32\name).
std::wstring systemLibraryPath(const wchar_t* name);

// Loads `name` from the system directory; the caller owns the result (FreeLibrary).
HMODULE loadSystemLibrary(const wchar_t* name);

// The address of `function` in the system library `name`, loaded on first use and kept
// for the life of the process; null when either is missing.
FARPROC systemFunction(const wchar_t* name, const char* function);

template <typename Function>
Function systemFunction(const wchar_t* name, const char* function) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(systemFunction(name, function)));
}

}  // namespace loader::platform
