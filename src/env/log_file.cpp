#include "env/log_file.h"

#include <utility>

#include "env/loader_paths.h"
#include "platform/codepage.h"
#include "platform/system_paths.h"

namespace loader {

Bytes logLineBytes(TextView line) {
  Bytes bytes;
  if (toSingleBytes(line, bytes)) return bytes;
  // A line the single-byte form cannot hold (a Russian reason or system message) goes out in
  // the ANSI code page as a whole, so that whoever opens the log on that machine can read it.
  bytes = platform::toAnsi(line);
  // Should even that fail, the line still goes out whole, with its line break.
  return bytes.empty() ? toSingleBytesLossy(line) : bytes;
}

LogFileAt::LogFileAt(Text path) : path_(std::move(path)) {}

void LogFileAt::append(TextView format, std::initializer_list<FormatArg> args) {
  std::call_once(opened_, [this] {
    if (!path_.empty()) file_.open(path_);
  });
  if (!file_.isOpen()) return;
  file_.append(logLineBytes(formatText(format, args, logLineLimit)));
}

LogFile& logFile() {
  static LogFileAt log([] {
    const Text executable = platform::executablePath();
    return executable.empty() ? Text() : withExtension(executable, u".log");
  }());
  return log;
}

}  // namespace loader
