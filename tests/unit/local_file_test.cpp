#include "env/local_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system_paths.h"

namespace loader {
namespace {

using platform::CalendarTime;

// Paths in the platform's own form: "/" becomes the platform separator.
Text native(std::u16string_view path) {
  Text result(path);
  for (auto& c : result) {
    if (c == u'/') c = platform::pathSeparator;
  }
  return result;
}

TEST(LastComponent, TakesTheTextAfterTheLastSeparatorFollowedByAName) {
  struct Case {
    const char16_t* name;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"x.dll", u"x.dll"},           {u"..\\..\\x.dll", u"x.dll"},  {u"dir/x.dll", u"x.dll"},
      {u"C:x.dll", u"x.dll"},         {u"C:\\a\\x.dll", u"x.dll"},   {u"a\\\\x.dll", u"x.dll"},
      {u"a/", u"a/"},                 {u"a/b\\", u"b\\"},            {u"x.dll:s", u"s"},
      {u"", u""},                     {u"/", u"/"},                  {u"..", u".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastComponent(c.name), c.expected) << toUtf8(c.name);
  }
}

TEST(PathBeside, LandsEveryNameInTheLoaderDirectory) {
  const Text directory = native(u"/opt/tarvik");
  const Text loader = directory + native(u"/setup.exe");
  struct Case {
    const char16_t* name;
    Text expected;
  };
  const Case cases[] = {
      {u"x.dll", native(u"/opt/tarvik/x.dll")},
      {u"..\\..\\x.dll", native(u"/opt/tarvik/x.dll")},
      {u"dir/x.dll", native(u"/opt/tarvik/x.dll")},
      {u"C:x.dll", native(u"/opt/tarvik/x.dll")},
      // What is no plain file name gives no path at all: nothing may climb out of the
      // directory or reach into another one, and the directory itself is no file's path.
      {u"a/", Text()},
      {u".", Text()},
      {u"..", Text()},
      {u"sub/..", Text()},
      {u"", Text()},
      // On Linux a backslash is part of a name, so these kept a "/" before it.
      {u"../\\", Text()},
      {u"sub/../\\", Text()},
      {u"j/\\", Text()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathBeside(loader, c.name), c.expected) << toUtf8(c.name);
  }
  EXPECT_EQ(pathBeside(native(u"/opt/./tarvik/bin/../setup"), u"x.dll"),
            native(u"/opt/tarvik/x.dll"));
}

TEST(PathBeside, GivesNoPathBeyondThePathLimitOrWithoutADirectory) {
  const Text directory = native(u"/opt/tarvik");
  const Text loader = directory + native(u"/setup.exe");
  // directory + separator + name + the terminating zero: 260 fits, 261 does not.
  const size_t longestName = pathLimit - 1 - directory.size() - 1;
  const Text fits(longestName, u'n');
  const Text tooLong(longestName + 1, u'n');
  EXPECT_EQ(pathBeside(loader, fits), directory + platform::pathSeparator + fits);
  EXPECT_EQ(pathBeside(loader, tooLong), Text());
  EXPECT_EQ(pathBeside(loader, u"sub\\" + Text(400, u'n')), Text());
  // A loader whose own path is unknown has no folder to put anything in.
  EXPECT_EQ(pathBeside(Text(), u"x.dll"), Text());
  EXPECT_EQ(pathBeside(u"setup.exe", u"x.dll"), Text());
}

TEST(VersionText, WritesTheNumberBackAsFourParts) {
  struct Case {
    const char16_t* number;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"5021403", u"5.2.14.3"},         {u"1054506", u"1.5.45.6"},
      {u"7", u"0.0.0.7"},                {u"", u"0.0.0.0"},
      {u"abc", u"0.0.0.0"},              {u" 42x", u"0.0.0.42"},
      {u"-1", u"4294.96.72.95"},         {u"99999999999", u"2147.48.36.47"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionText(c.number), c.expected) << toUtf8(c.number);
  }
}

// On Windows the test program carries the version resource made of the build setting; on
// Linux it has none, like the loader, and the setting stands in. Either way the request
// carries the version the loader was built as.
TEST(LoaderVersion, IsTheVersionTheLoaderWasBuiltAs) {
  EXPECT_EQ(toUtf8(versionText(fromUtf8(std::to_string(loaderVersion())))),
            LOADER_FILE_VERSION_TEXT);
}

TEST(ServerTime, ReadsTheFieldsByTheScanPattern) {
  struct Case {
    const char16_t* text;
    std::optional<CalendarTime> expected;
  };
  const Case cases[] = {
      {u"01.02.2020 10:11:12", CalendarTime{2020, 2, 1, 10, 11, 12}},
      {u"01.02.2020", CalendarTime{2020, 2, 1, 0, 0, 0}},
      {u"01.02.2020 10", CalendarTime{2020, 2, 1, 10, 0, 0}},
      {u"1.2.2020 3:4:5", CalendarTime{2020, 2, 1, 3, 4, 5}},
      {u"  1. 2. 2020\t\t3: 4: 5", CalendarTime{2020, 2, 1, 3, 4, 5}},
      {u"01.02.202010:11:12", CalendarTime{2020, 2, 1, 10, 11, 12}},
      // The year takes at most four digits; the fifth starts the hour.
      {u"01.02.20201", CalendarTime{2020, 2, 1, 1, 0, 0}},
      {u"31.12.9999 23:59:59", CalendarTime{9999, 12, 31, 23, 59, 59}},
      {u"29.02.2020", CalendarTime{2020, 2, 29, 0, 0, 0}},
      {u"29.02.2000", CalendarTime{2000, 2, 29, 0, 0, 0}},
      {u"01.02.2020 10:11:12 trailing", CalendarTime{2020, 2, 1, 10, 11, 12}},
      {u"", std::nullopt},
      {u"garbage", std::nullopt},
      {u"01-02-2020", std::nullopt},
      {u"01 .02.2020", std::nullopt},
      {u"001.02.2020", std::nullopt},
      {u"00.01.2020", std::nullopt},
      {u"01.13.2020", std::nullopt},
      {u"31.04.2020", std::nullopt},
      {u"29.02.2021", std::nullopt},
      {u"29.02.1900", std::nullopt},
      {u"01.02.20", std::nullopt},
      {u"01.02.2020 24:00:00", std::nullopt},
      {u"01.02.2020 23:60:00", std::nullopt},
      {u"01.02.2020 23:59:60", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseServerTime(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << toUtf8(c.text);
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected) << toUtf8(c.text);
    }
  }
}

TEST(ServerTime, CountsSecondsOnTheCivilCalendar) {
  struct Case {
    CalendarTime time;
    int64_t seconds;
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 0},
      {{2000, 3, 1, 0, 0, 0}, 951868800},
      {{2020, 2, 1, 10, 11, 12}, 1580551872},
      {{1601, 1, 1, 0, 0, 0}, -11644473600},
      {{9999, 12, 31, 23, 59, 59}, 253402300799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendarSeconds(c.time), c.seconds) << c.time.year << "-" << c.time.month;
  }
}

}  // namespace
}  // namespace loader
