#pragma once
// Text inside the loader is UTF-16 (`Text`); what goes to the server, the log or a file is
// bytes (`Bytes`). These are the few conversions every subsystem needs.
#include <cstdint>
#include <string>
#include <string_view>

namespace loader {

using Text = std::u16string;
using TextView = std::u16string_view;
using Bytes = std::string;
using BytesView = std::string_view;

// One byte per UTF-16 unit, U+0000..U+00FF as the byte of the same value. Returns false
// (and leaves `out` unspecified) when a unit above U+00FF occurs: the wire and the log
// formats have no byte for it.
bool toSingleBytes(TextView text, Bytes& out);

// Like toSingleBytes, but a unit above U+00FF becomes `replacement`; for the log, whose
// lines are written whole whatever they hold.
Bytes toSingleBytesLossy(TextView text, char replacement = '?');

// Each byte becomes the character of the same value (ISO 8859-1 order).
Text fromSingleBytes(BytesView bytes);

// UTF-8 <-> UTF-16. Malformed UTF-8 sequences become U+FFFD; lone surrogates become U+FFFD.
Text fromUtf8(BytesView bytes);
Bytes toUtf8(TextView text);

// The standard wide-text to-integer conversion in base 10: leading white space, an optional
// sign, digits up to the first other character; no digits give 0; values beyond the signed
// 32-bit range are clamped to its nearer end.
int32_t textToInt32(TextView text);

// The parts of a text before and after the first occurrence of `ch`. Without one,
// textBefore gives the whole text and textAfter an empty text.
Text textBefore(TextView text, char16_t ch);
Text textAfter(TextView text, char16_t ch);

// Compares ignoring the case of ASCII letters A-Z only; every other unit must be equal.
bool equalsIgnoreAsciiCase(TextView a, TextView b);
bool equalsIgnoreAsciiCase(BytesView a, BytesView b);

// The text up to (not including) its first NUL unit.
TextView untilNul(TextView text);
BytesView untilNul(BytesView bytes);

// `text` with every control character (U+0000-U+001F, U+007F-U+009F) and the Unicode line
// and paragraph separators written as a visible escape: \r, \n and \t by name, the others as
// \xHH or \uHHHH. What comes from outside (a server's names and error texts, the system's
// messages) goes into a log line through this, so it can never start a line of its own.
Text withVisibleControls(TextView text);

// `text` without the line breaks (CR and LF) at its end: the closing line break of a system
// message or of TLS error lines ends the text, it is no part of what it says.
TextView withoutClosingLineBreaks(TextView text);

// ASCII-only convenience for literals and diagnostics.
Text asciiText(std::string_view ascii);

// The value of a hexadecimal digit in either case; -1 for any other character.
int hexDigitValue(char c);

}  // namespace loader
