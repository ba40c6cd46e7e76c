#include "platform/system_message.h"

#include <winsock2.h>
#include <windows.h>

#include <memory>

#include "platform/win32/format_message.h"
#include "platform/win32/wide.h"

namespace loader::platform {

namespace {

// The buffer FormatMessageW allocates for its text.
struct LocalMemoryRelease {
  void operator()(wchar_t* memory) const { LocalFree(memory); }
};

}  // namespace

Text formatSystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // Language 0: the thread's, the user's, the system's, then English, whichever has the text.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalMemoryRelease> owned(buffer);
  if (length == 0 || buffer == nullptr) return Text();
  return fromWide(buffer, length);
}

Text systemMessage(int32_t code) {
  // Socket and file errors are all below 0x10000; the mask also turns an HRESULT that wraps
  // a Windows error into that error.
  Text message = formatSystemMessage(static_cast<DWORD>(code) & 0xFFFF);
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
