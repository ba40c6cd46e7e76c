#include "platform/win32/chain_trust.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "platform/win32/format_message.h"
#include "platform/win32/wide.h"

namespace loader::platform {

DWORD chainStatusError(DWORD errorStatus) {
  if (errorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (errorStatus & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
    return static_cast<DWORD>(CERT_E_CHAINING);
  }
  if (errorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
    return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
  }
  if (errorStatus & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
  if (errorStatus & CERT_TRUST_IS_EXPLICIT_DISTRUST) {
    return static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST);
  }
  return 0;
}

Text verdictMessage(DWORD code, const wchar_t* fallback) {
  Text message = formatSystemMessage(code);
  // System messages end in a line break, which would end a log line early.
  while (!message.empty() &&
         (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' ')) {
    message.pop_back();
  }
  if (message.empty()) {
    wchar_t text[128];
    wsprintfW(text, fallback, static_cast<unsigned long>(code));
    message = fromWide(text);
  }
  return message;
}

}  // namespace loader::platform
