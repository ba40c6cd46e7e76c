/*
 * Splits the text of an HTTP request into its parts and refuses malformed input with an empty
 * optional. headLength() tells whether the head has arrived in full and where it ends, while
 * cannotStartRequest() can already judge the first few bytes. parseRequestHead() takes exactly the
 * head, closing blank line included, and copies the parts into a RequestHead, whose header() then
 * looks up values. parseByteRange() works on one such value and a length. The functions share no
 * state, so the order of calls follows only from the data.
 */
#include "http_request.h"

#include <algorithm>
#include <cstdint>

namespace loader::server {

namespace {

// The letters, digits and marks HTTP permits in a token. A zero byte is not among them, since the
// string_view made from the literal leaves out its terminator.
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Request targets carry no blanks or control characters; bytes above 0x7F are allowed
// because the loader sends file names as raw single bytes.
bool isTargetChar(char c) {
  // Where char is signed, a byte such as 0xE4 is negative and would fail the comparison without
  // this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7F;
}

// Header values may hold blanks and tabs but no other control characters.
bool isValueChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only, so the result does not depend on the locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// With repeated headers the first one wins. The view points into this object's own storage and
// must not outlive it or a change to its headers.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Has three results: nothing for text that is not one well-formed range, a choice with satisfiable
// false for a range that selects no byte, and otherwise first and last, both inclusive. A list
// such as "0-1,5-6" gives nothing, because text remains after the second number.
std::optional<ByteRangeChoice> parseByteRange(std::string_view value, uint64_t length) {
  value = trimBlanks(value);
  constexpr std::string_view unit = "bytes=";
  if (value.size() < unit.size() || !equalsIgnoreCase(value.substr(0, unit.size()), unit)) {
    return std::nullopt;
  }
  value.remove_prefix(unit.size());
  // Up to 18 digits, so that no number read here overflows.
  const auto number = [&value]() -> std::optional<uint64_t> {
    size_t digits = 0;
    uint64_t result = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
      if (digits == 18) return std::nullopt;
      result = result * 10 + static_cast<uint64_t>(value[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Consumes the digits, so the callers can test what follows the number by looking at value.
    value.remove_prefix(digits);
    return result;
  };
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRangeChoice choice;
  if (dash == 0) {
    // The last N bytes.
    value.remove_prefix(1);
    const std::optional<uint64_t> suffix = number();
    if (!suffix || !value.empty()) return std::nullopt;
    if (*suffix == 0 || length == 0) {
      choice.satisfiable = false;
      return choice;
    }
    // For a length of 200, "-50" gives 150 to 199, and "-500" is cut to the whole 0 to 199 instead
    // of wrapping below zero.
    choice.first = length - std::min(*suffix, length);
    choice.last = length - 1;
    return choice;
  }
  const std::optional<uint64_t> first = number();
  if (!first || value.empty() || value[0] != '-') return std::nullopt;
  value.remove_prefix(1);
  // An open range such as "100-" keeps this maximum, which is cut to the last byte below.
  uint64_t last = UINT64_MAX;
  if (!value.empty()) {
    const std::optional<uint64_t> given = number();
    // A reversed range such as "5-3" counts as malformed, not as unsatisfiable.
    if (!given || !value.empty() || *given < *first) return std::nullopt;
    last = *given;
  }
  // Also catches a length of zero for whatever first is given, so length - 1 below cannot wrap.
  if (*first >= length) {
    choice.satisfiable = false;
    return choice;
  }
  choice.first = *first;
  choice.last = std::min(last, length - 1);
  return choice;
}

// The length includes the blank line's four bytes, so 0 can only mean that the end of the head has
// not arrived.
size_t headLength(std::string_view received) {
  const size_t end = received.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

// Works on a partial request: "GE" may still become a method and gives false, as does empty input.
// A byte outside the token set, or a space at the very start, gives true at once.
bool cannotStartRequest(std::string_view received) {
  const size_t space = received.find(' ');
  const std::string_view method = received.substr(0, space);
  for (char c : method) {
    if (!isTokenChar(c)) return true;
  }
  return space == 0;
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
  // Every remaining line, the last one too, now ends in one CR LF, so the loop needs no special
  // case for it.
  head.remove_suffix(2);  // keeps the last line's own CR LF
  RequestHead request;
  bool firstLine = true;
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;  // every line ends in CR LF
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // The length 3 is given explicitly because the zero byte would otherwise end the set early.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::nullopt;  // a bare CR or LF, or a zero byte
    }

    if (firstLine) {
      firstLine = false;
      const size_t firstSpace = line.find(' ');
      const size_t lastSpace = line.rfind(' ');
      // Splits at the first and the last space. In "GET /a b HTTP/1.1" the target becomes "/a b",
      // and its blank is refused by the character check below.
      if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
      request.method = line.substr(0, firstSpace);
      request.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
      request.version = line.substr(lastSpace + 1);
      if (!isToken(request.method) || request.target.empty()) return std::nullopt;
      for (char c : request.target) {
        if (!isTargetChar(c)) return std::nullopt;
      }
      if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return std::nullopt;
      continue;
    }

    if (line.empty()) return std::nullopt;  // the head ended earlier than it claims
    // Only the first colon separates, so "Host: h:1" keeps "h:1" as its value. The value may also
    // be empty.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    // No blank may stand before the colon, and folded continuation lines are obsolete.
    if (!isToken(name)) return std::nullopt;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    for (char c : value) {
      if (!isValueChar(c)) return std::nullopt;
    }
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  if (firstLine) return std::nullopt;
  return request;
}

}  // namespace loader::server
