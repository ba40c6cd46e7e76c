/*
 * Expands printf-style directives from a typed argument list. formatText copies plain characters
 * and, for each directive, parses flag, width and precision, turns the next argument into text and
 * pads it; numberText and digitsOf make the digits. The argument's own kind decides how it is
 * read, so a wrong directive cannot misread memory.
 */
#include "base/format.h"

#include <algorithm>

namespace loader {

namespace {

// Digits come out lowest first and are reversed at the end. The do-while gives "0" for zero, where
// a plain while would give an empty text.
Text digitsOf(uint64_t value, unsigned base, bool upperCase) {
  const char16_t* digitSet = upperCase ? u"0123456789ABCDEF" : u"0123456789abcdef";
  Text digits;
  do {
    digits.push_back(digitSet[value % base]);
    value /= base;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Text numberText(const FormatArg& arg, size_t precision, unsigned base = 10, bool upperCase = false) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (arg.kind() == FormatArg::Kind::signedNumber) {
    negative = arg.signedValue() < 0;
    // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive
    // counterpart does not fit in the signed type.
    magnitude = negative ? 0 - static_cast<uint64_t>(arg.signedValue())
                         : static_cast<uint64_t>(arg.signedValue());
  } else {
    magnitude = arg.unsignedValue();
  }
  Text digits = digitsOf(magnitude, base, upperCase);
  // Zeros go in before the sign, so precision counts digits only: -5 with precision 3 becomes
  // "-005".
  if (digits.size() < precision) digits.insert(0, precision - digits.size(), u'0');
  if (negative) digits.insert(digits.begin(), u'-');
  return digits;
}

}  // namespace

Text formatText(TextView format, std::initializer_list<FormatArg> args, size_t maxLength) {
  return formatText(format, std::span<const FormatArg>(args.begin(), args.size()), maxLength);
}

Text formatText(TextView format, std::span<const FormatArg> args, size_t maxLength) {
  Text out;
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size() && out.size() < maxLength) {
    const char16_t c = format[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == u'%') {
      out.push_back(u'%');
      i = j + 1;
      continue;
    }
    bool leftAlign = false;
    if (j < format.size() && format[j] == u'-') {
      leftAlign = true;
      ++j;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= u'0' && format[j] <= u'9') {
      // A leading 0 is just another digit of the width, so %08X pads with spaces; zeros come from
      // a precision, as in %.8X.
      width = width * 10 + (format[j++] - u'0');
    }
    size_t precision = 0;
    bool hasPrecision = false;
    if (j < format.size() && format[j] == u'.') {
      hasPrecision = true;
      ++j;
      while (j < format.size() && format[j] >= u'0' && format[j] <= u'9') {
        precision = precision * 10 + (format[j++] - u'0');
      }
    }
    while (j < format.size() && (format[j] == u'l' || format[j] == u'h')) ++j;
    // The format ended inside a directive: its text is copied literally, from the "%" on.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char16_t type = format[j];
    i = j + 1;
    Text piece;
    if (next == args.end()) {
      // A directive without an argument formats as nothing rather than reading past the list.
    } else if (type == u's') {
      piece = next->kind() == FormatArg::Kind::text ? Text(next->text()) : numberText(*next, 0);
      ++next;
    } else if (type == u'u' || type == u'd' || type == u'i') {
      piece = next->kind() == FormatArg::Kind::text ? Text(next->text())
                                                    : numberText(*next, hasPrecision ? precision : 0);
      ++next;
    } else if (type == u'X' || type == u'x') {
      // Hexadecimal shows the value's bits: a signed argument is taken as its 32-bit pattern.
      if (next->kind() == FormatArg::Kind::text) {
        piece = Text(next->text());
      } else {
        // Example: a signed -1 shows as FFFFFFFF, not as sixteen digits or with a minus. Unsigned
        // arguments keep all 64 bits.
        const uint64_t bits = next->kind() == FormatArg::Kind::signedNumber
                                  ? static_cast<uint32_t>(next->signedValue())
                                  : next->unsignedValue();
        piece = numberText(FormatArg(static_cast<unsigned long long>(bits)),
                           hasPrecision ? precision : 0, 16, type == u'X');
      }
      ++next;
    } else {
      // An unsupported letter is written as itself and takes no argument, so the next directive
      // still gets the one that was due.
      piece.assign(1, type);
    }
    if (piece.size() < width) {
      if (leftAlign) {
        piece.append(width - piece.size(), u' ');
      } else {
        piece.insert(0, width - piece.size(), u' ');
      }
    }
    out.append(piece);
  }
  // The loop tests the length only between steps, so the last piece may overshoot the limit and is
  // trimmed here.
  if (out.size() > maxLength) out.resize(maxLength);
  return out;
}

}  // namespace loader
