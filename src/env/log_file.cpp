#include "env/log_file.h"

#include <utility>
#include <vector>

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
  // Every text argument may come from outside (a name or an error text of the server, a
  // system message): its control characters are shown, never obeyed, so one event stays one
  // line. Only the format's own line break ends the line.
  std::vector<Text> visibleTexts;
  visibleTexts.reserve(args.size());
  std::vector<FormatArg> visibleArgs;
  visibleArgs.reserve(args.size());
  for (const FormatArg& arg : args) {
    if (arg.kind() == FormatArg::Kind::text) {
      visibleArgs.emplace_back(visibleTexts.emplace_back(withVisibleControls(arg.text())));
    } else {
      visibleArgs.push_back(arg);
    }
  }
  file_.append(logLineBytes(formatText(format, visibleArgs, logLineLimit)));
}

LogFile& logFile() {
  static LogFileAt log([] {
    const Text executable = platform::executablePath();
    return executable.empty() ? Text() : withExtension(executable, u".log");
  }());
  return log;
}

}  // namespace loader
