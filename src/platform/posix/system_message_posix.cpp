#include "platform/system_message.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

namespace loader::platform {

namespace {

constexpr int32_t resolverBase = 1000;

// strerror_r comes in two shapes: the XSI one fills the buffer and answers 0, the GNU one
// answers a pointer that may or may not be the buffer.
[[maybe_unused]] const char* messageOf(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* messageOf(const char* result, const char*) { return result; }

bool isKnownErrorNumber(int code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  return strerrorname_np(code) != nullptr;
#else
  return code > 0;
#endif
}

}  // namespace

Text systemMessage(int32_t code) {
  if (code <= -resolverBase) {
    // EAI_* values are negative on glibc and positive elsewhere; the record keeps the size.
    const int magnitude = -(code + resolverBase);
    const int resolverResult = EAI_NONAME < 0 ? -magnitude : magnitude;
    const char* message = gai_strerror(resolverResult);
    return message != nullptr ? fromAnsi(message) : Text();
  }
  if (code <= 0 || !isKnownErrorNumber(code)) return {};
  char buffer[256] = {};
  const char* message = messageOf(strerror_r(code, buffer, sizeof buffer), buffer);
  return message != nullptr ? fromAnsi(message) : Text();
}

int32_t resolverError(int32_t resolverResult) {
  const int64_t magnitude = std::llabs(static_cast<int64_t>(resolverResult));
  return static_cast<int32_t>(-resolverBase - (magnitude > 0x7FFFFFFF - resolverBase
                                                   ? 0x7FFFFFFF - resolverBase
                                                   : magnitude));
}

int32_t timedOutError() { return ETIMEDOUT; }

int32_t outOfMemoryError() { return ENOMEM; }

}  // namespace loader::platform
