#pragma once
// The file operations the logic needs, one system thing each.
#include <cstdint>
#include <optional>

#include "env/text.h"

namespace loader::platform {

// Calendar fields of a moment in local time, one-second resolution.
struct CalendarTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;

  friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

// The system's error code of the calling thread's last failed file operation (errno on
// Linux, GetLastError() on Windows). Kept intact by the cleanup that follows a failure.
int32_t lastFileError();

// True when `code` means that another process holds the file (Windows:
// ERROR_SHARING_VIOLATION; Linux: ETXTBSY, which the Linux build reports both for a file
// another process holds under an advisory lock and for an executable being run).
bool isSharingViolation(int32_t code);

// The system's message text for a file error code.
Text fileErrorMessage(int32_t code);

// Reads a whole regular file. False when it cannot be opened or read.
bool readWholeFile(TextView path, Bytes& out);

// Creates or replaces the file at `path` with exactly `length` bytes, never leaving a
// half-written file behind: the previous content stays on every failure. A `length` below 1
// fails without touching anything. A target held by another process fails with a code for
// which isSharingViolation() is true (see lastFileError()).
//
// The content goes first into a temporary file beside the target, which then replaces it.
// Its name: Linux ".<target name>.tarvik-tmp-<6 letters or digits>", Windows
// "~tarvik-<process>-<thread>-<n>.tmp". On Linux a replaced file keeps its permission bits
// and a new one whose content starts with "MZ" or "#!" is made executable.
bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length);

// Removes the temporary files that writeWholeFile() left in `directory` when its process was
// killed mid-write. Files that a running writer still holds are left alone.
void removeStaleTemporaryFiles(TextView directory);

// True when something exists at `path` (a file or a directory).
bool fileExists(TextView path);
bool removeFile(TextView path);

// An existing file opened for reading; others may read it too, but while it is open no
// writer gets it (Linux: a shared advisory lock, which writeWholeFile() and the log respect).
class SharedReadFile {
 public:
  SharedReadFile() = default;
  ~SharedReadFile();
  SharedReadFile(SharedReadFile&& other) noexcept;
  SharedReadFile& operator=(SharedReadFile&& other) noexcept;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;

  // 0 on success, otherwise the system error code. A missing file, a directory and a file
  // another process holds for writing all fail.
  int32_t open(TextView path);
  void close();
  bool isOpen() const;

  // The last-write time in local time, to the second, converted with the UTC offset in force
  // now (so a file written in summer and read in winter gets today's offset).
  std::optional<CalendarTime> lastWriteLocalTime() const;

 private:
  intptr_t handle_ = -1;
};

// A file that only this process appends to: created when missing, its content kept. While one
// holder has it open, no other can open it (Linux: an exclusive advisory lock).
class AppendOnlyFile {
 public:
  AppendOnlyFile() = default;
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // False when the file cannot be opened or another holder has it.
  bool open(TextView path);
  bool isOpen() const;
  // Writes `bytes` at the end of the file in one system call, so lines written by several
  // threads at once never mix.
  bool append(BytesView bytes);

 private:
  intptr_t handle_ = -1;
};

}  // namespace loader::platform
