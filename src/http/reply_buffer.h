#pragma once
#include <cstdint>
#include <vector>

namespace loader {

// The bytes of one reply exactly as received, with a read position. The reply reader fills
// it; the decoder reads the body from `position` on and may take the whole buffer over.
struct ReplyBuffer {
  static constexpr uint32_t defaultSize = 1024;

  uint32_t initialSize = defaultSize;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(defaultSize, 0);
  uint32_t position = 0;
};

}  // namespace loader
