#pragma once
// A small, type-safe formatter for the printf-style directives of the loader's fixed texts
// (log lines, request paths, error lines, the request identifier): %s, %u, %lu, %d, %X, %x,
// with an optional "-" flag, a width and a precision, e.g. %-14s, %.2u and %.8X. Arguments
// are checked at run time against the directive; a mismatch formats the argument as its own
// kind rather than reading garbage.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include "base/text.h"

namespace loader {

class FormatArg {
 public:
  enum class Kind { text, unsignedNumber, signedNumber };

  FormatArg(TextView text) : kind_(Kind::text), text_(text) {}
  FormatArg(const Text& text) : kind_(Kind::text), text_(text) {}
  FormatArg(const char16_t* text) : kind_(Kind::text), text_(text) {}
  FormatArg(uint32_t value) : kind_(Kind::unsignedNumber), unsigned_(value) {}
  FormatArg(unsigned long value) : kind_(Kind::unsignedNumber), unsigned_(value) {}
  FormatArg(unsigned long long value) : kind_(Kind::unsignedNumber), unsigned_(value) {}
  FormatArg(unsigned short value) : kind_(Kind::unsignedNumber), unsigned_(value) {}
  FormatArg(int32_t value) : kind_(Kind::signedNumber), signed_(value) {}
  FormatArg(long value) : kind_(Kind::signedNumber), signed_(value) {}
  FormatArg(long long value) : kind_(Kind::signedNumber), signed_(value) {}

  Kind kind() const { return kind_; }
  TextView text() const { return text_; }
  uint64_t unsignedValue() const { return unsigned_; }
  int64_t signedValue() const { return signed_; }

 private:
  Kind kind_;
  TextView text_;
  uint64_t unsigned_ = 0;
  int64_t signed_ = 0;
};

// Formats `format` with `args`. The result is cut at `maxLength` units.
Text formatText(TextView format, std::initializer_list<FormatArg> args,
                size_t maxLength = std::numeric_limits<size_t>::max());
Text formatText(TextView format, std::span<const FormatArg> args,
                size_t maxLength = std::numeric_limits<size_t>::max());

}  // namespace loader
