#include "base/base64.h"

#include <algorithm>

namespace loader {
namespace {

constexpr char16_t alphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of an alphabet character, -1 for anything else.
int sextet(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// The bytes a token is made of; see base64EncodeText.
Bytes tokenBytes(TextView text) {
  text = untilNul(text);
  Bytes bytes;
  if (toSingleBytes(text, bytes)) return bytes;
  return toUtf8(text);
}

// The inverse of tokenBytes: only the UTF-8 form of a text that holds a character beyond
// U+00FF is read as UTF-8; any other bytes are one character each. Reading them in the ANSI
// code page instead would turn a Cyrillic name into mojibake on Windows, and confirming the
// settings unchanged would then send the proxy other bytes than before.
Text tokenText(BytesView bytes) {
  bytes = untilNul(bytes);
  Text text = fromUtf8(bytes);
  const bool beyondLatin1 =
      std::any_of(text.begin(), text.end(), [](char16_t unit) { return unit > 0xFF; });
  // fromUtf8 marks a malformed sequence with U+FFFD, which then encodes differently.
  if (beyondLatin1 && toUtf8(text) == bytes) return text;
  return fromSingleBytes(bytes);
}

}  // namespace

Text base64EncodeBytes(BytesView bytes) {
  Text out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                           (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                           uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) group |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : u'=');
    out.push_back(u'=');
  }
  return out;
}

Bytes base64DecodeBytes(TextView text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int filled = 0;
  for (char16_t c : text) {
    const int value = sextet(c);
    if (value < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xFF));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      filled = 0;
    }
  }
  // A final group of three characters holds two bytes, of two one byte, of one nothing.
  if (filled == 3) {
    out.push_back(static_cast<char>((group >> 10) & 0xFF));
    out.push_back(static_cast<char>((group >> 2) & 0xFF));
  } else if (filled == 2) {
    out.push_back(static_cast<char>((group >> 4) & 0xFF));
  }
  return out;
}

Text base64EncodeText(TextView text) {
  const Bytes bytes = tokenBytes(text);
  if (bytes.size() > base64TokenMaxInputBytes) return Text();
  return base64EncodeBytes(bytes);
}

Text base64DecodeText(TextView text) {
  const Bytes bytes = base64DecodeBytes(text);
  if (bytes.size() > base64TokenMaxDecodedBytes) return Text();
  return tokenText(bytes);
}

}  // namespace loader
