#include "update/download_body.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "http/reply_reader.h"

namespace loader {

namespace {

// The trailing attribute and child counts of the data node follow the file's bytes.
constexpr uint64_t dataNodeTrailer = 8;

uint32_t readUint32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

bool DownloadBodyState::consistent() const {
  if (bodyLength <= contentStart || bodyLength - contentStart <= dataNodeTrailer) return false;
  return contentTaken <= bodyLength - contentStart - dataNodeTrailer;
}

DownloadBodyDecoder::DownloadBodyDecoder(uint32_t bodyLength, ContentTarget& target)
    : bodyLength_(bodyLength), target_(target) {}

DownloadBodyDecoder::DownloadBodyDecoder(const DownloadBodyState& state, ContentTarget& target)
    : bodyLength_(state.bodyLength),
      target_(target),
      phase_(Phase::content),
      lastName_(state.lastName),
      lastValue_(state.lastValue),
      contentStart_(state.contentStart),
      contentLength_(uint64_t{state.bodyLength} - state.contentStart - dataNodeTrailer),
      contentTaken_(state.contentTaken) {
  firstBytes_[0] = state.firstBytes[0];
  firstBytes_[1] = state.firstBytes[1];
}

std::optional<DownloadBodyState> DownloadBodyDecoder::state() const {
  if (phase_ != Phase::content) return std::nullopt;
  DownloadBodyState state;
  state.bodyLength = bodyLength_;
  state.contentStart = contentStart_;
  state.contentTaken = contentTaken_;
  state.lastName = lastName_;
  state.lastValue = lastValue_;
  state.firstBytes[0] = firstBytes_[0];
  state.firstBytes[1] = firstBytes_[1];
  return state;
}

bool DownloadBodyDecoder::take(const uint8_t* bytes, size_t length) {
  if (phase_ == Phase::content) return writeContent(bytes, length);
  if (!hold(bytes, length)) return false;
  if (phase_ == Phase::prefix) return decide();
  return true;
}

bool DownloadBodyDecoder::hold(const uint8_t* bytes, size_t length) {
  if (length > heldReplyLimit - std::min<size_t>(held_.size(), heldReplyLimit)) {
    heldTooMuch_ = true;
    return false;
  }
  try {
    held_.insert(held_.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    heldTooMuch_ = true;
    return false;
  } catch (const std::length_error&) {
    heldTooMuch_ = true;
    return false;
  }
  return true;
}

// The same reads as the ordinary decoder's first node, on a body of which only a prefix is
// held: a read that needs bytes not yet held waits for them. Every read past the end of the
// body yields what the decoder's would (an empty string, no count), so the answer is always
// known once the whole body is held.
bool DownloadBodyDecoder::decide() {
  const uint64_t total = bodyLength_;
  const size_t held = held_.size();
  uint64_t position = 0;
  const auto remaining = [&] { return total - position; };
  const auto skip = [&](uint64_t count) { position += std::min(count, remaining()); };
  // Reads a string as the decoder does; nullopt while its bytes have not all arrived.
  const auto readString = [&]() -> std::optional<Bytes> {
    if (remaining() < 4) return Bytes();
    if (held < position + 4) return std::nullopt;
    const uint32_t length = readUint32(held_, static_cast<size_t>(position));
    position += 4;
    if (length == 0 || length >= remaining()) return Bytes();
    if (held < position + length) return std::nullopt;
    Bytes text(reinterpret_cast<const char*>(held_.data() + position), length);
    position += length;
    return text;
  };

  skip(4);
  std::optional<Bytes> name = readString();
  if (!name) return true;
  std::optional<Bytes> value = readString();
  if (!value) return true;
  skip(12);
  if (remaining() < 4) {
    phase_ = Phase::held;
    return true;
  }
  if (held < position + 4) return true;
  const auto dataLength = static_cast<int32_t>(readUint32(held_, static_cast<size_t>(position)));
  position += 4;
  // The data block runs from here to the end of the body; its last 8 bytes are the counts.
  if (dataLength <= 0 || remaining() <= dataNodeTrailer) {
    // Not a data node, or one with no room for content: decoded whole at the end.
    phase_ = Phase::held;
    return true;
  }

  phase_ = Phase::content;
  lastName_ = std::move(*name);
  lastValue_ = std::move(*value);
  contentStart_ = static_cast<uint32_t>(position);
  contentLength_ = remaining() - dataNodeTrailer;
  if (!target_.beginContent(contentLength_)) return false;
  std::vector<uint8_t> early = std::move(held_);
  held_ = std::vector<uint8_t>();
  const auto start = static_cast<size_t>(position);
  return writeContent(early.data() + start, early.size() - start);
}

bool DownloadBodyDecoder::writeContent(const uint8_t* bytes, size_t length) {
  // What lies beyond the content is the trailing counts, which nothing reads.
  const auto part =
      static_cast<size_t>(std::min<uint64_t>(length, contentLength_ - contentTaken_));
  if (part == 0) return true;
  for (size_t i = 0; i < part && contentTaken_ + i < 2; ++i) {
    firstBytes_[contentTaken_ + i] = bytes[i];
  }
  contentTaken_ += part;
  return target_.writeContent(bytes, part);
}

void DownloadBodyDecoder::finish(RawXmlDocument& document) {
  if (phase_ == Phase::content) {
    document.setStreamedDataNode(std::move(lastName_), std::move(lastValue_));
    return;
  }
  ReplyBuffer buffer;
  buffer.bytes = std::move(held_);
  buffer.position = 0;
  held_ = std::vector<uint8_t>();
  document.decode(buffer);
}

}  // namespace loader
