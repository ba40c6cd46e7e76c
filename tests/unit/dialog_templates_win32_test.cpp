// The two dialog templates as the program carries them: styles, positions, sizes, fonts,
// Russian texts and tab order, read back from the linked resources.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "ui/win32/resources/resource.h"

namespace loader {
namespace {

struct Control {
  // Labels share the id -1, so a control is identified by its place in the list, not by its id.
  int32_t id;
  std::u16string className;
  std::u16string text;
  // Dialog units, which scale with the dialog's font, not pixels.
  int16_t x, y, cx, cy;
  uint32_t style;
  // Class names compare as the system looks them up, ignoring case: the resource compiler
  // stores a class given by name in capitals.
  bool operator==(const Control& o) const {
    return id == o.id && equalsIgnoreAsciiCase(className, o.className) && text == o.text &&
           x == o.x && y == o.y && cx == o.cx && cy == o.cy && style == o.style;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Control;
// without it a mismatch would be printed as raw bytes.
void PrintTo(const Control& c, std::ostream* out) {
  char style[16];
  // Hexadecimal, so that a failure can be compared directly with the expected tables; ten
  // characters and the terminator fit in 16.
  std::snprintf(style, sizeof style, "0x%08X", static_cast<unsigned>(c.style));
  *out << "{" << c.id << ", " << toUtf8(c.className) << ", \"" << toUtf8(c.text) << "\", " << c.x
       << "," << c.y << ", " << c.cx << "x" << c.cy << ", " << style << "}";
}

struct Template {
  uint32_t style = 0;
  uint32_t exStyle = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::u16string menu, windowClass, caption;
  uint16_t pointSize = 0, weight = 0;
  uint8_t italic = 0, charset = 0;
  std::u16string typeface;
  std::vector<Control> controls;
};

// Reads the extended dialog template format (DLGTEMPLATEEX and DLGITEMTEMPLATEEX).
class TemplateReader {
 public:
  // Keeps only the pointer, so the bytes must outlive the reader.
  TemplateReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  // Takes the next field and moves past it, so calls must follow the order of the format. T must
  // be trivially copyable. The copy through memcpy also works where the field is not aligned for
  // T.
  template <typename T>
  T read() {
    T value{};
    // Checked before copying: a truncated template ends the test with an exception instead of a
    // read past its end.
    if (at_ + sizeof(T) > size_) throw std::runtime_error("template cut short");
    std::memcpy(&value, bytes_ + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  // Consumes the terminating zero but does not return it, leaving the position on the next field.
  // A text without a terminator runs into the exception in read.
  std::u16string text() {
    std::u16string result;
    for (char16_t unit = read<char16_t>(); unit != 0; unit = read<char16_t>()) result += unit;
    return result;
  }
  // A name or an ordinal; predefined control classes come as ordinals.
  std::u16string nameOrOrdinal() {
    // Only looks ahead: if the marker 0xFFFF is absent, text() still starts at the first
    // character. A lone zero word, meaning no menu or the default window class, thus comes back as
    // an empty string.
    if (at_ + 2 <= size_ && bytes_[at_] == 0xFF && bytes_[at_ + 1] == 0xFF) {
      read<uint16_t>();
      switch (const uint16_t ordinal = read<uint16_t>()) {
        case 0x80: return u"Button";
        case 0x81: return u"Edit";
        case 0x82: return u"Static";
        // A class without a name here stays recognisable in a failure, for example 0x85 as #133.
        default: return u"#" + asciiText(std::to_string(ordinal));
      }
    }
    return text();
  }
  // Rounds the offset up to a multiple of four: 13 becomes 16, and 16 stays.
  void alignTo4() { at_ = (at_ + 3) & ~size_t{3}; }
  // Moves without a bounds check; a skip past the end shows up as an exception at the next read.
  void skip(size_t n) { at_ += n; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
};

Template loadTemplate(int id) {
  // The null module is the running test executable, so the templates must be linked into it. The
  // cast makes RT_DIALOG fit the wide function whether or not UNICODE is defined.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_DIALOG));
  if (!found) throw std::runtime_error("no dialog resource");
  // The pointer leads into the loaded module, so there is nothing to free and it stays valid while
  // the module is loaded.
  const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found)));
  TemplateReader in(bytes, SizeofResource(nullptr, found));
  Template t;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has a
  // result.
  EXPECT_EQ(in.read<uint16_t>(), 1) << "dlgVer";
  EXPECT_EQ(in.read<uint16_t>(), 0xFFFF) << "extended template signature";
  in.read<uint32_t>();  // help id
  t.exStyle = in.read<uint32_t>();
  t.style = in.read<uint32_t>();
  const uint16_t count = in.read<uint16_t>();
  t.x = in.read<int16_t>();
  t.y = in.read<int16_t>();
  t.cx = in.read<int16_t>();
  t.cy = in.read<int16_t>();
  t.menu = in.nameOrOrdinal();
  t.windowClass = in.nameOrOrdinal();
  t.caption = in.text();
  // The format has the font fields only when the style includes DS_SETFONT; in a template without
  // it, these reads would swallow the start of the first control.
  t.pointSize = in.read<uint16_t>();
  t.weight = in.read<uint16_t>();
  t.italic = in.read<uint8_t>();
  t.charset = in.read<uint8_t>();
  t.typeface = in.text();
  for (uint16_t i = 0; i < count; ++i) {
    // Items start on four-byte boundaries, while the texts and creation data before them can end
    // in between. Without this step the fields of the next control would be read shifted.
    in.alignTo4();
    Control c;
    in.read<uint32_t>();  // help id
    EXPECT_EQ(in.read<uint32_t>(), 0u) << "control extended style";
    c.style = in.read<uint32_t>();
    c.x = in.read<int16_t>();
    c.y = in.read<int16_t>();
    c.cx = in.read<int16_t>();
    c.cy = in.read<int16_t>();
    c.id = in.read<int32_t>();
    c.className = in.nameOrOrdinal();
    c.text = in.nameOrOrdinal();
    // The inner read takes the length of the creation data and moves past the length itself; then
    // the data is skipped.
    in.skip(in.read<uint16_t>());
    t.controls.push_back(c);
  }
  return t;
}

void expectControls(const std::vector<Control>& actual, const std::vector<Control>& expected) {
  // Stops the helper before the loop could index past a shorter list. It returns only from here,
  // but the calling test still counts as failed.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "control " << i << " in tab order, id " << expected[i].id
                                      << " \"" << toUtf8(expected[i].text) << "\"";
  }
}

TEST(DialogTemplates, ProgressDialog) {
  const Template t = loadTemplate(IDD_PROGRESS);
  EXPECT_EQ(t.style, 0x80C800C8u);
  EXPECT_EQ(t.exStyle, 0u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{0, 0, 253, 46}));
  EXPECT_EQ(t.menu, u"");
  EXPECT_EQ(t.windowClass, u"");
  EXPECT_EQ(t.caption, u"Загрузка обновлений");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.weight, 0);
  EXPECT_EQ(t.italic, 0);
  EXPECT_EQ(t.charset, 0);
  EXPECT_EQ(t.typeface, u"MS Shell Dlg");
  expectControls(t.controls,
                 {
                     {1001, u"Static", u"", 7, 7, 239, 8, 0x50028000},
                     {1000, u"msctls_progress32", u"", 7, 26, 184, 13, 0x50800000},
                     {IDCANCEL, u"Button", u"Отмена", 196, 25, 50, 14, 0x50010001},
                 });
}

TEST(DialogTemplates, ServerSettingsDialog) {
  const Template t = loadTemplate(IDD_SETTINGS);
  EXPECT_EQ(t.style, 0x80C800E8u);
  EXPECT_EQ(t.exStyle, 0u);
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{0, 0, 255, 172}));
  EXPECT_EQ(t.menu, u"");
  EXPECT_EQ(t.windowClass, u"");
  EXPECT_EQ(t.caption, u"Настройка сервера обновлений");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.weight, 400);
  EXPECT_EQ(t.italic, 0);
  EXPECT_EQ(t.charset, 1);
  EXPECT_EQ(t.typeface, u"MS Shell Dlg");
  // List order is tab order, not screen order: the last two entries, the separator and its
  // heading, sit above the user name and password fields.
  expectControls(t.controls,
                 {
                     {1002, u"Static", u"", 7, 7, 241, 28, 0x50021000},
                     {-1, u"Static", u"Адрес:", 8, 44, 27, 10, 0x5002000B},
                     {1003, u"Edit", u"", 36, 43, 212, 12, 0x50810080},
                     {1004, u"Button", u"Использовать прокси-сервер", 98, 62, 150, 10, 0x50010003},
                     {-1, u"Static", u"HTTP-прокси:", 48, 80, 46, 10, 0x5002000B},
                     {1005, u"Edit", u"", 98, 78, 150, 12, 0x50810080},
                     {-1, u"Static", u"Пользователь:", 42, 112, 52, 8, 0x5002000B},
                     {1006, u"Edit", u"", 98, 110, 150, 12, 0x50810080},
                     {-1, u"Static", u"Пароль:", 66, 133, 28, 8, 0x50020000},
                     {1007, u"Edit", u"", 98, 131, 150, 12, 0x508100A0},
                     {IDOK, u"Button", u"OK", 144, 151, 50, 14, 0x50010001},
                     {IDCANCEL, u"Button", u"Отмена", 198, 151, 50, 14, 0x50010000},
                     {-1, u"Static", u"", 92, 100, 157, 1, 0x50000010},
                     {-1, u"Static", u"Авторизация", 42, 96, 45, 8, 0x5002000B},
                 });
}

TEST(ProgramResources, IconAndVersion) {
  // Every image of icon 128 is 32 bits per pixel, in the five sizes.
  HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(IDI_LOADER),
                              reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, group)));
  // The group header is six bytes long, with the image count as a little-endian word at offset 4.
  const uint16_t count = static_cast<uint16_t>(dir[4] | dir[5] << 8);
  std::vector<int> sizes;
  for (uint16_t i = 0; i < count; ++i) {
    // Entries of 14 bytes follow the header, so the second one starts at offset 20.
    const uint8_t* entry = dir + 6 + 14 * i;  // GRPICONDIRENTRY
    // The width is stored in one byte, so 256 does not fit and is written as 0.
    sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
    EXPECT_EQ(entry[6] | entry[7] << 8, 32) << "bits per pixel of image " << i;
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 48, 32, 24, 16}));

  // The file version is the build's own version number.
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The result points into info, which must therefore stay alive and unchanged while fixed is
  // used.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  wchar_t text[64];
  // Each half holds two 16-bit numbers: 0x00010002 prints as 1.2. At most 23 characters result,
  // well within the buffer.
  wsprintfW(text, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
            HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(Text(reinterpret_cast<const char16_t*>(text)), asciiText(LOADER_FILE_VERSION_TEXT));
}

}  // namespace
}  // namespace loader
