/*
 * Starts a file through the shell, which signals success with a result above 32, so a result of 2,
 * file not found, gives false.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/wide.h"

namespace loader::platform {

bool startProcess(TextView path, TextView commandLine, const std::vector<Bytes>&) {
  const std::wstring file = toWide(path);
  const std::wstring parameters = toWide(commandLine);
  const HINSTANCE result =
      ShellExecuteW(nullptr, nullptr, file.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace loader::platform
