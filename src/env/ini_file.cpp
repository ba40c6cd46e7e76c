#include "env/ini_file.h"

#include <string_view>
#include <utility>

#include "platform/codepage.h"
#include "platform/files.h"

namespace loader {
namespace {

enum class Encoding { ansi, utf8, utf16le };

struct FileLayout {
  Encoding encoding = Encoding::ansi;
  size_t bodyOffset = 0;  // bytes of the byte order mark
  size_t unitSize = 1;
};

FileLayout layoutOf(BytesView bytes) {
  if (bytes.substr(0, 2) == "\xFF\xFE") return {Encoding::utf16le, 2, 2};
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {Encoding::utf8, 3, 1};
  return {};
}

// The file's body as UTF-16 units; a trailing odd byte is no unit and is left where it is.
Text utf16Units(BytesView body) {
  Text units(body.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(body[2 * i]) |
                                     (static_cast<unsigned char>(body[2 * i + 1]) << 8));
  }
  return units;
}

Bytes encodeText(TextView text, Encoding encoding) {
  switch (encoding) {
    case Encoding::utf16le: {
      Bytes out;
      out.reserve(text.size() * 2);
      for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
      }
      return out;
    }
    case Encoding::utf8:
      return toUtf8(text);
    case Encoding::ansi:
      break;
  }
  return platform::toAnsi(text);
}

Text decodeUnits(std::u16string_view units, Encoding) { return Text(untilNul(units)); }
Text decodeUnits(std::string_view units, Encoding encoding) {
  units = untilNul(units);
  return encoding == Encoding::utf8 ? fromUtf8(units) : platform::fromAnsi(units);
}

template <typename Unit>
bool isBlank(Unit c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

template <typename Unit>
bool isLineBreak(Unit c) {
  return c == '\r' || c == '\n';
}

template <typename View>
View trimmed(View text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Where one section and key were found in the file's units. Positions are unit indexes.
struct Lookup {
  bool sectionFound = false;
  bool keyFound = false;
  bool keyHasValue = false;
  size_t valueBegin = 0;  // the value as written, blanks excluded, quotes included
  size_t valueEnd = 0;
  size_t keyLineEnd = 0;  // end of the key line's text, trailing blanks excluded
  // After the last non-blank line of the section, and whether that line lacks a line break.
  size_t appendAt = 0;
  bool appendNeedsBreak = false;
};

// One pass over the lines up to the end of the first section named `section`.
template <typename Unit>
Lookup lookUp(std::basic_string_view<Unit> units, std::basic_string_view<Unit> section,
              std::basic_string_view<Unit> key) {
  using View = std::basic_string_view<Unit>;
  Lookup found;
  bool inSection = false;
  size_t position = 0;
  while (position < units.size()) {
    const size_t lineStart = position;
    size_t lineEnd = lineStart;
    while (lineEnd < units.size() && !isLineBreak(units[lineEnd])) ++lineEnd;
    size_t next = lineEnd;
    if (next < units.size()) {
      next += (units[next] == '\r' && next + 1 < units.size() && units[next + 1] == '\n') ? 2 : 1;
    }
    position = next;

    size_t begin = lineStart;
    size_t end = lineEnd;
    while (begin < end && isBlank(units[begin])) ++begin;
    while (end > begin && isBlank(units[end - 1])) --end;
    if (begin == end) continue;

    if (units[begin] == '[') {
      const size_t close = units.substr(begin + 1, end - begin - 1).rfind(Unit(']'));
      if (close != View::npos) {
        if (inSection) break;  // only the first section of that name counts
        if (equalsIgnoreAsciiCase(trimmed(units.substr(begin + 1, close)), section)) {
          inSection = true;
          found.sectionFound = true;
          found.appendAt = next;
          found.appendNeedsBreak = next == lineEnd;
        }
        continue;
      }
    }
    if (!inSection) continue;

    found.appendAt = next;
    found.appendNeedsBreak = next == lineEnd;
    const View line = units.substr(begin, end - begin);
    const size_t equals = line.find(Unit('='));
    if (!equalsIgnoreAsciiCase(trimmed(line.substr(0, equals)), key)) continue;
    found.keyFound = true;
    found.keyLineEnd = end;
    if (equals != View::npos) {
      found.keyHasValue = true;
      found.valueBegin = begin + equals + 1;
      while (found.valueBegin < end && isBlank(units[found.valueBegin])) ++found.valueBegin;
      found.valueEnd = end;
    }
    break;
  }
  return found;
}

// The line break that added lines use: the file's first one, "\r\n" when it has none.
template <typename Unit>
Text lineBreakOf(std::basic_string_view<Unit> units) {
  size_t at = 0;
  while (at < units.size() && !isLineBreak(units[at])) ++at;
  if (at == units.size()) return u"\r\n";
  if (units[at] == '\n') return u"\n";
  return (at + 1 < units.size() && units[at + 1] == '\n') ? u"\r\n" : u"\r";
}

// A value read back is stripped of one pair of enclosing quotes, as the profile functions do.
Text withoutQuotes(Text value) {
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

Text cut(Text value, size_t maxLength) {
  if (value.size() > maxLength) value.resize(maxLength);
  return value;
}

template <typename Unit>
Text readUnits(std::basic_string_view<Unit> units, Encoding encoding,
               std::basic_string_view<Unit> section, std::basic_string_view<Unit> key,
               TextView defaultValue, size_t maxLength) {
  const Lookup found = lookUp(units, section, key);
  if (!found.keyFound || !found.keyHasValue) return cut(Text(defaultValue), maxLength);
  const Text value =
      decodeUnits(units.substr(found.valueBegin, found.valueEnd - found.valueBegin), encoding);
  return cut(withoutQuotes(value), maxLength);
}

template <typename Unit>
Bytes writeUnits(BytesView fileBytes, const FileLayout& layout, std::basic_string_view<Unit> units,
                 std::basic_string_view<Unit> sectionUnits, std::basic_string_view<Unit> keyUnits,
                 TextView section, TextView key, TextView value) {
  const Lookup found = lookUp(units, sectionUnits, keyUnits);
  const Text lineBreak = lineBreakOf(units);

  size_t replaceBegin = units.size();
  size_t replaceEnd = units.size();
  Text inserted;
  if (found.keyFound && found.keyHasValue) {
    replaceBegin = found.valueBegin;
    replaceEnd = found.valueEnd;
    inserted = Text(value);
  } else if (found.keyFound) {
    replaceBegin = replaceEnd = found.keyLineEnd;
    inserted = u"=" + Text(value);
  } else if (found.sectionFound) {
    replaceBegin = replaceEnd = found.appendAt;
    if (found.appendNeedsBreak) inserted = lineBreak;
    inserted += Text(key) + u"=" + Text(value) + lineBreak;
  } else {
    if (!units.empty() && !isLineBreak(units.back())) inserted = lineBreak;
    inserted +=
        u"[" + Text(section) + u"]" + lineBreak + Text(key) + u"=" + Text(value) + lineBreak;
  }

  const size_t byteBegin = layout.bodyOffset + replaceBegin * layout.unitSize;
  const size_t byteEnd = layout.bodyOffset + replaceEnd * layout.unitSize;
  Bytes out;
  const Bytes encoded = encodeText(inserted, layout.encoding);
  out.reserve(fileBytes.size() + encoded.size());
  out.append(fileBytes.substr(0, byteBegin));
  out.append(encoded);
  out.append(fileBytes.substr(byteEnd));
  return out;
}

bool hasLineBreak(TextView text) { return text.find_first_of(u"\r\n") != TextView::npos; }

}  // namespace

Text readIniValue(BytesView fileBytes, TextView section, TextView key, TextView defaultValue,
                  size_t maxLength) {
  section = trimmed(untilNul(section));
  key = trimmed(untilNul(key));
  const FileLayout layout = layoutOf(fileBytes);
  const BytesView body = fileBytes.substr(layout.bodyOffset);
  if (layout.encoding == Encoding::utf16le) {
    const Text units = utf16Units(body);
    return readUnits<char16_t>(units, layout.encoding, section, key, defaultValue, maxLength);
  }
  const Bytes sectionBytes = encodeText(section, layout.encoding);
  const Bytes keyBytes = encodeText(key, layout.encoding);
  return readUnits<char>(body, layout.encoding, sectionBytes, keyBytes, defaultValue, maxLength);
}

std::optional<Bytes> writeIniValue(BytesView fileBytes, TextView section, TextView key,
                                   TextView value) {
  section = trimmed(untilNul(section));
  key = trimmed(untilNul(key));
  value = untilNul(value);
  if (section.empty() || key.empty() || hasLineBreak(section) || hasLineBreak(key) ||
      hasLineBreak(value) || key.find(u'=') != TextView::npos || key.front() == u'[') {
    return std::nullopt;
  }
  const FileLayout layout = layoutOf(fileBytes);
  const BytesView body = fileBytes.substr(layout.bodyOffset);
  if (layout.encoding == Encoding::utf16le) {
    const Text units = utf16Units(body);
    return writeUnits<char16_t>(fileBytes, layout, units, section, key, section, key, value);
  }
  const Bytes sectionBytes = encodeText(section, layout.encoding);
  const Bytes keyBytes = encodeText(key, layout.encoding);
  return writeUnits<char>(fileBytes, layout, body, sectionBytes, keyBytes, section, key, value);
}

Text readProfileString(TextView path, TextView section, TextView key, TextView defaultValue,
                       size_t maxLength) {
  Bytes fileBytes;
  if (!platform::readWholeFile(path, fileBytes)) fileBytes.clear();
  return readIniValue(fileBytes, section, key, defaultValue, maxLength);
}

bool writeProfileString(TextView path, TextView section, TextView key, TextView value) {
  return writeProfileStrings(path, {{section, key, value}});
}

bool writeProfileStrings(TextView path, std::initializer_list<IniSetting> settings) {
  Bytes fileBytes;
  if (!platform::readWholeFile(path, fileBytes)) {
    // Writing over a file that exists but could not be read would lose its other settings.
    if (platform::fileExists(path)) return false;
    fileBytes.clear();
  }
  bool allTaken = true;
  bool changed = false;
  for (const IniSetting& setting : settings) {
    std::optional<Bytes> updated =
        writeIniValue(fileBytes, setting.section, setting.key, setting.value);
    if (!updated) {
      allTaken = false;
      continue;
    }
    fileBytes = std::move(*updated);
    changed = true;
  }
  if (!changed) return false;
  return platform::writeWholeFile(path, reinterpret_cast<const uint8_t*>(fileBytes.data()),
                                  static_cast<int64_t>(fileBytes.size())) &&
         allTaken;
}

}  // namespace loader
