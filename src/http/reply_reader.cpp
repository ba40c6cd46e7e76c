#include "http/reply_reader.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/format.h"
#include "platform/codepage.h"
#include "platform/system_message.h"

namespace loader {

namespace {

// Totals from this size on are refused: the buffer's length must stay a positive signed
// 32-bit number for everything that later walks it.
constexpr uint64_t totalLimit = 0x7FFFFFFF;
// The longest reason phrase that reaches the user's line.
constexpr size_t reasonLimit = 1023;

constexpr BytesView headTerminator{"\r\n\r\n", 4};

// The white space of the C locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the unsigned decimal number that starts at `text[i]`; false when it does not fit
// 32 bits. `i` is left after the last digit.
bool readNumber(BytesView text, size_t& i, uint32_t& value) {
  uint64_t number = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    if (number > 0xFFFFFFFFu) return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// Grows (with zero bytes) or cuts the buffer; false when the memory cannot be had, so that a
// reply announcing more than the machine can hold fails like any other bad reply.
bool resizeBytes(std::vector<uint8_t>& bytes, size_t size) {
  try {
    bytes.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

bool reserveBytes(std::vector<uint8_t>& bytes, size_t size) {
  try {
    bytes.reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Memory for the body is committed in steps ahead of what arrived: at least this much, and
// at least as much again as has arrived, so a reply costs at most about twice its received
// bytes and a large one few steps. The place was reserved whole by parseHead, so growing
// within it neither moves nor copies what is there.
constexpr size_t committedStep = 64 * 1024;

void commitRoom(std::vector<uint8_t>& bytes, uint32_t received, uint32_t expected) {
  if (bytes.size() >= expected || bytes.size() > received) return;
  const uint64_t wanted =
      std::max<uint64_t>(uint64_t{received} + committedStep, uint64_t{received} * 2);
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(wanted, expected)));
}

BytesView viewOf(const std::vector<uint8_t>& bytes, size_t length) {
  return BytesView(reinterpret_cast<const char*>(bytes.data()), length);
}

// The first CR LF CR LF that starts at or after `from` and lies within the received bytes.
std::optional<uint32_t> findHeadEnd(const std::vector<uint8_t>& bytes, uint32_t from,
                                    uint32_t received) {
  const size_t at = viewOf(bytes, received).find(headTerminator, from);
  if (at == BytesView::npos) return std::nullopt;
  return static_cast<uint32_t>(at);
}

// A head line ends at CR LF; a zero byte ends its content early.
BytesView lineAt(BytesView head, size_t start, size_t& next) {
  size_t end = head.find("\r\n", start);
  if (end == BytesView::npos) end = head.size();
  next = end + 2;
  return untilNul(head.substr(start, end - start));
}

// parseHead, also telling whether the head gave a length.
bool parseHeadFacts(ConnectionRecord& record, uint32_t headEnd, uint32_t& expected,
                    bool& lengthGiven) {
  lengthGiven = false;
  std::vector<uint8_t>& bytes = record.reply.bytes;
  if (bytes.size() < 4 || headEnd > bytes.size() - 4) return false;
  record.reply.position = headEnd + 4;
  const BytesView head = viewOf(bytes, headEnd);

  size_t next = 0;
  const BytesView statusLine = lineAt(head, 0, next);
  size_t i = 0;
  while (i < statusLine.size() && !isBlank(statusLine[i])) ++i;
  while (i < statusLine.size() && isBlank(statusLine[i])) ++i;
  if (i == statusLine.size() || !isDigit(statusLine[i])) return false;
  uint32_t status = 0;
  if (!readNumber(statusLine, i, status)) return false;
  record.statusCode = status;
  // The blank between code and phrase stays: the user's line shows it after the format's own.
  record.reasonText.assign(statusLine.substr(i));

  uint64_t total = expected;
  while (next < head.size()) {
    const BytesView line = lineAt(head, next, next);
    const size_t colon = line.find(':');
    const BytesView name = line.substr(0, colon);
    BytesView value = colon == BytesView::npos ? BytesView() : line.substr(colon + 1);
    size_t start = 0;
    while (start < value.size() && isBlank(value[start])) ++start;
    value.remove_prefix(start);
    if (equalsIgnoreAsciiCase(name, BytesView("content-type"))) {
      record.contentType.assign(value);
    } else if (equalsIgnoreAsciiCase(name, BytesView("content-range"))) {
      record.contentRange.assign(value);
    } else if (equalsIgnoreAsciiCase(name, BytesView("etag"))) {
      record.entityTag.assign(value);
    } else if (equalsIgnoreAsciiCase(name, BytesView("last-modified"))) {
      record.lastModified.assign(value);
    } else if (equalsIgnoreAsciiCase(name, BytesView("content-length"))) {
      size_t digits = 0;
      uint32_t length = 0;
      if (value.empty() || !isDigit(value[0]) || !readNumber(value, digits, length)) return false;
      total = uint64_t{record.reply.position} + length;
      lengthGiven = true;
    }
  }

  if (total == 0 || total >= totalLimit) return false;
  expected = static_cast<uint32_t>(total);
  return true;
}

// Gives a reply that is held whole in memory its place. False when it is larger than such
// replies may be, or the memory cannot be had; the system's code for that is recorded.
bool holdWholeReply(ConnectionRecord& record, uint32_t expected) {
  std::vector<uint8_t>& bytes = record.reply.bytes;
  // The whole reply gets its place at once, but memory is only committed as bytes arrive
  // (see commitRoom): a peer that announces a large reply and sends nothing must not cost
  // its size, least of all in seventy download threads at once.
  if (expected > heldReplyLimit || !reserveBytes(bytes, expected)) {
    record.systemError = platform::outOfMemoryError();
    return false;
  }
  bytes.resize(std::min<size_t>(expected, std::max<size_t>(bytes.size(), committedStep)));
  return true;
}

}  // namespace

bool parseHead(ConnectionRecord& record, uint32_t headEnd, uint32_t& expected,
               bool* lengthGiven) {
  bool given = false;
  const bool parsed = parseHeadFacts(record, headEnd, expected, given);
  if (lengthGiven != nullptr) *lengthGiven = given;
  return parsed && holdWholeReply(record, expected);
}

bool readReply(ConnectionRecord& record, ByteSource& source, ReceiveProgress* progress,
               BodySink* sink) {
  ReplyBuffer& reply = record.reply;
  record.wholeReplyRead = false;
  size_t size = std::min<size_t>(reply.bytes.capacity(), headLimit);
  if (size == 0) size = reply.initialSize != 0 ? reply.initialSize : ReplyBuffer::defaultSize;
  reply.bytes.clear();
  if (size >= totalLimit || !resizeBytes(reply.bytes, size)) return false;
  reply.position = 0;

  uint32_t received = 0;
  auto expected = static_cast<uint32_t>(size);
  bool headPending = true;
  bool streaming = false;
  bool failed = false;
  for (;;) {
    uint8_t* into;
    uint32_t room;
    if (streaming) {
      // Every block goes to the sink, so the one buffer serves again and again.
      into = reply.bytes.data();
      room = std::min<uint32_t>(static_cast<uint32_t>(reply.bytes.size()), expected - received);
    } else {
      if (!headPending) commitRoom(reply.bytes, received, expected);
      into = reply.bytes.data() + received;
      room = static_cast<uint32_t>(std::min<size_t>(expected, reply.bytes.size()) - received);
    }
    const int32_t got = source.receiveSome(into, room);
    if (got <= 0 || static_cast<uint32_t>(got) > room) break;
    received += static_cast<uint32_t>(got);
    // The observer hears of every block; its stop is obeyed once this block has been looked
    // at, so a block that completes the reply still counts.
    const bool stop = progress != nullptr && progress->onReceived(got);

    if (streaming) {
      if (!sink->takeBody(into, static_cast<uint32_t>(got))) {
        failed = true;
        break;
      }
    } else if (headPending) {
      if (const auto headEnd = findHeadEnd(reply.bytes, reply.position, received)) {
        bool lengthGiven = false;
        // Without a length the end of the reply cannot be told from a connection cut short.
        if (!parseHeadFacts(record, *headEnd, expected, lengthGiven) || !lengthGiven) {
          failed = true;
          break;
        }
        headPending = false;
        source.headEnded();
        if (sink != nullptr) sink->headArrived(record);
        // More than the reply's length arrived with the head: it can only fail, below.
        const bool overlong = received > expected;
        const uint32_t bodyStart = reply.position;
        const bool offered = record.statusCode == 200 || record.statusCode == 206;
        if (!overlong && sink != nullptr && offered &&
            sink->beginBody(record, expected - bodyStart)) {
          streaming = true;
          if (received > bodyStart &&
              !sink->takeBody(reply.bytes.data() + bodyStart, received - bodyStart)) {
            failed = true;
            break;
          }
          // No larger than what is still to come: thousands of small downloads at once must
          // not each hold a buffer made for a large one.
          const size_t buffer = std::min<size_t>(streamBufferSize, expected - received);
          if (buffer > reply.bytes.size() && !resizeBytes(reply.bytes, buffer)) {
            record.systemError = platform::outOfMemoryError();
            failed = true;
            break;
          }
        } else if (record.statusCode == 206) {
          // A part of a reply is of use only to the sink that asked for it.
          failed = true;
          break;
        } else if (!overlong) {
          if (!holdWholeReply(record, expected)) {
            failed = true;
            break;
          }
          source.heldBodyBegins(expected - bodyStart);
        }
      } else {
        // The next search only needs to look again at the last three bytes searched.
        if (received >= 3 && received - 3 > reply.position) reply.position = received - 3;
        if (!stop && received == expected) {
          if (expected >= headLimit || !resizeBytes(reply.bytes, expected * 2u)) {
            failed = true;
            break;
          }
          expected *= 2;
        }
      }
    }
    if (stop || (!headPending && received >= expected)) break;
  }
  record.wholeReplyRead = !failed && !headPending && received == expected;
  const bool successful = record.statusCode == 200 || (record.statusCode == 206 && streaming);
  return !failed && !headPending && successful && received == expected;
}

std::optional<ContentRange> parseContentRange(BytesView value) {
  constexpr BytesView unit = "bytes ";
  if (value.substr(0, unit.size()) != unit) return std::nullopt;
  size_t i = unit.size();
  // Three decimal numbers of at most 19 digits, so none can overflow 64 bits.
  const auto number = [&](char after, uint64_t& out) {
    const size_t start = i;
    out = 0;
    while (i < value.size() && isDigit(value[i]) && i - start < 19) {
      out = out * 10 + static_cast<uint64_t>(value[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (after == '\0') return i == value.size();
    if (i >= value.size() || value[i] != after) return false;
    ++i;
    return true;
  };
  ContentRange range;
  if (!number('-', range.first) || !number('/', range.last) || !number('\0', range.total)) {
    return std::nullopt;
  }
  if (range.first > range.last || range.last >= range.total) return std::nullopt;
  return range;
}

Text contentType(const ConnectionRecord& record) { return platform::fromAnsi(record.contentType); }

Text errorText(const ConnectionRecord& record) {
  if (record.systemError != 0) return platform::systemMessage(record.systemError);
  Text text;
  switch (record.statusCode) {
    case 401:
      text = u"Требуется авторизация";
      break;
    case 407:
      text = u"Не верно указаны имя пользователя или пароль, проверьте настройки прокси - сервера";
      break;
    case 0:
      // The lines of a failed TLS step, which may carry the system's own (Russian) words.
      text = fromUtf8(BytesView(record.reasonText).substr(0, reasonLimit));
      break;
    default:
      text = fromSingleBytes(BytesView(record.reasonText).substr(0, reasonLimit));
      break;
  }
  return formatText(u"HTTP Result (%lu) %s", {record.statusCode, text});
}

}  // namespace loader
