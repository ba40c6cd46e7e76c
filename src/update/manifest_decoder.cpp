#include "update/manifest_decoder.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "platform/codepage.h"

namespace loader {

// Reads one body front to back. A malformed or truncated body is never an error: every read
// past the end yields nothing (an empty string, no count), so whatever the bytes hold
// decodes into some document.
class ManifestDecoder {
 public:
  ManifestDecoder(RawXmlDocument& document, ReplyBuffer& input) : document_(document), input_(input) {}

  void run() {
    // Children still due on every open level, innermost last. A server tree can nest
    // deeper than the thread's stack allows recursion; this needs 4 bytes per level, and a
    // level costs the body at least 4 bytes, so it never outgrows the body.
    std::vector<uint32_t> due;
    if (const uint32_t children = readNode()) {
      due.push_back(children);
    }
    while (!due.empty()) {
      if (due.back() == 0) {
        due.pop_back();
        continue;
      }
      if (remaining() < 4) {
        // Every node still due (possibly billions by their counts) would read nothing but an
        // empty name and value; reading one has the effect of reading them all.
        readNode();
        break;
      }
      --due.back();
      if (const uint32_t children = readNode()) {
        due.push_back(children);
      }
    }
    orderBySize();
  }

 private:
  size_t remaining() const {
    const size_t size = input_.bytes.size();
    return input_.position < size ? size - input_.position : 0;
  }

  void skip(size_t count) { input_.position += static_cast<uint32_t>(std::min(count, remaining())); }

  uint32_t peekUint32() const {
    const uint8_t* at = input_.bytes.data() + input_.position;
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
  }

  // A signed count, or 0 ("none") when fewer than 4 bytes remain.
  int32_t readCount() {
    if (remaining() < 4) {
      return 0;
    }
    const auto count = static_cast<int32_t>(peekUint32());
    input_.position += 4;
    return count;
  }

  Bytes readString() {
    if (remaining() < 4) {
      return {};
    }
    const uint32_t length = peekUint32();
    input_.position += 4;
    // A length that is not smaller than what remains is refused, and the bytes it claimed
    // are read as the following fields; a string may never end exactly at the body's end.
    if (length == 0 || length >= remaining()) {
      return {};
    }
    const auto* at = reinterpret_cast<const char*>(input_.bytes.data() + input_.position);
    input_.position += length;
    return Bytes(at, length);
  }

  // Reads one node up to its child count and returns that count (0 when it has none or is a
  // data node).
  uint32_t readNode() {
    skip(4);
    document_.lastName_ = readString();
    document_.lastValue_ = readString();
    skip(12);
    if (readCount() > 0) {
      // The file's content stays where the reply reader put it: the document takes the
      // whole buffer over, and nothing of the input remains for any node still due.
      document_.data_.emplace(std::move(input_));
      input_.bytes = std::vector<uint8_t>();
      input_.position = 0;
      return 0;
    }
    const int32_t attributeCount = readCount();
    if (attributeCount > 0) {
      // Appended before its texts are read: the entry exists even if they all come back empty.
      ManifestNode& node = document_.nodes_.emplace_back();
      for (int32_t i = 0; i < attributeCount; ++i) {
        const bool usedUp = remaining() < 4;
        addAttribute(node, readString());
        skip(8);
        if (usedUp) {
          // From here on every text is empty and already present; the rest changes nothing.
          break;
        }
      }
    }
    const int32_t childCount = readCount();
    return childCount > 0 ? static_cast<uint32_t>(childCount) : 0;
  }

  static void addAttribute(ManifestNode& node, BytesView text) {
    const size_t equals = text.find('=');
    if (equals == BytesView::npos) {
      node.addAttribute(Bytes(text), Text());
      return;
    }
    node.addAttribute(Bytes(text.substr(0, equals)), platform::fromAnsi(text.substr(equals + 1)));
  }

  // Largest "Size" first, so the longest downloads start first.
  void orderBySize() {
    std::vector<ManifestNode>& nodes = document_.nodes_;
    if (nodes.size() < 2) {
      return;
    }
    std::vector<int32_t> sizes;
    sizes.reserve(nodes.size());
    for (const ManifestNode& node : nodes) {
      sizes.push_back(textToInt32(node.attribute("Size")));
    }
    std::vector<size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&sizes](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    std::vector<ManifestNode> ordered;
    ordered.reserve(nodes.size());
    for (size_t index : order) {
      ordered.push_back(std::move(nodes[index]));
    }
    nodes = std::move(ordered);
  }

  RawXmlDocument& document_;
  ReplyBuffer& input_;
};

void RawXmlDocument::decode(ReplyBuffer& buffer) {
  clear();
  ManifestDecoder(*this, buffer).run();
}

RawXmlDocument decodeManifest(std::span<const uint8_t> body) {
  ReplyBuffer buffer;
  buffer.bytes.assign(body.begin(), body.end());
  buffer.position = 0;
  RawXmlDocument document;
  document.decode(buffer);
  return document;
}

}  // namespace loader
