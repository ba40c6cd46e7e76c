#include "platform/file_version.h"

#include <windows.h>

#include <vector>

#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {

namespace {

using GetFileVersionInfoSizeFunction = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using GetFileVersionInfoFunction = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using VerQueryValueFunction = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

}  // namespace

std::optional<PeVersion> fileVersionInfo(TextView path) {
  const auto infoSize = systemFunction<GetFileVersionInfoSizeFunction>(
      L"version.dll", "GetFileVersionInfoSizeW");
  const auto info =
      systemFunction<GetFileVersionInfoFunction>(L"version.dll", "GetFileVersionInfoW");
  const auto query = systemFunction<VerQueryValueFunction>(L"version.dll", "VerQueryValueW");
  if (infoSize == nullptr || info == nullptr || query == nullptr) return std::nullopt;

  const std::wstring file = toWide(path);
  DWORD ignored = 0;
  const DWORD size = infoSize(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> block(size);
  if (!info(file.c_str(), 0, size, block.data())) return std::nullopt;
  void* value = nullptr;
  UINT valueSize = 0;
  if (!query(block.data(), L"\\", &value, &valueSize) || value == nullptr ||
      valueSize < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  return PeVersion{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                   HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
}

}  // namespace loader::platform
