#pragma once
// What the publisher signed of one file: the loader installs a file only when its bytes are
// exactly these.
#include <cstdint>

#include "base/sha256.h"

namespace loader {

struct SignedFile {
  uint64_t length = 0;
  Sha256Digest sha256{};
};

}  // namespace loader
