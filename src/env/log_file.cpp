#include "env/log_file.h"

#include <utility>

#include "env/loader_paths.h"
#include "platform/system_paths.h"

namespace loader {

LogFileAt::LogFileAt(Text path) : path_(std::move(path)) {}

void LogFileAt::append(TextView format, std::initializer_list<FormatArg> args) {
  std::call_once(opened_, [this] {
    if (!path_.empty()) file_.open(path_);
  });
  if (!file_.isOpen()) return;
  // A character the single-byte log cannot hold (a Russian system message, say) becomes '?'
  // so that the line still goes out whole, with its line break.
  file_.append(toSingleBytesLossy(formatText(format, args, logLineLimit)));
}

LogFile& logFile() {
  static LogFileAt log([] {
    const Text executable = platform::executablePath();
    return executable.empty() ? Text() : withExtension(executable, u".log");
  }());
  return log;
}

}  // namespace loader
