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
  // Appends one formatted line (cut at 1024 characters) with one write at the end of the file.
  // The control characters of text arguments are written as visible escapes
  // (withVisibleControls), so only the format's own line break ends the line.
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

// The bytes of one log line: one per character when every character is at most U+00FF,
// otherwise the whole line in the ANSI code page (UTF-8 on Linux, 1251 on a Russian Windows).
Bytes logLineBytes(TextView line);

// Characters a log line holds at most; the rest of a longer line is dropped.
inline constexpr size_t logLineLimit = 1024;

// The process's log, opened on first use at the executable's path with ".log".
LogFile& logFile();

}  // namespace loader
