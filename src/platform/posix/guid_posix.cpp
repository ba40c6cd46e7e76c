#include "platform/guid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/posix/unique_fd.h"

namespace loader::platform {

namespace {

// getrandom() blocks only until the kernel pool is first seeded and then never fails short of
// a signal; a kernel without it (ENOSYS) still has /dev/urandom.
bool fillRandom(uint8_t* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  if (filled == size) return true;

  const UniqueFd device(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device) return false;
  while (filled < size) {
    const ssize_t got = read(device.get(), buffer + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled == size;
}

}  // namespace

bool createGuid(Guid& out) {
  out = Guid{};
  uint8_t bytes[16];
  if (!fillRandom(bytes, sizeof bytes)) return false;
  // Version 4 in the high nibble of the third field, the RFC 4122 variant in the first byte
  // of the last field, as the system's own GUID generator marks them.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  out.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  out.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) out.data4[i] = bytes[8 + i];
  return true;
}

uint32_t currentThreadId() { return static_cast<uint32_t>(gettid()); }

}  // namespace loader::platform
