#include "platform/signature.h"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {
namespace {

using WinVerifyTrustFunction = LONG(WINAPI*)(HWND, GUID*, LPVOID);

// WINTRUST_ACTION_GENERIC_VERIFY_V2: Authenticode policy for executable images.
GUID genericVerifyV2() {
  return GUID{0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};
}

Text trustMessage(LONG result) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  Text message = length != 0 && buffer != nullptr ? fromWide(buffer, length) : Text();
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which would end the log line early.
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' ||
                              message.back() == u' ')) {
    message.pop_back();
  }
  if (message.empty()) {
    wchar_t text[96];
    wsprintfW(text, L"Подпись файла не прошла проверку (0x%08lX).",
              static_cast<unsigned long>(result));
    message = fromWide(text);
  }
  return message;
}

// Verifies the file at `path`; through `file` when it is open (the handle is then what is
// read, the path only names it).
bool verifyFile(TextView path, HANDLE file, Text& error) {
  const auto verify = systemFunction<WinVerifyTrustFunction>(L"wintrust.dll", "WinVerifyTrust");
  if (verify == nullptr) {
    error = trustMessage(static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError())));
    return false;
  }
  const std::wstring filePath = toWide(path);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = filePath.c_str();
  fileInfo.hFile = file;

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = genericVerifyV2();
  const LONG result = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verification state is released on every path.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (result == 0) {
    error.clear();
    return true;
  }
  error = trustMessage(result);
  return false;
}

}  // namespace

bool verifyImageSignature(TextView path, Text& error) { return verifyFile(path, nullptr, error); }

bool verifyImageSignature(const StagedFile& file, Text& error) {
  return verifyFile(file.path(), reinterpret_cast<HANDLE>(file.nativeHandle()), error);
}

}  // namespace loader::platform
