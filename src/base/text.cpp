#include "base/text.h"

#include <limits>

namespace loader {

bool toSingleBytes(TextView text, Bytes& out) {
  out.clear();
  out.reserve(text.size());
  for (char16_t unit : text) {
    if (unit > 0xFF) {
      return false;
    }
    out.push_back(static_cast<char>(static_cast<unsigned char>(unit)));
  }
  return true;
}

Bytes toSingleBytesLossy(TextView text, char replacement) {
  Bytes out;
  out.reserve(text.size());
  for (char16_t unit : text) {
    out.push_back(unit > 0xFF ? replacement : static_cast<char>(static_cast<unsigned char>(unit)));
  }
  return out;
}

Text fromSingleBytes(BytesView bytes) {
  Text out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  }
  return out;
}

Text fromUtf8(BytesView bytes) {
  Text out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= extra; ++j) {
      if (i + j >= n) break;
      const auto cont = static_cast<unsigned char>(bytes[i + j]);
      if ((cont & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (j <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += j;  // skip the lead byte and any continuation bytes that were consumed
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Bytes toUtf8(TextView text) {
  Bytes out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {
bool isCWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}
}  // namespace

int32_t textToInt32(TextView text) {
  size_t i = 0;
  while (i < text.size() && isCWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Accumulate in 64 bits and stop growing once past the clamp limit.
  int64_t value = 0;
  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    if (value <= limit) value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

Text textBefore(TextView text, char16_t ch) {
  const size_t at = text.find(ch);
  return Text(at == TextView::npos ? text : text.substr(0, at));
}

Text textAfter(TextView text, char16_t ch) {
  const size_t at = text.find(ch);
  return at == TextView::npos ? Text() : Text(text.substr(at + 1));
}

namespace {
template <typename Unit>
Unit foldAscii(Unit c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c + ('a' - 'A')) : c;
}
template <typename View>
bool equalsFolded(View a, View b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}
}  // namespace

bool equalsIgnoreAsciiCase(TextView a, TextView b) { return equalsFolded(a, b); }
bool equalsIgnoreAsciiCase(BytesView a, BytesView b) { return equalsFolded(a, b); }

TextView untilNul(TextView text) {
  const size_t at = text.find(u'\0');
  return at == TextView::npos ? text : text.substr(0, at);
}

BytesView untilNul(BytesView bytes) {
  const size_t at = bytes.find('\0');
  return at == BytesView::npos ? bytes : bytes.substr(0, at);
}

Text asciiText(std::string_view ascii) { return fromSingleBytes(ascii); }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Text withVisibleControls(TextView text) {
  static constexpr char16_t hexDigits[] = u"0123456789ABCDEF";
  Text out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control && c != 0x2028 && c != 0x2029) {
      out.push_back(c);
    } else if (c == u'\r') {
      out += u"\\r";
    } else if (c == u'\n') {
      out += u"\\n";
    } else if (c == u'\t') {
      out += u"\\t";
    } else if (c <= 0xFF) {
      out += {u'\\', u'x', hexDigits[c >> 4], hexDigits[c & 0xF]};
    } else {
      out += {u'\\', u'u', hexDigits[c >> 12], hexDigits[(c >> 8) & 0xF], hexDigits[(c >> 4) & 0xF],
              hexDigits[c & 0xF]};
    }
  }
  return out;
}

TextView withoutClosingLineBreaks(TextView text) {
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.remove_suffix(1);
  return text;
}

}  // namespace loader
