// Any body must decode without a fault, and what it decodes to must hold together: a data
// block inside the buffer it came from, and the same result through a reply buffer whose
// body starts after a head.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "update/manifest_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  const loader::RawXmlDocument document = loader::decodeManifest(body);

  loader::ReplyBuffer reply;
  reply.bytes.assign(7, uint8_t{'H'});
  reply.bytes.insert(reply.bytes.end(), body.begin(), body.end());
  reply.position = 7;
  loader::RawXmlDocument fromReply;
  fromReply.decode(reply);

  const bool sameShape = document.nodes().size() == fromReply.nodes().size() &&
                         document.lastName() == fromReply.lastName() &&
                         document.lastValue() == fromReply.lastValue() &&
                         document.dataBlock().size() == fromReply.dataBlock().size();
  const bool blockInside = !document.data() || document.data()->position <= document.data()->bytes.size();
  const bool takenOver = !fromReply.data() || (reply.bytes.empty() && reply.position == 0);
  if (!sameShape || !blockInside || !takenOver ||
      document.hasContent() != (!document.nodes().empty() || document.data().has_value())) {
    std::abort();
  }
  for (const loader::ManifestNode& node : document.nodes()) {
    for (const auto& [name, value] : node.attributes()) {
      if (node.attribute(name) != value) std::abort();
    }
  }
  return 0;
}
