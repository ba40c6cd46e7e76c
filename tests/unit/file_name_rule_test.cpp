#include "update/file_name_rule.h"

#include <gtest/gtest.h>

#include "env/local_file.h"
#include "platform/system_paths.h"

namespace loader {
namespace {

constexpr char16_t empty[] = u"Недопустимое имя файла: пустое имя.";
constexpr char16_t colon[] = u"Недопустимое имя файла: имя содержит двоеточие.";
constexpr char16_t control[] = u"Недопустимое имя файла: имя содержит управляющий символ.";
constexpr char16_t trailing[] = u"Недопустимое имя файла: имя оканчивается точкой или пробелом.";
constexpr char16_t device[] = u"Недопустимое имя файла: это имя устройства Windows.";
constexpr char16_t own[] = u"Недопустимое имя файла: это имя служебного файла программы установки.";
constexpr char16_t alias[] =
    u"Недопустимое имя файла: это может быть короткое имя Windows другого файла.";

TEST(FileNameRule, RefusesWhatCannotNameAFileBesideTheLoaderOnWindows) {
  struct Case {
    Text fileName;
    const char16_t* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {u"tarvik.exe", nullptr},
      {u"bin\\setup.dll", nullptr},
      {u"sub/dir/readme.txt", nullptr},
      {u"C:x.dll", nullptr},
      {u"..\\x.dll", nullptr},
      {u".hidden", nullptr},
      {u"setup.ini", nullptr},
      {u"a b.txt", nullptr},
      {u"\u0444\u0430\u0439\u043b.txt", nullptr},
      {u"nbsp\u00a0.txt", nullptr},  // the first character after the C1 controls
      // Device names only as the whole name before the first dot.
      {u"console.txt", nullptr},
      {u"nul_file", nullptr},
      {u"COM10", nullptr},
      {u"LPT0.txt", nullptr},
      {u"xcon.txt", nullptr},
      {u"dir/con/x.txt", nullptr},

      {u"", empty},
      {u"bin/", empty},
      {u"bin\\", empty},
      {u"bin//", empty},
      {u"D:", colon},
      {u"a:\\", colon},
      {u"x.dll:", colon},
      {u"a:/", colon},
      {u"bin\\x.dll:/", colon},
      {u"setup.ini.", trailing},
      {u"setup.ini ", trailing},
      {u"bin/setup.dll..", trailing},
      {u".", trailing},
      {u"..", trailing},
      {u"sub/..", trailing},
      {u"tab\there", control},
      {u"line\n", control},
      {u"del\u007f.txt", control},
      {u"c1\u0085.txt", control},
      {u"c1\u0080.txt", control},
      {u"c1\u009f.txt", control},
      {u"CON", device},
      {u"con", device},
      {u"Prn.txt", device},
      {u"aux.tar.gz", device},
      {u"bin\\NUL", device},
      {u"nul .txt", device},
      {u"com1", device},
      {u"COM9.log", device},
      {u"lPt5", device},
      {u"LPT9.dat", device},
      {u"COM\u00b9", device},
      {u"lpt\u00b3.txt", device},
      {u"CONOUT$", device},
      {u"conin$", device},
      // The loader's own files beside a target, of both platforms, in any case: partials,
      // their records, staged files and the folder's key of the records.
      {u".evil.exe.tarvik-partial-record", own},
      {u"bin/.evil.exe.tarvik-partial", own},
      {u".SETUP.DLL.TARVIK-PARTIAL", own},
      {u".x.Tarvik-Tmp-AbC123", own},
      {u".tarvik-records-key", own},
      {u"~tarvik-evil.exe.partial-record", own},
      {u"bin\\~tarvik-evil.exe.partial", own},
      {u"~TARVIK-1a2b-3c4d-0.tmp", own},
      {u"~tarvik-records.key", own},
      // Only the loader's forms: the words alone name ordinary files.
      {u"tarvik-partial.txt", nullptr},
      {u"x.tarvik-partial", nullptr},
      {u"tarvik.exe.partial", nullptr},
      {u"~tarvi.txt", nullptr},
      // Short aliases of Windows: 8.3 names with a tilde and a digit.
      {u"~TARVI~1.PAR", alias},
      {u"setup~2.ini", alias},
      {u"TA1B2C~1", alias},
      {u"long-name~1.txt", nullptr},  // a stem of nine: no alias
      {u"file~1.text", nullptr},      // an extension of four: no alias
      {u"a~b.txt", nullptr},
  };
  for (const Case& c : cases) {
    const std::string label(c.fileName.begin(), c.fileName.end());
    EXPECT_EQ(fileNameRefusal(c.fileName), c.refusal ? Text(c.refusal) : Text()) << label;
  }
}

TEST(FileNameRule, RefusesANameWhosePathBesideTheLoaderIsTooLong) {
  constexpr char16_t tooLong[] = u"Недопустимое имя файла: путь к файлу длиннее 259 символов.";
  Text directory = u"/opt/tarvik";
  for (auto& c : directory) {
    if (c == u'/') c = platform::pathSeparator;
  }
  const Text loader = directory + platform::pathSeparator + u"setup.exe";
  // Directory, separator and name take 259 characters at most, the terminating zero the 260th.
  const size_t longest = pathLimit - 1 - directory.size() - 1;
  struct Case {
    Text fileName;
    const char16_t* refusal;
  };
  const Case cases[] = {
      {Text(longest, u'n'), nullptr},
      {u"bin/" + Text(longest, u'n'), nullptr},
      {Text(longest + 1, u'n'), tooLong},
      {u"bin\\" + Text(longest + 1, u'n'), tooLong},
      // The character rules come first.
      {Text(300, u'n') + u".", u"Недопустимое имя файла: имя оканчивается точкой или пробелом."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileNameRefusal(c.fileName, loader), c.refusal ? Text(c.refusal) : Text())
        << c.fileName.size();
  }
}

}  // namespace
}  // namespace loader
