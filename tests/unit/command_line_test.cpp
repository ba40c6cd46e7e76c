/*
 * Runs parseCommandLine over a table of command lines and checks the two flags it sets in a
 * LoaderState. The rows pin the rule: a dash or slash, then u or x in either case, then white
 * space or the end. Text before the dash does not matter, so x-u counts, but a second dash or
 * slash in between spoils the switch, as in --u.
 */
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace loader {
namespace {

TEST(ParseCommandLine, RecognisesSwitchesAsTheClientHasAlwaysSeenThem) {
  struct Case {
    const char16_t* commandLine;
    bool updateOnly;
    bool excludeIniFiles;
  };
  const Case cases[] = {
      {u"", false, false},
      {u"-u", true, false},
      {u"-U", true, false},
      {u"/u", true, false},
      {u"/U", true, false},
      {u"-x", false, true},
      {u"-X", false, true},
      {u"/x", false, true},
      {u"/X", false, true},
      {u"-u -x", true, true},
      {u"/X\t/u", true, true},
      {u"-x\r\n", false, true},
      {u"-u\v-x\f", true, true},
      {u"-ux", false, false},
      {u"-u1", false, false},
      {u"--u", false, false},
      {u"-u\u00e9", false, false},
      {u"x-u", true, false},
      {u"a-u b", true, false},
      {u"\"C:\\dir -u x\" -q", true, false},
      {u"\"-u\"", false, false},
      {u"file -u", true, false},
      {u"-", false, false},
      {u"/", false, false},
      {u"-x -", false, true},
      {u"-/u", false, false},
      {u"-a -b", false, false},
      {u"//x", false, false},
  };
  for (const auto& c : cases) {
    // A fresh state per row keeps a flag set by one row out of the next.
    LoaderState state(u"unused.ini");
    parseCommandLine(c.commandLine, state);
    EXPECT_EQ(state.updateOnly.load(), c.updateOnly) << toUtf8(c.commandLine);
    EXPECT_EQ(state.excludeIniFiles.load(), c.excludeIniFiles) << toUtf8(c.commandLine);
  }
}

}  // namespace
}  // namespace loader
