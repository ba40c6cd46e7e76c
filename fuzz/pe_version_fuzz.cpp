// An executable image to the version reader. Whatever the bytes, reading ends, never reads
// outside them, and a version is found only where its fixed information fits in the input.
#include <cstdint>
#include <span>
#include <vector>

#include "base/pe_version.h"
#include "fuzz_check.h"
#include "memory_cap.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  // An exactly-sized copy, so that AddressSanitizer sees any read past the end.
  const std::vector<uint8_t> image(data, data + size);
  const std::span<const uint8_t> bytes(image.data(), image.size());
  const auto version = readPeFileVersion(bytes);

  // However the headers overlap, the version block's head (key, padding and the fixed
  // information, 92 bytes) lies whole inside the image.
  if (version) FUZZ_CHECK(size >= 92);
  const uint32_t expected =
      version ? compositeVersion(version->major, version->minor, version->build, version->revision)
              : 0;
  FUZZ_CHECK(versionNumberOf(bytes) == expected);
  return 0;
}
