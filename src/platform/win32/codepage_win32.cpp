#include "platform/codepage.h"

#include <windows.h>

#include <climits>
#include <vector>

#include "platform/win32/wide.h"

namespace loader::platform {

Text fromAnsi(BytesView bytes) {
  const BytesView text = untilNul(bytes);
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return Text();
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return Text();
  std::vector<wchar_t> wide(static_cast<size_t>(needed));
  const int written = MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), needed);
  if (written <= 0) return Text();
  return fromWide(wide.data(), static_cast<size_t>(written));
}

Bytes toAnsi(TextView text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return Bytes();
  const std::wstring wide = toWide(text);
  const int length = static_cast<int>(wide.size());
  // Without it a character the code page lacks may turn into a look-alike that means
  // something else (a full-width "\uFF0E" into "."); with it, it becomes the default
  // character "?", which nobody takes for the original.
  constexpr DWORD flags = WC_NO_BEST_FIT_CHARS;
  const int needed =
      WideCharToMultiByte(CP_ACP, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return Bytes();
  Bytes bytes(static_cast<size_t>(needed), '\0');
  const int written = WideCharToMultiByte(CP_ACP, flags, wide.data(), length, bytes.data(),
                                          needed, nullptr, nullptr);
  bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return bytes;
}

}  // namespace loader::platform
