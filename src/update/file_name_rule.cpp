#include "update/file_name_rule.h"

#include <algorithm>

#include "base/format.h"
#include "env/local_file.h"

namespace loader {
namespace {

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The names Windows opens as a device in any directory. Besides the well-known ones, the
// superscript digits count as port numbers, and CreateFileW gives the console for the last
// two.
constexpr TextView deviceNames[] = {
    u"CON",  u"PRN",  u"AUX",  u"NUL",
    u"COM1", u"COM2", u"COM3", u"COM4", u"COM5", u"COM6", u"COM7", u"COM8", u"COM9",
    u"LPT1", u"LPT2", u"LPT3", u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9",
    u"COM\u00b9", u"COM\u00b2", u"COM\u00b3", u"LPT\u00b9", u"LPT\u00b2", u"LPT\u00b3",
    u"CONIN$", u"CONOUT$",
};

// A device name stays one with any extension and with blanks before it: "nul .txt".
bool isDeviceName(TextView component) {
  TextView stem = component.substr(0, component.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  return std::any_of(std::begin(deviceNames), std::end(deviceNames),
                     [stem](TextView device) { return equalsIgnoreAsciiCase(stem, device); });
}

}  // namespace

Text fileNameRefusal(TextView fileName) {
  const Text component = lastComponent(fileName);
  // The last-component rule splits at every colon that a name follows, so one is left only
  // where nothing follows it ("data.bin:", "a:/"); Windows would take it for a drive or a
  // stream.
  if (component.find(u':') != Text::npos) {
    return u"Недопустимое имя файла: имя содержит двоеточие.";
  }
  // Likewise a slash is left only at the end: "bin/" names no file.
  if (component.empty() || component.back() == u'/' || component.back() == u'\\') {
    return u"Недопустимое имя файла: пустое имя.";
  }
  if (std::any_of(component.begin(), component.end(), isControl)) {
    return u"Недопустимое имя файла: имя содержит управляющий символ.";
  }
  if (component.back() == u'.' || component.back() == u' ') {
    return u"Недопустимое имя файла: имя оканчивается точкой или пробелом.";
  }
  if (isDeviceName(component)) {
    return u"Недопустимое имя файла: это имя устройства Windows.";
  }
  return Text();
}

Text fileNameRefusal(TextView fileName, TextView loaderExecutable) {
  if (Text refusal = fileNameRefusal(fileName); !refusal.empty()) return refusal;
  // What passed the rule above is one plain name, so an empty path means only that it is
  // too long.
  if (pathBeside(loaderExecutable, fileName).empty()) {
    return formatText(u"Недопустимое имя файла: путь к файлу длиннее %u символов.",
                      {static_cast<uint32_t>(pathLimit - 1)});
  }
  return Text();
}

}  // namespace loader
