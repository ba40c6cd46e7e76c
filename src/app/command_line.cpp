#include "app/command_line.h"

namespace loader {

namespace {

bool isSwitchEnd(char16_t ch) {
  return ch == u' ' || ch == u'\t' || ch == u'\n' || ch == u'\v' || ch == u'\f' || ch == u'\r';
}

}  // namespace

void parseCommandLine(TextView commandLine, LoaderState& state) {
  // A switch is recognised anywhere, even inside a word or a quoted argument; the client
  // gets the same text, so this only has to agree with how users have always typed it.
  size_t i = 0;
  while (i < commandLine.size()) {
    const char16_t ch = commandLine[i++];
    if (ch != u'-' && ch != u'/') continue;
    if (i == commandLine.size()) break;
    const char16_t letter = commandLine[i++];
    if (i < commandLine.size() && !isSwitchEnd(commandLine[i])) continue;
    if (letter == u'u' || letter == u'U') state.updateOnly.exchange(true);
    if (letter == u'x' || letter == u'X') state.excludeIniFiles.exchange(true);
  }
}

}  // namespace loader
