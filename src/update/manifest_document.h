#pragma once
// A decoded server reply: the file entries, the data block of a downloaded file, and the
// name and value of the last node read (by which an error reply is recognised).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "http/reply_buffer.h"

namespace loader {

class ManifestNode {
 public:
  // Value of the named attribute (UTF-16), or an empty text; never changes the node.
  Text attribute(BytesView name) const;

  // Inserts the pair unless the name is present already (the first occurrence counts).
  void addAttribute(Bytes name, Text value);
  const std::unordered_map<Bytes, Text>& attributes() const { return attributes_; }

  bool needsDownload = false;

 private:
  std::unordered_map<Bytes, Text> attributes_;
};

class RawXmlDocument {
 public:
  // Releases all nodes and the data block and empties lastName and lastValue.
  void clear();
  // True when there are nodes or a data block.
  bool hasContent() const;
  // Replaces the whole content by the decoding of the body that starts at
  // `buffer.position`. A data node moves the buffer into `data` (the caller's is left empty).
  void decode(ReplyBuffer& buffer);
  // Replaces the whole content by a root data node whose data block went elsewhere as it
  // arrived (a download written to its file): no nodes, an empty dataBlock(), but content.
  void setStreamedDataNode(Bytes lastName, Bytes lastValue);
  // True after setStreamedDataNode().
  bool dataStreamed() const { return dataStreamed_; }

  std::vector<ManifestNode>& nodes() { return nodes_; }
  const std::vector<ManifestNode>& nodes() const { return nodes_; }
  const std::optional<ReplyBuffer>& data() const { return data_; }
  // The data block: the buffer's bytes from its position to the end; empty without one.
  std::span<const uint8_t> dataBlock() const;
  const Bytes& lastName() const { return lastName_; }
  const Bytes& lastValue() const { return lastValue_; }

 private:
  friend class ManifestDecoder;
  std::vector<ManifestNode> nodes_;
  std::optional<ReplyBuffer> data_;
  bool dataStreamed_ = false;
  Bytes lastName_;
  Bytes lastValue_;
};

}  // namespace loader
