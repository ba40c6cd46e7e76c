#pragma once
// What the publisher signed of one file: the loader installs a file only when its bytes are
// exactly these.
#include <cstdint>
#include <vector>

#include "base/sha256.h"

namespace loader {

// A patch the publisher offers for a file: applied to the local file of exactly `baseLength`
// bytes with SHA-256 `baseSha256` (no bytes at all for the patch from nothing, base length 0)
// it gives the signed file. The patch itself is `length` bytes with SHA-256 `sha256`.
struct SignedPatch {
  uint64_t baseLength = 0;
  Sha256Digest baseSha256{};
  uint64_t length = 0;
  Sha256Digest sha256{};
};

struct SignedFile {
  uint64_t length = 0;
  Sha256Digest sha256{};
  // In the order of the list.
  std::vector<SignedPatch> patches;
};

}  // namespace loader
