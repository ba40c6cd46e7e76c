// A "rawxml" reply body to the decoder, once on its own and once behind a reply head in the
// reply buffer, as the request driver hands it over. Both must decode alike, a data block
// must lie inside the buffer it was taken from, and a taken buffer leaves the caller's empty.
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "memory_cap.h"
#include "update/manifest_decoder.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  const std::span<const uint8_t> body(data, size);
  const RawXmlDocument document = decodeManifest(body);

  constexpr uint32_t headLength = 7;
  ReplyBuffer reply;
  reply.bytes.assign(headLength, uint8_t{'H'});
  reply.bytes.insert(reply.bytes.end(), body.begin(), body.end());
  reply.position = headLength;
  RawXmlDocument fromReply;
  fromReply.decode(reply);

  FUZZ_CHECK(document.nodes().size() == fromReply.nodes().size());
  FUZZ_CHECK(document.lastName() == fromReply.lastName());
  FUZZ_CHECK(document.lastValue() == fromReply.lastValue());
  FUZZ_CHECK(document.dataBlock().size() == fromReply.dataBlock().size());
  FUZZ_CHECK(document.hasContent() == (!document.nodes().empty() || document.data().has_value()));
  if (fromReply.data()) {
    FUZZ_CHECK(reply.bytes.empty() && reply.position == 0);
    FUZZ_CHECK(fromReply.data()->position >= headLength + 28);
    FUZZ_CHECK(fromReply.data()->position <= fromReply.data()->bytes.size());
  } else {
    FUZZ_CHECK(reply.position <= reply.bytes.size());
  }
  for (const ManifestNode& node : document.nodes()) {
    FUZZ_CHECK(!node.needsDownload);
    for (const auto& [name, value] : node.attributes()) {
      FUZZ_CHECK(node.attribute(name) == value);
    }
  }
  return 0;
}
