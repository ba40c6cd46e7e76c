#pragma once
// Takes one reply off a connection into its buffer, judges whether it is complete and
// successful, and turns what a failed connection recorded into the user's line of text.
// It works on what a connection records and on a source of received bytes, so it runs the
// same over a socket, a TLS session or bytes held in memory.
#include <cstdint>

#include "base/text.h"
#include "http/receive_progress.h"
#include "http/reply_buffer.h"
#include "http/request_text.h"

#include <optional>

namespace loader {

// What one connection records about its request, in the connection's own field order.
struct ConnectionRecord {
  // Everything received: head and body. After readReply its length is the expected total
  // and `position` the offset of the first body byte.
  ReplyBuffer reply;
  // The reply's reason phrase with its leading blank, or the TLS error lines of a failed
  // TLS step (UTF-8; statusCode stays 0).
  Bytes reasonText;
  // The Content-Type value without its leading white space.
  Bytes contentType;
  // The values of Content-Range, ETag and Last-Modified without their leading white space
  // (empty when absent): what a download needs to continue a reply later.
  Bytes contentRange;
  Bytes entityTag;
  Bytes lastModified;
  // The system's code of a failed connect, send or wait (see platform/system_message.h);
  // 0 when none.
  int32_t systemError = 0;
  // The reply's status code; 0 when no status line was read.
  uint32_t statusCode = 0;
  // The last reply was read to the end its head announced, whatever its status: the
  // connection can carry another request.
  bool wholeReplyRead = false;
};

// Where the reply's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Receives at most `maximum` bytes into `destination`. Returns how many arrived (> 0), or
  // 0 or less when nothing more will come (peer closed, error, time limit).
  virtual int32_t receiveSome(uint8_t* destination, uint32_t maximum) = 0;
  // The reply's head has been read: what comes now is its body.
  virtual void headEnded() {}
  // The body of `length` bytes that follows is held whole in memory (it is not a download
  // going to its file); see heldBodyDeadlineMs.
  virtual void heldBodyBegins(uint32_t /*length*/) {}
};

// A body held whole (the file list, an error reply) is a few kilobytes and at most
// heldReplyLimit; a peer that trickles one must not hold the loader for weeks. It must have
// arrived within `graceMs` plus a second per this many bytes announced, counted from the end
// of its head: 16 KiB/s is a slow mobile link, a list of a thousand files gets a few seconds
// more than the grace, and the largest list allowed about 70 minutes. Downloads, which go to
// their files, keep no such limit: a steady one runs as long as it needs.
inline constexpr uint32_t heldBodyBytesPerSecond = 16 * 1024;
inline int64_t heldBodyDeadlineMs(uint32_t length, int32_t graceMs) {
  return int64_t{graceMs} +
         static_cast<int64_t>((uint64_t{length} * 1000 + heldBodyBytesPerSecond - 1) /
                              heldBodyBytesPerSecond);
}

// A reply head that has not ended within this many bytes fails the request: the server's
// heads are a few hundred bytes, and a peer that sends an endless one must not grow the
// buffer without bound.
inline constexpr uint32_t headLimit = 64 * 1024;
// The largest reply held whole in memory (file lists, error replies, anything that is not a
// download streamed to its file). A 32-bit process cannot hold many large ones at once.
inline constexpr uint32_t heldReplyLimit = 64u << 20;
// A body streamed to a sink is received through one buffer of this size.
inline constexpr uint32_t streamBufferSize = 256 * 1024;

// Takes the body of a reply as it arrives, instead of the reply buffer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The part of the reply the request asks for; null for all of it.
  virtual const RangeRequest* range() const { return nullptr; }
  // A reply's head has been read and understood, whatever its status.
  virtual void headArrived(const ConnectionRecord& record) { (void)record; }
  // The head of a reply with status 200, or 206 (a part of it, which only a sink that asked
  // for a range may take), has been read (its fields are in `record`) and announces a body
  // of `length` bytes: true when the sink takes the body. A 206 that the sink does not take
  // ends the reading at once.
  virtual bool beginBody(const ConnectionRecord& record, uint32_t length) = 0;
  // The next bytes of the body, in order; false ends the reading as failed.
  virtual bool takeBody(const uint8_t* bytes, uint32_t length) = 0;
};

// Reads the reply into record.reply, telling `progress` (may be null) of every block.
// True when the whole reply arrived and its status is 200, or 206 with the body taken by the
// sink. A reply without Content-Length is
// never taken as complete. When `sink` (may be null) takes the body, the body goes to it
// block by block, and record.reply keeps only the head's length in `position` and the last
// block received.
bool readReply(ConnectionRecord& record, ByteSource& source, ReceiveProgress* progress,
               BodySink* sink = nullptr);

// Parses the head that ends with the CR LF CR LF at `headEnd` (status, reason phrase,
// Content-Type), sets `expected` to head plus Content-Length (unchanged without one) and sizes
// the buffer to it. False when the head is not understood, the total is 0 or out of range, or
// the buffer cannot be had (beyond heldReplyLimit, the memory is never asked for). Also serves
// a proxy's answer to CONNECT, which has no length; `lengthGiven` (may be null) tells whether
// the head had a Content-Length.
bool parseHead(ConnectionRecord& record, uint32_t headEnd, uint32_t& expected,
               bool* lengthGiven = nullptr);

// A Content-Range of a part that was sent: "bytes FIRST-LAST/TOTAL".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
// None unless the value is exactly that form (decimal digits only, FIRST <= LAST < TOTAL);
// "*" totals and unsatisfied ranges are none too.
std::optional<ContentRange> parseContentRange(BytesView value);

// The Content-Type value as text (the system's ANSI code page).
Text contentType(const ConnectionRecord& record);

// The user's line for a failed request: the system's message for a recorded error code, or
// "HTTP Result (%lu) %s" with the status code and its text.
Text errorText(const ConnectionRecord& record);

}  // namespace loader
