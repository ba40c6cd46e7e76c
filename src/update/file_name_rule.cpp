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

bool containsIgnoringAsciiCase(TextView text, TextView part) {
  if (part.size() > text.size()) return false;
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (equalsIgnoreAsciiCase(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// The names the loader gives its own files beside its targets, of both platforms, since a
// list means the same everywhere: staged files (".<name>.tarvik-tmp-XXXXXX",
// "~tarvik-<process>-<thread>-<n>.tmp"), partials and their records (".<name>.tarvik-partial",
// "~tarvik-<name>.partial", each with "-record") and the folder's key of the records
// (".tarvik-records-key", "~tarvik-records.key"). A list entry under one of them would write
// over what the loader trusts as its own: a record that makes an unsigned image pass, or a
// partial that becomes another file. In any letter case, as Windows opens them.
bool isLoadersOwnName(TextView component) {
  constexpr TextView windowsPrefix = u"~tarvik-";
  if (component.size() >= windowsPrefix.size() &&
      equalsIgnoreAsciiCase(component.substr(0, windowsPrefix.size()), windowsPrefix)) {
    return true;
  }
  return component.front() == u'.' && containsIgnoringAsciiCase(component, u".tarvik-");
}

// Windows also opens a long name by its short 8.3 alias ("~TARVI~1.PAR" for
// "~tarvik-setup.dll.partial"), so a name of that shape could be one of the loader's own
// files, or any other file, under another name.
bool mayBeShortAlias(TextView component) {
  const size_t dot = component.rfind(u'.');
  const TextView stem = component.substr(0, dot);
  const TextView extension = dot == TextView::npos ? TextView() : component.substr(dot + 1);
  if (stem.size() > 8 || extension.size() > 3 || stem.find(u'.') != TextView::npos) return false;
  for (size_t tilde = stem.find(u'~'); tilde != TextView::npos; tilde = stem.find(u'~', tilde + 1)) {
    if (tilde + 1 < stem.size() && stem[tilde + 1] >= u'0' && stem[tilde + 1] <= u'9') return true;
  }
  return false;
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
  if (isLoadersOwnName(component)) {
    return u"Недопустимое имя файла: это имя служебного файла программы установки.";
  }
  if (mayBeShortAlias(component)) {
    return u"Недопустимое имя файла: это может быть короткое имя Windows другого файла.";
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
