// An executable image to the version reader, which the loader runs on every client file it
// compares (and the update server on every file it lists).
#include <cstdint>
#include <span>

#include "env/pe_version.h"
#include "fuzz_check.h"
#include "memory_cap.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  const std::span<const uint8_t> image(data, size);
  const std::optional<PeVersion> version = readPeFileVersion(image);
  const uint32_t number = versionNumberOf(image);
  if (version) {
    FUZZ_CHECK(number ==
               compositeVersion(version->major, version->minor, version->build, version->revision));
  } else {
    FUZZ_CHECK(number == 0);
  }
  return 0;
}
