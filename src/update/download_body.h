#pragma once
// Decoder of a download reply's body as it arrives. A download is one root data node: the
// fields before its data block are read as the bytes come in, the file's content then goes
// to a ContentTarget block by block, and only the 8 bytes of the trailing counts are left
// over. Any other body (an error reply, a data node too short to hold content) is held in
// memory, up to heldReplyLimit, and decoded whole by the ordinary decoder. Either way the
// document comes out as decoding the whole body at once would give it, less the data block
// that went to the target. Pure: bytes in, calls on the target and a document out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"
#include "update/manifest_document.h"

namespace loader {

// Where the content of a download goes.
class ContentTarget {
 public:
  virtual ~ContentTarget() = default;
  // The content has `length` bytes (at least 1) and is about to arrive; false when no place
  // can be had for it.
  virtual bool beginContent(uint64_t length) = 0;
  // The next bytes of the content, in order; false when they cannot be kept.
  virtual bool writeContent(const uint8_t* bytes, size_t length) = 0;
};

// All a decoder that has reached the content needs in order to go on with the same body
// later, from another connection or another process: nothing of the bytes before the
// content is held, only what was read from them.
struct DownloadBodyState {
  // The whole body's length and the offset of the content in it.
  uint32_t bodyLength = 0;
  uint32_t contentStart = 0;
  // Content bytes that went to the target.
  uint64_t contentTaken = 0;
  Bytes lastName;
  Bytes lastValue;
  // The content's first bytes as they arrived (zero where none came yet). Only a record of
  // what was taken, to be compared with the file: what the content is, an executable image
  // or not, is read from the file that gets installed.
  uint8_t firstBytes[2] = {};

  // Where the body goes on: the bytes before it are all with the target.
  uint64_t bodyTaken() const { return uint64_t{contentStart} + contentTaken; }
  // A state some decoder could have been in: content of at least one byte, ahead of the
  // trailing counts, and no more taken than there is.
  bool consistent() const;
};

class DownloadBodyDecoder {
 public:
  // For a body of exactly `bodyLength` bytes (the reply's Content-Length).
  DownloadBodyDecoder(uint32_t bodyLength, ContentTarget& target);
  // Goes on with a body from `state.bodyTaken()` on, where an earlier decoder stopped; the
  // target already holds the content before that and is not told of its beginning again.
  // `state` must be consistent().
  DownloadBodyDecoder(const DownloadBodyState& state, ContentTarget& target);

  // The next bytes of the body. False when the target refused them, or a body that has to
  // be held grew beyond its bound (heldTooMuch() then tells).
  bool take(const uint8_t* bytes, size_t length);
  // After the whole body was taken: the document as decode() of the whole body gives it,
  // except that a streamed data block is marked, not held.
  void finish(RawXmlDocument& document);

  // The content went to the target.
  bool streamed() const { return phase_ == Phase::content; }
  // Length of the streamed content.
  uint64_t contentLength() const { return contentLength_; }
  bool heldTooMuch() const { return heldTooMuch_; }
  // Once the content has begun: what it takes to go on later. None before.
  std::optional<DownloadBodyState> state() const;

 private:
  enum class Phase { prefix, held, content };

  // Reads the root node's fields up to its data length from what is held; moves on to the
  // content or to holding the whole body once that is known.
  bool decide();
  bool hold(const uint8_t* bytes, size_t length);
  bool writeContent(const uint8_t* bytes, size_t length);

  uint32_t bodyLength_;
  ContentTarget& target_;
  Phase phase_ = Phase::prefix;
  std::vector<uint8_t> held_;
  Bytes lastName_;
  Bytes lastValue_;
  uint32_t contentStart_ = 0;
  uint64_t contentLength_ = 0;
  uint64_t contentTaken_ = 0;
  uint8_t firstBytes_[2] = {};
  bool heldTooMuch_ = false;
};

}  // namespace loader
