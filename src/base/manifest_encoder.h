#pragma once
// Encoder of the "rawxml" reply body, the inverse of the manifest decoder: for our update
// server and for tests. Reserved fields are written as zeros.
#include <cstdint>
#include <span>
#include <vector>

#include "base/text.h"

namespace loader {

using ManifestBody = std::vector<uint8_t>;

// One node of a reply as the server builds it. Texts are bytes in the client's ANSI code
// page.
struct ManifestTree {
  Bytes name;
  Bytes value;
  // Non-empty makes a data node: the loader reads nothing after its data, so a data node is
  // the last node of a reply (the download reply's root).
  Bytes data;
  // Each "name=value".
  std::vector<Bytes> attributes;
  std::vector<ManifestTree> children;
};

// Writes nodes field by field, for replies too large or too deep to build as a tree first
// (a tree is destroyed recursively, one level at a time).
class ManifestWriter {
 public:
  // A node's fields up to and including its child count; exactly `childCount` nodes must be
  // written after it, depth first.
  void beginNode(BytesView name, BytesView value, std::span<const uint8_t> data,
                 std::span<const Bytes> attributes, int32_t childCount);
  // Room for `count` more bytes, when the caller knows what is coming.
  void reserve(size_t count) { body_.reserve(body_.size() + count); }
  ManifestBody take() { return std::move(body_); }

  // Single fields, for bodies that no well-behaved server sends (tests of the decoder).
  void writeUint32(uint32_t value);
  void writeCount(int32_t count) { writeUint32(static_cast<uint32_t>(count)); }
  // Length field and bytes.
  void writeString(BytesView text);
  void writeBytes(std::span<const uint8_t> bytes);
  void writeBytes(BytesView bytes);
  void writeZeros(size_t count);

 private:
  ManifestBody body_;
};

// The whole tree, depth first (iteratively: the tree's depth is no concern here).
ManifestBody encodeManifest(const ManifestTree& root);

// One client file as the file list describes it (values as the loader reads them: "Options"
// with a leading "1" for a file fetched only when present, "Version" the decimal composite
// version number, "Time" "dd.mm.yyyy hh:mm:ss" local time, "Size" decimal bytes).
struct FileListEntry {
  Bytes fileName;
  Bytes options;
  Bytes version;
  Bytes time;
  Bytes size;
};

// A root node without attributes named "ClientFiles" whose children, one node "File" per
// entry, carry the attributes FileName, Options, Version, Time and Size.
ManifestBody encodeFileList(std::span<const FileListEntry> entries);

// A download reply: a root data node whose data is the content, then two zero counts.
// Content that cannot be carried (empty, or longer than a signed 32-bit length) gives an
// empty body, which the loader takes for a failed request.
ManifestBody encodeFileContent(std::span<const uint8_t> content);

// An error reply: a root node named "error" whose value is the message. What makes a reply
// count as content is an attribute or a data block; this one carries the attribute
// "error=<message>" and no data block, so a loader that missed the error test could at worst
// try to download a nameless file, never write the message into a client file.
ManifestBody encodeError(BytesView message);

}  // namespace loader
