#include "platform/system_message.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/win32/wide.h"

namespace loader::platform {

Text systemMessage(int32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code) & 0xFFFF, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  Text message = length != 0 && buffer != nullptr ? fromWide(buffer, length) : Text();
  if (buffer != nullptr) LocalFree(buffer);
  // Our own time limits record WSAETIMEDOUT; a system without a text for it (Wine has none)
  // must still tell the user why the request failed.
  if (message.empty() && code == WSAETIMEDOUT) {
    message = u"Превышено время ожидания ответа сервера.\r\n";
  }
  return message;
}

// WinSock's resolver answers with ordinary socket error numbers (WSAHOST_NOT_FOUND and the
// like), which FormatMessageW explains like any other.
int32_t resolverError(int32_t resolverResult) { return resolverResult; }

int32_t timedOutError() { return WSAETIMEDOUT; }

int32_t outOfMemoryError() { return ERROR_NOT_ENOUGH_MEMORY; }

}  // namespace loader::platform
