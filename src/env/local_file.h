#pragma once
// What the loader learns about, and does to, the client files beside it.
#include <cstdint>
#include <optional>

#include "base/pe_version.h"
#include "base/text.h"
#include "platform/files.h"

namespace loader {

// Paths are limited to this many characters, the terminating zero included.
inline constexpr size_t pathLimit = 260;

// Full path of the running loader executable.
Text loaderPath();
// The directory of the running loader executable.
Text loaderDirectory();

// The last component of a name as the server sends it: the text after the last backslash,
// slash or colon that is followed by a character other than a backslash or slash; the whole
// name when there is none. ..\x.dll, sub/x.dll and C:x.dll all give x.dll.
Text lastComponent(TextView name);

// The directory of `loaderExecutable` joined with the last component of `name`, "." and ".."
// resolved. Empty (a path that opens nothing and that no file can be created at) when the
// result would exceed the path limit, when the component is no plain file name, or when
// `loaderExecutable` has no directory.
Text pathBeside(TextView loaderExecutable, TextView name);
// pathBeside(loaderPath(), name).
Text pathBesideLoader(TextView name);

// Composite version number of a file's fixed version information, 0 without one (or without
// the file).
uint32_t fileVersion(TextView path);
// The loader's own composite version: that of its image, or, for an image that carries no
// version information (the Linux program), the version it was built as.
uint32_t loaderVersion();
// "%u.%u.%u.%u" of a decimal number text (the "Version" attribute): 5021403 gives 5.2.14.3.
Text versionText(TextView numberText);

// A server time stamp "dd.mm.yyyy hh:mm:ss" read field by field with the rules of
// "%2hu.%2hu.%4hu %2hu:%2hu:%2hu": one up to that many digits per field, white space skipped
// before each number, dots and colons matched exactly, the blank matching any run of white
// space or none. Reading stops at the first mismatch and the later fields stay zero. Empty
// when the fields do not form a valid date and time (year 100-9999).
std::optional<platform::CalendarTime> parseServerTime(TextView timeText);
// Seconds since 1 January 1970 of calendar fields taken as they are (no time zone).
int64_t calendarSeconds(const platform::CalendarTime& time);

// An existing local file opened for reading facts (others may read it too).
class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens; returns true on success. result() holds 0 or the system error. A file that is
  // missing, a directory or held for writing by another process does not open.
  bool open(TextView path);
  // True when the server time stamp `timeText` ("dd.mm.yyyy hh:mm:ss", local time) is strictly
  // later, to the second, than the file's last change. A text that is no valid date is never
  // later.
  bool isOlderThan(TextView timeText) const;
  void close();
  bool isOpen() const;
  int32_t result() const { return result_; }

 private:
  platform::SharedReadFile file_;
  int32_t result_ = 0;
};

// Creates or replaces the file at `path` with exactly these bytes; see platform::writeWholeFile.
bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length);

}  // namespace loader
