/*
 * Checks reading and writing single values in INI files, first on bytes in memory and then on real
 * files in a temporary folder. The in-memory tests run tables of cases through readIniValue and
 * writeIniValue, where a write takes the old bytes and returns the new ones, or nothing when the
 * input is refused. A randomized test joins the two by reading back what was just written. The
 * last tests go through the profile functions and compare the file's exact bytes, so the order of
 * sections and the line breaks count as well.
 */
#include "env/ini_file.h"

#include <gtest/gtest.h>

#include <random>

#include "../support/temporary_folder.h"

namespace loader {
namespace {

// A UTF-16LE file's bytes, byte order mark first.
Bytes utf16File(TextView text) {
  Bytes out = "\xFF\xFE";
  for (char16_t unit : text) {
    // Low byte first: U+043F becomes 3F 04.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// Keeps zero bytes inside a literal, where building from the pointer alone would stop at the
// first. "[s]\nk=ab\0cd" is 11 bytes long.
Bytes bytesOf(const char* literal, size_t length) { return Bytes(literal, length); }

// Each row holds one parsing rule. Blanks around names and values do not count, neither in the
// file nor in the names asked for, and one matching pair of quotes is taken off the value. The
// first match decides even when it is of no use: a key line without an equals sign gives the
// default although "k=1" follows, and a second section of the same name is not searched.
TEST(ReadIniValue, FindsValuesLikeTheProfileFunctions) {
  struct Case {
    const char* label;
    Bytes file;
    const char16_t* section;
    const char16_t* key;
    size_t maxLength;
    Text expected;
  };
  // No row stores this text as a value, so a default cannot be mistaken for an empty value that
  // was found. Cut to one character it becomes "<".
  const Text deflt = u"<default>";
  const Case cases[] = {
      {"plain", "[server]\r\naddress=h.example\r\n", u"server", u"address", 255, u"h.example"},
      {"names in any case", "[SERVER]\nAddress=h\n", u"Server", u"ADDRESS", 255, u"h"},
      {"blanks trimmed", "  [ server ]\t\n\t port \t=\t 8081 \t\n", u" server", u"port ", 255,
       u"8081"},
      {"no trailing line break", "[s]\nk=v", u"s", u"k", 255, u"v"},
      {"lone CR line ends", "[s]\rk=1\rj=2", u"s", u"j", 255, u"2"},
      {"equals sign in the value", "[s]\nk=a=b", u"s", u"k", 255, u"a=b"},
      {"empty value", "[proxy]\nenabled=\n", u"proxy", u"enabled", 1, u""},
      {"cut to one character", "[proxy]\nenabled=00\n", u"proxy", u"enabled", 1, u"0"},
      {"cut to 255", "[s]\nk=" + Bytes(300, 'a'), u"s", u"k", 255, Text(255, u'a')},
      {"whole value", "[s]\nk=" + Bytes(3000, 'a'), u"s", u"k", iniWholeValue, Text(3000, u'a')},
      {"double quotes dropped", "[s]\nk=\" a b \"", u"s", u"k", 255, u" a b "},
      {"single quotes dropped", "[s]\nk='x'", u"s", u"k", 255, u"x"},
      {"unpaired quotes kept", "[s]\nk=\"x'", u"s", u"k", 255, u"\"x'"},
      {"lone quote kept", "[s]\nk=\"", u"s", u"k", 255, u"\""},
      {"first key of two", "[s]\nk=1\nk=2\n", u"s", u"k", 255, u"1"},
      {"first section of two", "[s]\nk=1\n[s]\nk=2\n", u"s", u"k", 255, u"1"},
      {"text after the bracket", "[s] ; note\nk=1", u"s", u"k", 255, u"1"},
      {"comment line", "[s]\n;k=0\nk=1", u"s", u"k", 255, u"1"},
      {"value ends at NUL", bytesOf("[s]\nk=ab\0cd", 11), u"s", u"k", 255, u"ab"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[s]\r\nk=\xD0\xBF\r\n", u"s", u"k", 255, u"\u043f"},
      {"UTF-16LE", utf16File(u"[s]\r\nk=\u043f\u0430\r\n"), u"s", u"k", 255, u"\u043f\u0430"},
      {"UTF-16LE odd length", utf16File(u"[s]\nk=v") + "\x41", u"s", u"k", 255, u"v"},
      // Defaults, cut like values.
      {"empty file", "", u"s", u"k", 255, deflt},
      {"default cut", "", u"s", u"k", 1, u"<"},
      {"missing section", "[other]\nk=1\n", u"s", u"k", 255, deflt},
      {"missing key", "[s]\nj=1\n", u"s", u"k", 255, deflt},
      {"key without equals sign", "[s]\nk\nk=1\n", u"s", u"k", 255, deflt},
      {"key before any section", "k=1\n[s]\n", u"s", u"k", 255, deflt},
      {"key in the next section", "[s]\n[t]\nk=1\n", u"s", u"k", 255, deflt},
      {"key only in a later section of the same name", "[s]\nj=1\n[s]\nk=2\n", u"s", u"k", 255,
       deflt},
      {"unclosed bracket is a key line", "[s\nk=1", u"s", u"k", 255, deflt},
  };
  // The length limit counts characters of the result and applies to defaults as well: "00" read
  // with a limit of 1 gives "0".
  for (const auto& c : cases) {
    EXPECT_EQ(readIniValue(c.file, c.section, c.key, deflt, c.maxLength), c.expected) << c.label;
  }
}

// Compares whole files, so a change outside the intended line fails a row as surely as a wrong
// value does.
TEST(WriteIniValue, ChangesOnlyTheLineItMust) {
  struct Case {
    const char* label;
    Bytes before;
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
    Bytes after;
  };
  // In place, only the value is exchanged: "address = old ; x" becomes "address = new", because
  // the text after the semicolon belongs to the value, while the blanks around the equals sign
  // stay. Blanks at the end of the line stay too. A new key goes after the last line of its
  // section that is not blank. New lines take the line break the file already uses, and CRLF where
  // it has none, as with "[proxy]" alone.
  const Case cases[] = {
      {"new file", "", u"server", u"address", u"h", "[server]\r\naddress=h\r\n"},
      {"in place, the rest of the file kept",
       "; top\r\n[server]\r\naddress = old ; x\r\nport=1\r\n", u"server", u"address", u"new",
       "; top\r\n[server]\r\naddress = new\r\nport=1\r\n"},
      {"names matched in any case, spelling kept", "[Server]\nADDRESS=a\n", u"server", u"address",
       u"b", "[Server]\nADDRESS=b\n"},
      {"empty value replaced", "[s]\nk=\n", u"s", u"k", u"v", "[s]\nk=v\n"},
      {"value emptied", "[s]\nk=1\n", u"s", u"k", u"", "[s]\nk=\n"},
      {"quoted value replaced whole", "[s]\nk=\"a\"  \n", u"s", u"k", u"b", "[s]\nk=b  \n"},
      {"key without equals sign", "[proxy]\n  enabled \n", u"proxy", u"enabled", u"0",
       "[proxy]\n  enabled=0 \n"},
      {"key added before blank lines and the next section",
       "[server]\r\naddress=a\r\n\r\n[proxy]\r\nenabled=1\r\n", u"server", u"port", u"8080",
       "[server]\r\naddress=a\r\nport=8080\r\n\r\n[proxy]\r\nenabled=1\r\n"},
      {"key added to the first of two sections", "[s]\nk=1\n[s]\n", u"s", u"j", u"5",
       "[s]\nk=1\nj=5\n[s]\n"},
      {"key added after a last line without break", "[proxy]", u"proxy", u"server", u"p:3128",
       "[proxy]\r\nserver=p:3128\r\n"},
      {"section added, LF kept", "[server]\nport=1\n", u"proxy", u"enabled", u"1",
       "[server]\nport=1\n[proxy]\nenabled=1\n"},
      {"section added after a last line without break", "[server]\nport=1", u"proxy", u"enabled",
       u"1", "[server]\nport=1\n[proxy]\nenabled=1\n"},
      {"lone CR kept", "[s]\rk=1\r", u"s", u"j", u"2", "[s]\rk=1\rj=2\r"},
      {"blank lines only", "\r\n\r\n", u"s", u"k", u"v", "\r\n\r\n[s]\r\nk=v\r\n"},
      {"names written trimmed", "", u" s ", u" k ", u"v", "[s]\r\nk=v\r\n"},
      {"odd bytes elsewhere untouched", "\x80\xFF junk\n[s]\nk=1\n", u"s", u"k", u"2",
       "\x80\xFF junk\n[s]\nk=2\n"},
#if !defined(_WIN32)  // the ANSI code page is UTF-8 on Linux only
      {"non-ASCII value in a file without mark", "[s]\n", u"s", u"k", u"\u043f",
       "[s]\nk=\xD0\xBF\n"},
#endif
      {"UTF-8 mark kept", "\xEF\xBB\xBF[s]\r\n", u"s", u"k", u"\u043f",
       "\xEF\xBB\xBF[s]\r\nk=\xD0\xBF\r\n"},
      {"UTF-16LE in place", utf16File(u"[s]\r\nk=1\r\n"), u"s", u"k", u"\u043f",
       utf16File(u"[s]\r\nk=\u043f\r\n")},
      {"UTF-16LE section added", utf16File(u"[s]\nk=1"), u"t", u"j", u"2",
       utf16File(u"[s]\nk=1\n[t]\nj=2\n")},
      {"UTF-16LE odd byte stays last", utf16File(u"[s]\r\n") + "\x41", u"s", u"k", u"v",
       utf16File(u"[s]\r\nk=v\r\n") + "\x41"},
  };
  for (const auto& c : cases) {
    const std::optional<Bytes> after = writeIniValue(c.before, c.section, c.key, c.value);
    // Stops here on a refusal, since the next line reads the optional's content.
    ASSERT_TRUE(after) << c.label;
    EXPECT_EQ(*after, c.after) << c.label;
  }
}

// Each of these would change the structure of the file or be found under another name. Written
// out, the key "a=b" would read as key "a" with a value starting with "b", "[t]" would open a
// section, and a line break would end the line early.
TEST(WriteIniValue, RefusesWhatWouldNotReadBack) {
  struct Case {
    const char* label;
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  };
  const Case cases[] = {
      {"empty section", u"", u"k", u"v"},
      {"blank key", u"s", u"  ", u"v"},
      {"equals sign in key", u"s", u"a=b", u"v"},
      {"key like a section", u"s", u"[t]", u"v"},
      {"line break in value", u"s", u"k", u"a\r\nb"},
      {"line break in section", u"s\n", u"k", u"v"},
      {"line break in key", u"s", u"k\r", u"v"},
  };
  for (const auto& c : cases) {
    // The file itself is well formed and already holds the key, so the refusal can only come from
    // the arguments.
    EXPECT_FALSE(writeIniValue("[s]\nk=1\n", c.section, c.key, c.value)) << c.label;
  }
}

// Whatever a file holds, a value written into it reads back, and reading never fails.
TEST(WriteIniValue, ValueReadsBackFromArbitraryFiles) {
  // Mostly bytes that mean something to the parser: brackets, quotes, blanks, line breaks, the
  // zero byte and the bytes of the byte order marks. The letters can form the section and key
  // looked for below, in either case, so some files already hold them.
  const char pieces[] = {'[', ']',  '=',  '\r',   '\n',   ' ',    '\t',   's',    'k',    'S', 'K',
                         '"', '\'', '\0', '\x80', '\xFF', '\xFE', '\xEF', '\xBB', '\xBF', ';', 'x'};
  // A fixed seed gives the same files on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    // From 0 to 119 bytes, so empty files and UTF-16 files of odd length come up too.
    Bytes file(random() % 120, '\0');
    for (char& byte : file) byte = pieces[random() % sizeof(pieces)];
    // The rounds take turns: no mark added, then a UTF-16LE mark, then a UTF-8 mark. A file of the
    // first kind may still begin with a mark by chance, which does no harm because its value is
    // plain ASCII.
    if (round % 3 == 1) file.insert(0, "\xFF\xFE");
    if (round % 3 == 2) file.insert(0, "\xEF\xBB\xBF");
    // Non-ASCII only where the file's mark fixes the encoding.
    const Text value = round % 3 == 0 ? u"v 1=2" : u"v\u00e9\u043f 1=2";
    const std::optional<Bytes> written = writeIniValue(file, u"s", u"k", value);
    ASSERT_TRUE(written);
    // The value has a blank and an equals sign inside, which must come back unchanged. It is far
    // shorter than 255 and differs from the default "-", so neither a cut nor a missed key can
    // pass for success.
    ASSERT_EQ(readIniValue(*written, u"s", u"k", u"-", 255), value)
        << ::testing::PrintToString(file);
    // The result is dropped on purpose: the original bytes may or may not hold the key, and the
    // point is only that reading them without a length limit comes to an end.
    readIniValue(file, u"s", u"k", u"-", iniWholeValue);
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees a file left by another.
class ProfileFile : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder_;
};

TEST_F(ProfileFile, MissingFileGivesDefaultsAndIsCreatedByTheFirstWrite) {
  EXPECT_EQ(readProfileString(folder_.text("setup.ini"), u"server", u"port", u"8080", 255),
            u"8080");
  // Reading must not create the file; only the write below may.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "setup.ini"));

  ASSERT_TRUE(writeProfileString(folder_.text("setup.ini"), u"server", u"address", u"a.example"));
  ASSERT_TRUE(writeProfileString(folder_.text("setup.ini"), u"proxy", u"enabled", u"1"));
  // Goes back to the first section after a second one was added, so the value has to be replaced
  // in place and not appended at the end.
  ASSERT_TRUE(writeProfileString(folder_.text("setup.ini"), u"server", u"address", u"b.example"));
  EXPECT_EQ(folder_.contents("setup.ini"),
            "[server]\r\naddress=b.example\r\n[proxy]\r\nenabled=1\r\n");
  // Section and key are asked for in another case than they were written.
  EXPECT_EQ(readProfileString(folder_.text("setup.ini"), u"SERVER", u"Address", u"", 255),
            u"b.example");
}

TEST_F(ProfileFile, RefusedInputLeavesTheFileAlone) {
  ASSERT_TRUE(writeProfileString(folder_.text("setup.ini"), u"s", u"k", u"1"));
  // If it were accepted, the line break would put a second "[s]" header into the file.
  EXPECT_FALSE(writeProfileString(folder_.text("setup.ini"), u"s", u"k", u"1\n[s]"));
  EXPECT_EQ(folder_.contents("setup.ini"), "[s]\r\nk=1\r\n");
}

TEST_F(ProfileFile, SeveralKeysAreWrittenInOrderAndARefusedOneIsSkipped) {
  const Text path = folder_.text("setup.ini");
  ASSERT_TRUE(writeProfileString(path, u"server", u"address", u"old.example"));
  // One call covers the three kinds of change: a value replaced, a key added to an existing
  // section and a new section added at the end.
  ASSERT_TRUE(writeProfileStrings(path, {{u"server", u"address", u"new.example"},
                                         {u"server", u"port", u"8081"},
                                         {u"proxy", u"enabled", u"0"}}));
  EXPECT_EQ(folder_.contents("setup.ini"),
            "[server]\r\naddress=new.example\r\nport=8081\r\n[proxy]\r\nenabled=0\r\n");

  // A refused setting is skipped, the others still go in, and the caller hears of it.
  EXPECT_FALSE(writeProfileStrings(path, {{u"server", u"address", u"bad\r\n[x]"},
                                          {u"server", u"port", u"8082"}}));
  // The address keeps its earlier value, while the port that follows the refused setting becomes
  // 8082.
  EXPECT_EQ(folder_.contents("setup.ini"),
            "[server]\r\naddress=new.example\r\nport=8082\r\n[proxy]\r\nenabled=0\r\n");
}

}  // namespace
}  // namespace loader
