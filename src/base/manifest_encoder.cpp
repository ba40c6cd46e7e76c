/*
 * Serialises reply nodes into one flat byte buffer. ManifestWriter appends fields in the fixed
 * order of beginNode, and the encode functions call it once per node, parents before their
 * children. Since a node states its child count before any child is written, the number of nodes
 * that follow must match it.
 */
#include "base/manifest_encoder.h"

#include <limits>
#include <utility>

namespace loader {

namespace {

constexpr size_t headerBytes = 4;
constexpr size_t reservedAfterValue = 12;
constexpr size_t reservedAfterAttribute = 8;

std::span<const uint8_t> asBytes(BytesView text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Counts are signed 32-bit in the format, so the size must fit; encodeFileContent tests this
// before it gets here.
int32_t countOf(size_t size) { return static_cast<int32_t>(size); }

}  // namespace

void ManifestWriter::writeUint32(uint32_t value) {
  // Lowest byte first, whatever the machine's byte order: 0x01020304 is written as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    body_.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void ManifestWriter::writeString(BytesView text) {
  writeUint32(static_cast<uint32_t>(text.size()));
  writeBytes(text);
}

void ManifestWriter::writeBytes(std::span<const uint8_t> bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
}

void ManifestWriter::writeBytes(BytesView bytes) { writeBytes(asBytes(bytes)); }

void ManifestWriter::writeZeros(size_t count) { body_.insert(body_.end(), count, uint8_t{0}); }

void ManifestWriter::beginNode(BytesView name, BytesView value, std::span<const uint8_t> data,
                               std::span<const Bytes> attributes, int32_t childCount) {
  writeZeros(headerBytes);
  writeString(name);
  writeString(value);
  writeZeros(reservedAfterValue);
  // Empty data and attribute lists still write their zero counts, so a reader finds each field in
  // its place.
  writeCount(countOf(data.size()));
  writeBytes(data);
  writeCount(countOf(attributes.size()));
  for (const Bytes& text : attributes) {
    writeString(text);
    writeZeros(reservedAfterAttribute);
  }
  writeCount(childCount);
}

ManifestBody encodeManifest(const ManifestTree& root) {
  ManifestWriter writer;
  // Nodes whose children are still to be written, with the index of the next child.
  std::vector<std::pair<const ManifestTree*, size_t>> open;
  const auto write = [&writer, &open](const ManifestTree& node) {
    writer.beginNode(node.name, node.value, asBytes(node.data), node.attributes,
                     countOf(node.children.size()));
    if (!node.children.empty()) {
      // Pushing a node with children on top makes the loop finish its whole subtree before the
      // parent's next child.
      open.emplace_back(&node, 0);
    }
  };
  write(root);
  while (!open.empty()) {
    auto& [node, next] = open.back();
    if (next == node->children.size()) {
      open.pop_back();
      continue;
    }
    // `next` refers into `open`, which write() may reallocate. It is advanced before the call and
    // not used after it; the child itself lives in the caller's tree and does not move.
    write(node->children[next++]);
  }
  return writer.take();
}

ManifestBody encodeFileList(std::span<const FileListEntry> entries) {
  ManifestWriter writer;
  writer.beginNode("ClientFiles", {}, {}, {}, countOf(entries.size()));
  for (const FileListEntry& entry : entries) {
    const Bytes attributes[] = {
        "FileName=" + entry.fileName, "Options=" + entry.options, "Version=" + entry.version,
        "Time=" + entry.time,         "Size=" + entry.size,
    };
    writer.beginNode("File", {}, {}, attributes, 0);
  }
  return writer.take();
}

ManifestBody encodeFileContent(std::span<const uint8_t> content) {
  if (content.empty() || content.size() > size_t{std::numeric_limits<int32_t>::max()}) {
    return {};
  }
  ManifestWriter writer;
  // The fields around the content take 36 bytes (28 before it, 8 after), so the buffer never has
  // to grow and copy a large file.
  writer.reserve(content.size() + 44);
  writer.beginNode({}, {}, content, {}, 0);
  return writer.take();
}

ManifestBody encodeError(BytesView message) {
  const Bytes attributes[] = {"error=" + Bytes(message)};
  ManifestWriter writer;
  writer.beginNode("error", message, {}, attributes, 0);
  return writer.take();
}

}  // namespace loader
