#include "env/log_file.h"

#include <algorithm>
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

namespace {

constexpr TextView cutMark = u"...";

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The visible form of `text` (withVisibleControls) in at most `room` characters. A text that
// does not fit keeps its beginning and ends in "...", cut between characters, so neither an
// escape nor a surrogate pair is split.
Text visibleWithin(TextView text, size_t room) {
  // Escaping never shortens, so more than `room` characters are never looked at: an error
  // text of megabytes costs no more than a short one.
  Text visible = withVisibleControls(text.substr(0, room + 1));
  if (visible.size() <= room && text.size() <= room) return visible;
  if (room < cutMark.size()) return Text(cutMark.substr(0, room));
  const size_t keep = room - cutMark.size();
  Text cut;
  for (size_t i = 0; i < text.size();) {
    const size_t units = isHighSurrogate(text[i]) && i + 1 < text.size() ? 2 : 1;
    const Text piece = withVisibleControls(text.substr(i, units));
    if (cut.size() + piece.size() > keep) break;
    cut += piece;
    i += units;
  }
  return cut + Text(cutMark);
}

}  // namespace

Text logLine(TextView format, std::initializer_list<FormatArg> args) {
  // Every text argument may come from outside (a name or an error text of the server, a
  // system message): its control characters are shown, never obeyed, so one event stays one
  // line. Only the format's own line break ends the line.
  std::vector<TextView> sources;
  std::vector<Text> visibleTexts;
  for (const FormatArg& arg : args) {
    if (arg.kind() != FormatArg::Kind::text) continue;
    sources.push_back(arg.text());
    visibleTexts.push_back(visibleWithin(arg.text(), logLineLimit));
  }
  const auto withTexts = [&](const std::vector<Text>& texts) {
    std::vector<FormatArg> filled;
    filled.reserve(args.size());
    size_t next = 0;
    for (const FormatArg& arg : args) {
      filled.push_back(arg.kind() == FormatArg::Kind::text ? FormatArg(texts[next++]) : arg);
    }
    return formatText(format, filled);
  };
  Text line = withTexts(visibleTexts);
  if (line.size() <= logLineLimit) return line;

  // Too long: the texts are cut, never the format, so the line keeps its line break. What the
  // format takes with every text empty is fixed; the texts share the rest evenly, and room a
  // short text leaves goes to the longer ones.
  const size_t fixed = withTexts(std::vector<Text>(visibleTexts.size())).size();
  size_t room = fixed < logLineLimit ? logLineLimit - fixed : 0;
  std::vector<size_t> byLength(visibleTexts.size());
  for (size_t i = 0; i < byLength.size(); ++i) byLength[i] = i;
  std::stable_sort(byLength.begin(), byLength.end(), [&](size_t a, size_t b) {
    return visibleTexts[a].size() < visibleTexts[b].size();
  });
  for (size_t k = 0; k < byLength.size(); ++k) {
    const size_t index = byLength[k];
    const size_t share = room / (byLength.size() - k);
    if (visibleTexts[index].size() > share) {
      visibleTexts[index] = visibleWithin(sources[index], share);
    }
    room -= visibleTexts[index].size();
  }
  return withTexts(visibleTexts);
}

void LogFileAt::append(TextView format, std::initializer_list<FormatArg> args) {
  std::call_once(opened_, [this] {
    if (!path_.empty()) file_.open(path_);
  });
  if (!file_.isOpen()) return;
  file_.append(logLineBytes(logLine(format, args)));
}

LogFile& logFile() {
  static LogFileAt log([] {
    const Text executable = platform::executablePath();
    return executable.empty() ? Text() : withExtension(executable, u".log");
  }());
  return log;
}

}  // namespace loader
