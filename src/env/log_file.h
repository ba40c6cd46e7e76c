#pragma once
// The run's log beside the executable: single-byte text lines, only ever appended.
#include <initializer_list>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"

namespace loader {

class LogFile {
 public:
  // Appends one line (logLine) with one write at the end of the file.
  virtual void append(TextView format, std::initializer_list<FormatArg> args) = 0;

 protected:
  ~LogFile() = default;
};

// The log at a given path. The file is opened (created when missing) with the first line, so
// a run that logs nothing leaves no file behind; when it cannot be opened, or another loader
// holds it, every line is dropped silently. Lines from several threads never mix.
class LogFileAt final : public LogFile {
 public:
  // An empty path logs nothing.
  explicit LogFileAt(Text path);
  ~LogFileAt() = default;
  LogFileAt(const LogFileAt&) = delete;
  LogFileAt& operator=(const LogFileAt&) = delete;

  void append(TextView format, std::initializer_list<FormatArg> args) override;

 private:
  Text path_;
  std::once_flag opened_;
  platform::AppendOnlyFile file_;
};

// One event's line: `format` filled with `args`, the control characters of text arguments
// written as visible escapes (withVisibleControls). A line that would pass logLineLimit
// characters has its texts cut (each ending in "...") and never the format, so it always ends
// with the format's own line break and the next event starts a line of its own.
Text logLine(TextView format, std::initializer_list<FormatArg> args);

// The bytes of one log line: one per character when every character is at most U+00FF,
// otherwise the whole line in the ANSI code page (UTF-8 on Linux, 1251 on a Russian Windows).
Bytes logLineBytes(TextView line);

// Characters a log line holds at most, unless its format alone is longer.
inline constexpr size_t logLineLimit = 1024;

// The process's log, opened on first use at the executable's path with ".log".
LogFile& logFile();

}  // namespace loader
