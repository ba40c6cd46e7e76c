#include "env/local_file.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "platform/file_version.h"
#include "platform/system_paths.h"

namespace loader {

namespace {

bool isNameSeparator(char16_t c) { return c == u'\\' || c == u'/' || c == u':'; }

// The separators of the loader's own paths: Windows accepts either slash; on Linux a
// backslash is an ordinary character of a file name.
TextView directorySeparators() {
  return platform::pathSeparator == u'\\' ? TextView(u"\\/") : TextView(u"/");
}

bool isDirectorySeparator(char16_t c) { return directorySeparators().find(c) != TextView::npos; }

// Length of the part that ".." never climbs above: leading separators, or a drive ("D:")
// with the separator after it.
size_t rootLength(TextView path) {
  size_t length = 0;
  while (length < path.size() && isDirectorySeparator(path[length])) ++length;
  if (length == 0 && platform::pathSeparator == u'\\' && path.size() >= 2 && path[1] == u':') {
    length = 2;
    if (path.size() > 2 && isDirectorySeparator(path[2])) length = 3;
  }
  return length;
}

// Drops "." components and lets ".." remove the component before it, joining what remains
// with the platform separator. A trailing separator stays.
Text resolveDots(TextView path) {
  const size_t root = rootLength(path);
  std::vector<TextView> kept;
  size_t start = root;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !isDirectorySeparator(path[end])) ++end;
    const TextView component = path.substr(start, end - start);
    if (component == u"..") {
      if (!kept.empty() && kept.back() != u"..") {
        kept.pop_back();
      } else if (root == 0) {
        kept.push_back(component);
      }
    } else if (!component.empty() && component != u".") {
      kept.push_back(component);
    }
    start = end + 1;
  }
  Text result(path.substr(0, root));
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) result.push_back(platform::pathSeparator);
    result.append(kept[i]);
  }
  if (path.size() > root && isDirectorySeparator(path.back()) && !kept.empty()) {
    result.push_back(platform::pathSeparator);
  }
  return result;
}

// The directory part of an executable path, with its trailing separator when it is a root.
Text directoryOf(TextView executable) {
  const size_t lastSeparator = executable.find_last_of(directorySeparators());
  if (lastSeparator == TextView::npos) return Text();
  const TextView directory = executable.substr(0, lastSeparator);
  const size_t root = rootLength(executable);
  return Text(lastSeparator < root ? executable.substr(0, root) : directory);
}

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool isCWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool isLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned daysInMonth(unsigned month, unsigned year) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

bool isValidCalendarTime(const platform::CalendarTime& t) {
  return t.year >= 100 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= daysInMonth(t.month, t.year) && t.hour <= 23 && t.minute <= 59 &&
         t.second <= 59;
}

// Reads "%Nhu": white space, then one up to `width` digits. False when no digit comes.
bool scanNumber(TextView text, size_t& at, size_t width, uint16_t& out) {
  while (at < text.size() && isCWhiteSpace(text[at])) ++at;
  unsigned value = 0;
  size_t digits = 0;
  while (digits < width && at < text.size() && isDigit(text[at])) {
    value = value * 10 + (text[at] - u'0');
    ++at;
    ++digits;
  }
  if (digits == 0) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

bool scanLiteral(TextView text, size_t& at, char16_t literal) {
  if (at >= text.size() || text[at] != literal) return false;
  ++at;
  return true;
}

}  // namespace

Text loaderPath() { return platform::executablePath(); }

Text loaderDirectory() { return directoryOf(loaderPath()); }

Text lastComponent(TextView name) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (isNameSeparator(name[i]) && name[i + 1] != u'\\' && name[i + 1] != u'/') start = i + 1;
  }
  return Text(name.substr(start));
}

Text pathBeside(TextView loaderExecutable, TextView name) {
  const Text directory = directoryOf(loaderExecutable);
  // Without the loader's own folder there is nowhere to put a file: a relative path would
  // land wherever the loader was started from.
  if (directory.empty()) return Text();
  Text joined = directory;
  if (!isDirectorySeparator(joined.back())) joined.push_back(platform::pathSeparator);
  const Text resolvedDirectory = resolveDots(joined);
  joined += lastComponent(name);
  Text resolved = resolveDots(joined);
  // A path the system could not open names no file. Never the directory instead: whoever
  // creates a file beside its target would then create it in the directory's parent.
  if (resolved.size() + 1 > pathLimit) return Text();
  // Nor does any name that is not one plain file name once the separator rule has run: ".."
  // would climb out of the directory, and what keeps a separator ("sub/", or on Linux, where
  // a backslash is part of a name, "../\\") would reach above or below it.
  const TextView rest =
      TextView(resolved).substr(std::min(resolved.size(), resolvedDirectory.size()));
  if (resolved.compare(0, resolvedDirectory.size(), resolvedDirectory) != 0 || rest.empty() ||
      rest.find_first_of(directorySeparators()) != TextView::npos) {
    return Text();
  }
  return resolved;
}

Text pathBesideLoader(TextView name) { return pathBeside(loaderPath(), name); }

uint32_t fileVersion(TextView path) {
  const auto version = platform::fileVersionInfo(path);
  if (!version) return 0;
  return compositeVersion(version->major, version->minor, version->build, version->revision);
}

uint32_t loaderVersion() {
  if (const uint32_t fromImage = fileVersion(loaderPath()); fromImage != 0) return fromImage;
  // "major.minor.build.revision", the build setting the Windows version resource is made of.
  uint16_t parts[4] = {};
  size_t part = 0;
  for (const char c : std::string_view(LOADER_FILE_VERSION_TEXT)) {
    if (c == '.') {
      if (++part == 4) return 0;
    } else if (c >= '0' && c <= '9') {
      parts[part] = static_cast<uint16_t>(parts[part] * 10 + (c - '0'));
    } else {
      return 0;
    }
  }
  return compositeVersion(parts[0], parts[1], parts[2], parts[3]);
}

Text versionText(TextView numberText) {
  const auto number = static_cast<uint32_t>(textToInt32(numberText));
  return formatText(u"%u.%u.%u.%u", {number / 1000000, number % 1000000 / 10000,
                                      number % 10000 / 100, number % 100});
}

std::optional<platform::CalendarTime> parseServerTime(TextView timeText) {
  platform::CalendarTime t;
  size_t at = 0;
  // Each step needs the one before; the first mismatch leaves the later fields zero.
  [&] {
    if (!scanNumber(timeText, at, 2, t.day) || !scanLiteral(timeText, at, u'.')) return;
    if (!scanNumber(timeText, at, 2, t.month) || !scanLiteral(timeText, at, u'.')) return;
    if (!scanNumber(timeText, at, 4, t.year)) return;
    // The blank of the pattern matches any run of white space, also none; the number after
    // it skips white space by itself.
    if (!scanNumber(timeText, at, 2, t.hour) || !scanLiteral(timeText, at, u':')) return;
    if (!scanNumber(timeText, at, 2, t.minute) || !scanLiteral(timeText, at, u':')) return;
    scanNumber(timeText, at, 2, t.second);
  }();
  if (!isValidCalendarTime(t)) return std::nullopt;
  return t;
}

int64_t calendarSeconds(const platform::CalendarTime& time) {
  // Days from civil date (proleptic Gregorian calendar).
  const int64_t year = int64_t{time.year} - (time.month <= 2 ? 1 : 0);
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t monthFromMarch = (int64_t{time.month} + 9) % 12;
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + time.day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const int64_t days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 + time.second;
}

bool LocalFile::open(TextView path) {
  result_ = file_.open(path);
  return result_ == 0;
}

bool LocalFile::isOlderThan(TextView timeText) const {
  if (!file_.isOpen()) return false;
  const auto fileTime = file_.lastWriteLocalTime();
  if (!fileTime) return false;
  const auto serverTime = parseServerTime(timeText);
  if (!serverTime) return false;
  return calendarSeconds(*serverTime) > calendarSeconds(*fileTime);
}

void LocalFile::close() { file_.close(); }

bool LocalFile::isOpen() const { return file_.isOpen(); }

bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length) {
  return platform::writeWholeFile(path, bytes, length);
}

}  // namespace loader
