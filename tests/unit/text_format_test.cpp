#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "env/loader_paths.h"

namespace loader {
namespace {

TEST(TextToInt32, ReadsLikeTheStandardWideConversion) {
  struct Case {
    const char16_t* text;
    int32_t expected;
  };
  const Case cases[] = {
      {u"", 0},           {u"abc", 0},          {u"  42", 42},
      {u"\t-7x", -7},     {u"+12 3", 12},       {u"2147483647", 2147483647},
      {u"2147483648", 2147483647},              {u"-2147483649", -2147483647 - 1},
      {u"99999999999999999999999", 2147483647}, {u"- 5", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textToInt32(c.text), c.expected) << toUtf8(c.text);
  }
}

TEST(TextBeforeAfter, SplitAtFirstOccurrence) {
  struct Case {
    const char16_t* text;
    const char16_t* before;
    const char16_t* after;
  };
  const Case cases[] = {
      {u"host:8080", u"host", u"8080"}, {u"host", u"host", u""},  {u":x", u"", u"x"},
      {u"x:", u"x", u""},               {u"", u"", u""},          {u"a:b:c", u"a", u"b:c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textBefore(c.text, u':'), c.before) << toUtf8(c.text);
    EXPECT_EQ(textAfter(c.text, u':'), c.after) << toUtf8(c.text);
  }
}

TEST(SingleBytes, RefusesUnitsAboveLatin1) {
  Bytes out;
  EXPECT_TRUE(toSingleBytes(u"caf\u00e9", out));
  EXPECT_EQ(out, "caf\xe9");
  EXPECT_FALSE(toSingleBytes(u"\u0444\u0430\u0439\u043b", out));
  EXPECT_EQ(toSingleBytesLossy(u"a\u0444b"), "a?b");
  EXPECT_EQ(fromSingleBytes("\xff\x01"), Text(u"\u00ff\u0001"));
}

TEST(Utf8, RoundTripsAndReplacesMalformedInput) {
  const Text text = u"Установка \U0001F600 ok";
  EXPECT_EQ(fromUtf8(toUtf8(text)), text);
  EXPECT_EQ(fromUtf8("a\xC3"), Text(u"a\uFFFD"));
  EXPECT_EQ(fromUtf8("\xC0\xAF"), Text(u"\uFFFD"));  // overlong encoding of '/'
  EXPECT_EQ(fromUtf8("\xED\xA0\x80"), Text(u"\uFFFD"));  // encoded surrogate
}

TEST(VisibleControls, EscapesEveryCharacterThatCouldBreakALine) {
  struct Case {
    const char16_t* text;
    const char16_t* shown;
  };
  const Case cases[] = {
      {u"\r\nFile tarvik.exe Version 9.9.9.9", u"\\r\\nFile tarvik.exe Version 9.9.9.9"},
      {u"tab\there", u"tab\\there"},
      {u"a\x01" u"b\x1F\x7F", u"a\\x01b\\x1F\\x7F"},
      // C1 controls: NEL (U+0085) ends a line for some readers; U+009F is the last of them.
      {u"x\u0085y\u009F", u"x\\x85y\\x9F"},
      {u"line\u2028para\u2029", u"line\\u2028para\\u2029"},
      // Everything printable stays as it is: Latin-1, Cyrillic, a backslash of a path.
      {u"caf\u00e9 Сбой C:\\dir", u"caf\u00e9 Сбой C:\\dir"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withVisibleControls(c.text), c.shown) << toUtf8(c.text);
  }
  EXPECT_EQ(withVisibleControls(Text(u"nul\0x", 5)), u"nul\\x00x");
  EXPECT_EQ(withoutClosingLineBreaks(u"Timed out.\r\n"), u"Timed out.");
  EXPECT_EQ(withoutClosingLineBreaks(u"error:1\nerror:2\n"), u"error:1\nerror:2");
  EXPECT_EQ(withoutClosingLineBreaks(u"\r\n"), u"");
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equalsIgnoreAsciiCase(TextView(u"ErRoR"), TextView(u"error")));
  EXPECT_FALSE(equalsIgnoreAsciiCase(TextView(u"Ф"), TextView(u"ф")));
  EXPECT_FALSE(equalsIgnoreAsciiCase(TextView(u"error"), TextView(u"errors")));
}

TEST(FormatText, FormatsTheLoaderDirectives) {
  EXPECT_EQ(formatText(u"[Update: %.2u.%.2u.%.4u %.2u:%.2u:%.2u Server: %s:%s]\r\n",
                       {1u, 2u, 2023u, 4u, 5u, 6u, u"host", u"8080"}),
            u"[Update: 01.02.2023 04:05:06 Server: host:8080]\r\n");
  EXPECT_EQ(formatText(u"File: %-14s Version: %-11s|", {u"a.dll", u"1.2.3.4"}),
            u"File: a.dll          Version: 1.2.3.4    |");
  // Padding never cuts a longer text.
  EXPECT_EQ(formatText(u"%-4s|", {u"longer"}), u"longer|");
  EXPECT_EQ(formatText(u"HTTP Result (%lu) %s", {404u, u" Not Found"}),
            u"HTTP Result (404)  Not Found");
  EXPECT_EQ(formatText(u"%d %u %%", {-5, 4294967295u}), u"-5 4294967295 %");
  // Hexadecimal: precision pads with zeros, a negative number shows its 32-bit pattern.
  EXPECT_EQ(formatText(u"%.8X|%.2X|%x|%X|%.2X", {0xABCu, 5u, 255u, -1, 0x1234u}),
            u"00000ABC|05|ff|FFFFFFFF|1234");
  // Missing arguments format as nothing.
  EXPECT_EQ(formatText(u"a%sb", {}), u"ab");
}

TEST(FormatText, CutsAtTheMaximumLength) {
  const Text longText(2000, u'x');
  const Text line = formatText(u"Error getting file %s: %s\r\n", {u"f", longText}, 1024);
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_NE(line.back(), u'\n');
}

TEST(WithExtension, ReplacesOnlyTheLastExtensionOfTheLastComponent) {
  EXPECT_EQ(withExtension(u"D:\\Client\\Setup.exe", u".ini"), u"D:\\Client\\Setup.ini");
  EXPECT_EQ(withExtension(u"/opt/client/setup", u".log"), u"/opt/client/setup.log");
  EXPECT_EQ(withExtension(u"/opt/my.client/setup", u".ini"), u"/opt/my.client/setup.ini");
  EXPECT_EQ(withExtension(u"/a/setup.tar.gz", u".ini"), u"/a/setup.tar.ini");
}

}  // namespace
}  // namespace loader
