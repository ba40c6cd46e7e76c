#pragma once
// The system's own text for an error code that a connection recorded in `systemError`.
//
// Codes, so that every transport records them the same way:
//   > 0       the system's error number of a failed connect or send (errno on Linux,
//             WSAGetLastError() on Windows), or timedOutError() when a time limit of the
//             transport ran out.
//   <= -1000  a failed name resolution, recorded as resolverError(result of getaddrinfo).
//             A resolver failure that the system explains by an error number (EAI_SYSTEM)
//             is recorded as that number instead.
//   0         nothing recorded.
#include <cstdint>

#include "base/text.h"

namespace loader::platform {

// The message for `code`; empty when the system has no text for it.
Text systemMessage(int32_t code);

// The code to record for a failed getaddrinfo whose result was `resolverResult`: on Linux
// -(1000 + |resolverResult|), always <= -1000. Windows resolvers answer with ordinary
// socket error numbers, which are recorded as they are.
int32_t resolverError(int32_t resolverResult);

// The code to record when a connect, send or receive did not finish within the transport's
// time limit; its message says that the time ran out.
int32_t timedOutError();

// The code to record when the memory for a reply cannot be had; its message says so.
int32_t outOfMemoryError();

}  // namespace loader::platform
