#pragma once
// The settings file: an INI reader and writer that behave like the Windows profile-file
// functions for what the loader needs, and never rewrite a line they do not have to.
//
// - Lines end at "\r\n", "\n" or a lone "\r". Blanks (space, tab, vertical tab, form feed)
//   around section names, key names and values are ignored.
// - A section starts at a line "[name]" (the name runs to the line's last "]") and runs to
//   the next one. Lines before the first section belong to none.
// - A key line is "name=value"; the name ends at its first "=". A line without "=" names a key
//   without a value. Section and key names compare ignoring the case of ASCII letters; the
//   first matching section, and the first matching key in it, count.
// - A value enclosed in a pair of the same quote (' or ") is read without them.
// - Encoding: a file starting with the UTF-16LE byte order mark is UTF-16LE, one starting with
//   the UTF-8 mark is UTF-8, anything else is in the ANSI code page (UTF-8 on Linux). Values
//   end at a NUL character.
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>

#include "base/text.h"

namespace loader {

// maxLength for a value read whole.
inline constexpr size_t iniWholeValue = std::numeric_limits<size_t>::max();

// The value of `key` in `section`, cut to `maxLength` characters; `defaultValue` (cut the same
// way) when the section, the key or its "=" is missing.
Text readIniValue(BytesView fileBytes, TextView section, TextView key, TextView defaultValue,
                  size_t maxLength);

// The file's bytes with `key` in `section` set to `value`:
// - a present key gets the new value in place of the old, the rest of its line kept;
// - a missing key is added as "key=value" after the last non-blank line of the section;
// - a missing section is added with the key at the end of the file.
// Every other line stays byte for byte; added lines use the file's first line ending ("\r\n"
// when it has none) and its encoding (the ANSI code page for an empty file).
// Nullopt when the names or the value would not read back as written: an empty section or key
// name, a line break in any of them, "=" in the key name or "[" at its start.
std::optional<Bytes> writeIniValue(BytesView fileBytes, TextView section, TextView key,
                                   TextView value);

// readIniValue over the file at `path`; a file that cannot be read gives the default.
Text readProfileString(TextView path, TextView section, TextView key, TextView defaultValue,
                       size_t maxLength);

// writeIniValue over the file at `path`, created when missing, replaced in one piece. False
// when the file exists but cannot be read (it is then left alone), the input is refused or
// the file cannot be written.
bool writeProfileString(TextView path, TextView section, TextView key, TextView value);

struct IniSetting {
  TextView section;
  TextView key;
  TextView value;
};

// Several writeProfileString calls, in order, whose result replaces the file in one piece: a
// power cut leaves the old file or the new one, never one with only some of the keys
// changed. A setting that writeIniValue refuses is skipped; the others still go in. False
// when any was refused or the file was not written.
bool writeProfileStrings(TextView path, std::initializer_list<IniSetting> settings);

}  // namespace loader
