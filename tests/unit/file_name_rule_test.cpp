/*
 * Runs a table of file names through fileNameRefusal and compares each answer with the exact
 * refusal text expected, or with an empty text where the name is accepted. The rows cover empty
 * names, colons, control characters, trailing dots or spaces, and device names.
 */
#include "update/file_name_rule.h"

#include <gtest/gtest.h>

namespace loader {
namespace {

// The texts are compared whole, so a reworded refusal must be changed here too.
constexpr char16_t empty[] = u"Недопустимое имя файла: пустое имя.";
constexpr char16_t colon[] = u"Недопустимое имя файла: имя содержит двоеточие.";
constexpr char16_t control[] = u"Недопустимое имя файла: имя содержит управляющий символ.";
constexpr char16_t trailing[] = u"Недопустимое имя файла: имя оканчивается точкой или пробелом.";
constexpr char16_t device[] = u"Недопустимое имя файла: это имя устройства Windows.";

TEST(FileNameRule, RefusesWhatCannotNameAFileBesideTheLoaderOnWindows) {
  struct Case {
    Text fileName;
    const char16_t* refusal;  // nullptr: accepted
  };
  // The device rule looks at the last path part: "dir/con/x.txt" passes, "bin\\NUL" does not. A
  // colon outranks an empty last part, so "a:\\" gets the colon text while "bin\\" gets the empty
  // one. "C:x.dll" passes, but "D:" with nothing after it is refused.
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
  };
  for (const Case& c : cases) {
    // Used only in failure output: each UTF-16 unit is narrowed to one char, which keeps ASCII
    // names readable, while the check itself takes fileName unchanged.
    const std::string label(c.fileName.begin(), c.fileName.end());
    EXPECT_EQ(fileNameRefusal(c.fileName), c.refusal ? Text(c.refusal) : Text()) << label;
  }
}

}  // namespace
}  // namespace loader
