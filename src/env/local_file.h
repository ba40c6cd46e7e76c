#pragma once
// What the loader learns about, and does to, the client files beside it.
#include <cstdint>
#include <memory>

#include "env/text.h"

namespace loader {

// Full path of the running loader executable.
Text loaderPath();

// The directory of `loaderExecutable` joined with the last component of `name`, "." and ".."
// resolved; the directory alone when the result would exceed the path limit.
Text pathBeside(TextView loaderExecutable, TextView name);
// pathBeside(loaderPath(), name).
Text pathBesideLoader(TextView name);

// Composite version number of a file's fixed version information, 0 without one.
uint32_t fileVersion(TextView path);
// Composite number of four version parts (32-bit, wrapping).
uint32_t compositeVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);
// "%u.%u.%u.%u" of a decimal number text (the "Version" attribute).
Text versionText(TextView numberText);

// An existing local file opened for reading facts (others may read it too).
class LocalFile {
 public:
  LocalFile();
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens; returns true on success. result() holds 0 or the system error.
  bool open(TextView path);
  // True when the server time stamp `timeText` ("dd.mm.yyyy hh:mm:ss", local time) is strictly
  // later, to the second, than the file's last change.
  bool isOlderThan(TextView timeText) const;
  void close();
  bool isOpen() const;
  int32_t result() const { return result_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  int32_t result_ = 0;
};

// Creates or replaces the file at `path` with exactly these bytes; see platform::writeWholeFile.
bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length);

}  // namespace loader
