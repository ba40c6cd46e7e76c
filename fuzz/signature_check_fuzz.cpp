// The whole check a downloaded executable image goes through before it may be installed:
// layout, signed digest, signature and chain, run on an image file as the download writes it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "memory_cap.h"
#include "platform/signature.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file in memory spares the disk; one for the whole process.
  static const int fd = memfd_create("image", 0);
  static const Text path = fromUtf8("/proc/self/fd/" + std::to_string(fd));
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  const MemoryCap cap;
  Text error;
  // A refusal always says why; the download shows that text.
  if (!platform::verifyImageSignature(path, error)) FUZZ_CHECK(!error.empty());
  return 0;
}
