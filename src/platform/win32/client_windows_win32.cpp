#include "platform/client_windows.h"

#include <windows.h>

#include "platform/win32/handle.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {
namespace {

using GetModuleFileNameExWFunction = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);

struct Search {
  std::span<const TextView> classNames;
  std::vector<Text>* directories;
  GetModuleFileNameExWFunction moduleFileName;
};

bool isClientClass(std::span<const TextView> classNames, const wchar_t* name, int length) {
  const TextView found(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(length));
  for (TextView className : classNames) {
    if (found == className) return true;
  }
  return false;
}

// The directory of the executable of the process that owns `window`; empty when the process
// cannot be examined.
Text processDirectory(HWND window, GetModuleFileNameExWFunction moduleFileName) {
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
  if (!process) return Text();
  wchar_t path[MAX_PATH];
  const DWORD length = moduleFileName(process.get(), nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return Text();
  // Cut the way the loader's own directory is cut, so the two compare alike.
  const Text full = fromWide(path, length);
  const size_t at = full.rfind(u'\\');
  return at == Text::npos ? Text() : full.substr(0, at);
}

BOOL CALLBACK visitWindow(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<Search*>(context);
  wchar_t className[256];
  const int length = GetClassNameW(window, className, 256);
  if (length > 0 && isClientClass(search.classNames, className, length)) {
    Text directory = processDirectory(window, search.moduleFileName);
    if (!directory.empty()) search.directories->push_back(std::move(directory));
  }
  return TRUE;
}

}  // namespace

bool clientWindowDirectories(std::span<const TextView> classNames,
                             std::vector<Text>& directories) {
  // The process-status library is bound on first use, from the system directory.
  const auto moduleFileName =
      systemFunction<GetModuleFileNameExWFunction>(L"psapi.dll", "GetModuleFileNameExW");
  if (moduleFileName == nullptr) return false;
  Search search{classNames, &directories, moduleFileName};
  return EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&search)) != FALSE;
}

}  // namespace loader::platform
