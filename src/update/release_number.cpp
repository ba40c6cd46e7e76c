/*
 * Turns the one-line number file into an integer and back; raising reads the kept number first and
 * writes only when the new one is higher.
 */
#include "update/release_number.h"

#include <limits>
#include <string>

#include "platform/files.h"

namespace loader {

std::optional<uint64_t> parseReleaseNumber(BytesView content) {
  // At least one digit must precede the LF, so a lone "\n" is refused rather than read as 0.
  if (content.size() < 2 || content.back() != '\n') return std::nullopt;
  const BytesView digits = content.substr(0, content.size() - 1);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t readReleaseNumber(TextView path) {
  Bytes content;
  if (!platform::readWholeFile(path, content)) return 0;
  return parseReleaseNumber(content).value_or(0);
}

bool raiseReleaseNumber(TextView path, uint64_t release) {
  // Release 0 never writes, because a missing file already reads as 0.
  if (readReleaseNumber(path) >= release) return true;
  const Bytes content = std::to_string(release) + "\n";
  return platform::writeWholeFile(path, reinterpret_cast<const uint8_t*>(content.data()),
                                  static_cast<int64_t>(content.size()));
}

}  // namespace loader
