#pragma once
// The run's log beside the executable: single-byte text lines, only ever appended.
#include <initializer_list>

#include "env/format.h"
#include "env/text.h"

namespace loader {

class LogFile {
 public:
  // Appends one formatted line (cut at 1024 characters) with one write at the end of the file.
  virtual void append(TextView format, std::initializer_list<FormatArg> args) = 0;

 protected:
  ~LogFile() = default;
};

// The process's log, opened on first use at the executable's path with ".log".
LogFile& logFile();

}  // namespace loader
