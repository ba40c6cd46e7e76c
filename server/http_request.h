#pragma once
// The server's view of one HTTP request head, and the pure parser that produces it. Bytes in,
// a value out: no sockets, files or globals, so a fuzzer can drive it directly.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loader::server {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;                                       // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // value without surrounding blanks

  // The first header of that name (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The length of the head including its closing CR LF CR LF, or 0 while it is incomplete.
size_t headLength(std::string_view received);

// True when the bytes received so far cannot begin a request head: their first word is no
// method. Lets the server answer a client that speaks another protocol (a TLS handshake,
// for one) at once instead of waiting for a blank line that never comes.
bool cannotStartRequest(std::string_view received);

// The one range of bytes a Range header value asks of a body of `length` bytes.
struct ByteRangeChoice {
  // False when the range starts at or past the end (416 then).
  bool satisfiable = true;
  uint64_t first = 0;
  uint64_t last = 0;
};
// None when the value is not a single byte range ("bytes=N-", "bytes=N-M", "bytes=-N"): the
// whole body is sent then, as for a request without Range. A last byte past the end is cut
// to the end.
std::optional<ByteRangeChoice> parseByteRange(std::string_view value, uint64_t length);

// Parses a complete head: the bytes up to and including the first CR LF CR LF. None when
// they are not a well-formed HTTP/1.x request head.
std::optional<RequestHead> parseRequestHead(std::string_view head);

}  // namespace loader::server
