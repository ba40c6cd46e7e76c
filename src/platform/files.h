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
};

// The system's error code of the calling thread's last failed file operation (errno on
// Linux, GetLastError() on Windows). Kept intact by the cleanup that follows a failure.
int32_t lastFileError();

// True when `code` means that another process holds the file (Windows:
// ERROR_SHARING_VIOLATION; Linux: the file is locked by another process or is an
// executable being run).
bool isSharingViolation(int32_t code);

// The system's message text for a file error code.
Text fileErrorMessage(int32_t code);

// Reads a whole regular file. False when it cannot be opened or read.
bool readWholeFile(TextView path, Bytes& out);

// Creates or replaces the file at `path` with exactly `length` bytes, never leaving a
// half-written file behind: the previous content stays on every failure. A `length` below 1
// fails without touching anything. A target held by another process fails with a code for
// which isSharingViolation() is true (see lastFileError()).
bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length);

bool fileExists(TextView path);
bool removeFile(TextView path);

}  // namespace loader::platform
