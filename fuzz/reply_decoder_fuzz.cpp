// A reply body to the manifest decoder. Whatever the body holds, decoding ends, stays within
// the memory the body can describe, and leaves a document the rest of the loader can trust.
#include <cstdint>
#include <cstring>
#include <span>

#include "base/text.h"
#include "fuzz_check.h"
#include "memory_cap.h"
#include "update/manifest_decoder.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  ReplyBuffer buffer;
  buffer.bytes.assign(data, data + size);
  buffer.position = 0;
  RawXmlDocument document;
  document.decode(buffer);

  // A node that becomes an entry has read at least its header, two string lengths, the
  // reserved bytes, its data length and its attribute count.
  FUZZ_CHECK(document.nodes().size() <= size / 32);

  int32_t previous = INT32_MAX;
  for (const ManifestNode& node : document.nodes()) {
    const int32_t nodeSize = textToInt32(node.attribute("Size"));
    FUZZ_CHECK(nodeSize <= previous);
    previous = nodeSize;
  }

  if (document.data()) {
    // The data block is the rest of the body after the data length, taken over in place.
    const std::span<const uint8_t> block = document.dataBlock();
    FUZZ_CHECK(block.size() < size);
    FUZZ_CHECK(block.empty() ||
               std::memcmp(block.data(), data + size - block.size(), block.size()) == 0);
    FUZZ_CHECK(buffer.bytes.empty() && buffer.position == 0);
    FUZZ_CHECK(document.data()->bytes.size() == size);
  } else {
    FUZZ_CHECK(document.dataBlock().empty());
    FUZZ_CHECK(buffer.position <= buffer.bytes.size());
  }
  FUZZ_CHECK(document.hasContent() == (!document.nodes().empty() || document.data()));
  return 0;
}
