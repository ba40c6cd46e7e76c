#pragma once
// Decoder of the "rawxml" reply body: a binary tree of nodes, each with a name, a value, an
// optional data block, "name=value" attribute texts and children, all integers 32-bit
// little-endian. The tree is flattened into a RawXmlDocument: one ManifestNode per node that
// carries attributes, the data block of a data node, and the name and value of the last
// node read. RawXmlDocument::decode(ReplyBuffer&) is the entry the request driver uses.
#include <cstdint>
#include <span>

#include "update/manifest_document.h"

namespace loader {

// Decodes a body held elsewhere (copied into a buffer of its own); for fuzzing and tools.
RawXmlDocument decodeManifest(std::span<const uint8_t> body);

}  // namespace loader
