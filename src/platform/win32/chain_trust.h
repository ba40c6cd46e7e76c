#pragma once
// What Windows' trust verdicts share: the errors of a certificate chain that
// refuse it whatever the policy says, and the system's words for a verdict.
#include <windows.h>

#include "base/text.h"

namespace loader::platform {

// The verdict for a chain whose CERT_TRUST_STATUS::dwErrorStatus is
// `errorStatus`: 0, or the error Windows gives for a chain that does not end at
// a trusted root, holds a certificate with a broken signature, or holds a
// revoked or explicitly distrusted one. Wine's policies let some of these pass;
// Windows refuses all of them itself.
DWORD chainStatusError(DWORD errorStatus);

// The system's text for `code` on one line; `fallback` (a format with one %08lX
// for the code) when the system has none.
Text verdictMessage(DWORD code, const wchar_t* fallback);

}  // namespace loader::platform
