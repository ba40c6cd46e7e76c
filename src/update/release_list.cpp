/*
 * Reads a signed, line-based release list and gives back its content only if a known key signed
 * it. readReleaseList splits off the last line, checks its form, verifies the Ed25519 signature
 * over the bytes before it and passes those same bytes to parseReleaseBody, which checks no
 * signature itself. The field helpers accept a single spelling of a value and refuse the others.
 * Key parsing, the time conversions and escapeReleaseField work on their own, the last being the
 * inverse of unescapeField. Refusals come back as a ReleaseListProblem with no partly read list.
 */
#include "update/release_list.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/base64.h"
#include "base/format.h"
#include "base/sha256.h"

namespace loader {

namespace {

// Also the kind word of the first line, so it must keep to the lowercase letters and hyphens that
// isKindWord admits.
constexpr BytesView formatName = "tarvik-release-list";
constexpr BytesView signatureKind = "signature";
// Hexadecimal digits, which stand for the first 8 bytes of the key's SHA-256.
constexpr size_t keyIdLength = 16;
constexpr size_t signatureLength = 64;
// Base64 of 64 bytes: 22 groups of four characters, the last one padded with two equals signs.
constexpr size_t signatureTextLength = 88;
// What one download reply can carry: a data block below 2 GiB less room for its frame.
constexpr uint64_t longestFile = (uint64_t{1} << 31) - 1 - 4096;
// Counts the kind word too: kind, name, options, version, time, size, length, digest.
constexpr size_t fileLineFields = 8;
// Kind, file name, base length, base digest, patch length, patch digest.
constexpr size_t patchLineFields = 6;

// Tab and newline fall below 0x20, so in raw text they can only be separators. Bytes from 0x80 up
// stay as they are, which lets names in a code page through unescaped.
bool needsEscape(uint8_t byte) { return byte < 0x20 || byte == 0x7F || byte == '%'; }

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A SHA-256 as the list writes it: 64 lowercase hexadecimal digits, one spelling per digest.
bool parseDigestField(BytesView text, Sha256Digest& digest) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHexDigit) &&
         parseSha256Hex(text, digest);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One field's value; none for a raw byte that must be escaped, a malformed or lowercase
// escape, or an escape of a byte that needs none.
std::optional<Bytes> unescapeField(BytesView field) {
  Bytes value;
  value.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<uint8_t>(field[i]);
    if (byte == '%') {
      // Both digits must lie inside the field: in a field of three bytes an escape can start only
      // at index 0.
      if (i + 2 >= field.size()) return std::nullopt;
      if (!isUpperHexDigit(field[i + 1]) || !isUpperHexDigit(field[i + 2])) return std::nullopt;
      const auto decoded =
          static_cast<uint8_t>(hexDigitValue(field[i + 1]) * 16 + hexDigitValue(field[i + 2]));
      // "%25" gives a percent sign, but "%41" is refused because the letter A is written plainly.
      // Each value thus has one escaped form.
      if (!needsEscape(decoded)) return std::nullopt;
      value.push_back(static_cast<char>(decoded));
      i += 2;
    } else if (needsEscape(byte)) {
      return std::nullopt;
    } else {
      value.push_back(static_cast<char>(byte));
    }
  }
  return value;
}

// Keeps empty fields: a line with n tabs gives n + 1 fields, and an empty line gives one empty
// field. The views point into `line`.
std::vector<BytesView> splitFields(BytesView line) {
  std::vector<BytesView> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    if (tab == BytesView::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Decimal without sign or leading zero, from `lowest` to `highest`.
std::optional<uint64_t> parseDecimal(BytesView text, uint64_t lowest, uint64_t highest) {
  // A lone "0" passes this test, "07" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits and gives the largest 64-bit value; a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

bool isKindWord(BytesView kind) {
  return !kind.empty() &&
         std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The last component as the loader takes it for the file beside itself.
BytesView lastComponentOf(BytesView name) {
  size_t start = 0;
  // Stops before the last byte, so a trailing separator never yields an empty component. In a run
  // of slashes only the last one starts a component: "a//b" gives "b".
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    const bool separator = name[i] == '\\' || name[i] == '/' || name[i] == ':';
    if (separator && name[i + 1] != '\\' && name[i + 1] != '/') start = i + 1;
  }
  return name.substr(start);
}

// Days since 1970-01-01 in the Gregorian calendar. The year is taken to start in March, which puts
// the leap day at its end, and 400 years make an era of 146097 days. For 1970-01-01 the year
// becomes 1969, era 4, year of era 369 and day of year 306; 584388 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Numbers March as 0 and February as 11. The -3 is converted to unsigned and the sum wraps back
  // to the month less 3, which is well defined for unsigned values.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; parseUtcTime tests that before it calls this.
unsigned daysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Failure to load the key or set up the context counts as a signature that does not verify.
bool verifyEd25519(const ReleaseKey& key, BytesView message, BytesView signature) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  if (!publicKey) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  if (!context) return false;
  // Pure Ed25519 hashes the message itself: no digest is named.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
    return false;
  }
  // Compared with 1 because the call may also return negative values on errors, which would read
  // as true.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

ReleaseListReading refusal(ReleaseListProblem problem) {
  ReleaseListReading reading;
  reading.problem = problem;
  return reading;
}

}  // namespace

// The id is compared as text with the lowercase id on the signature line, so the digest text must
// be lowercase too.
ReleaseKey releaseKeyOf(const std::array<uint8_t, 32>& raw) {
  ReleaseKey key;
  key.key = raw;
  key.id = hexText(sha256Of(std::span<const uint8_t>(raw))).substr(0, keyIdLength);
  return key;
}

// Collects keys from free text: a run of exactly 64 hexadecimal digits is a key, and whatever else
// stands there is skipped. A run of 128 digits gives no key, so two keys need a separator between
// them. Order and repeats are kept.
std::vector<ReleaseKey> parseReleaseKeys(BytesView text) {
  std::vector<ReleaseKey> keys;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && hexDigitValue(text[end]) >= 0) ++end;
    if (end - at == 64) {
      std::array<uint8_t, 32> raw{};
      for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<uint8_t>(hexDigitValue(text[at + 2 * i]) * 16 +
                                      hexDigitValue(text[at + 2 * i + 1]));
      }
      keys.push_back(releaseKeyOf(raw));
    }
    // Moves one byte on when no digit stood here; otherwise the loop would never end.
    at = end == at ? at + 1 : end;
  }
  return keys;
}

// Seconds since 1970 for a UTC time in exactly this shape; "1970-01-02T00:00:10Z" gives 86410. A
// second of 60 is refused, and with years from 1970 on the result is never negative.
std::optional<int64_t> parseUtcTime(BytesView text) {
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr BytesView shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isDigit(text[i]) : text[i] != shape[i]) return std::nullopt;
  }
  const auto number = [&](size_t at, size_t digits) {
    unsigned value = 0;
    for (size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<unsigned>(text[at + i] - '0');
    return value;
  };
  const unsigned year = number(0, 4);
  const unsigned month = number(5, 2);
  const unsigned day = number(8, 2);
  const unsigned hour = number(11, 2);
  const unsigned minute = number(14, 2);
  const unsigned second = number(17, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Undoes daysFromCivil and writes the day first, then month, year and time.
Text utcTimeText(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a moment before 1970 needs a step back: -1 becomes day -1
  // with 86399 seconds left, which is 31.12.1969 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date of a day count (days since 1970-01-01).
  const int64_t shifted = days + 719468;
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(shifted - era * 146097);
  // The corrections take out leap days before dividing by 365. Without them the era's last day,
  // 146096, would give year 400; with them it gives 399.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Again counted from March as 0, so indexes 10 and 11 are January and February and belong to the
  // next calendar year.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return formatText(u"%.2u.%.2u.%.4u %.2u:%.2u:%.2u",
                    {day, month, static_cast<uint32_t>(year), static_cast<uint32_t>(rest / 3600),
                     static_cast<uint32_t>(rest / 60 % 60), static_cast<uint32_t>(rest % 60)});
}

// Writes uppercase digits because unescapeField refuses lowercase ones: a tab becomes "%09".
Bytes escapeReleaseField(BytesView value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  Bytes escaped;
  for (const char c : value) {
    const auto byte = static_cast<uint8_t>(c);
    if (needsEscape(byte)) {
      escaped += '%';
      escaped += digits[byte >> 4];
      escaped += digits[byte & 0x0F];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Expects bytes whose signature was already verified. The closing newline it demands is what lets
// the search for each line's end succeed.
ReleaseListReading parseReleaseBody(BytesView signedPart) {
  if (signedPart.empty() || signedPart.back() != '\n') {
    return refusal(ReleaseListProblem::malformed);
  }
  ReleaseListReading reading;
  ReleaseList& list = reading.list;
  std::unordered_set<Bytes> names;
  // Last components, compared byte for byte. Names that differ only in letter case pass here;
  // checkRelease compares them by the platform's file key.
  std::unordered_set<Bytes> components;
  size_t lineNumber = 0;
  size_t start = 0;
  while (start < signedPart.size()) {
    const size_t end = signedPart.find('\n', start);
    const BytesView line = signedPart.substr(start, end - start);
    start = end + 1;
    ++lineNumber;

    // Splitting comes before unescaping, so an escaped tab stays part of its value.
    const std::vector<BytesView> rawFields = splitFields(line);
    // An empty line has a single field and is refused here.
    if (rawFields.size() < 2 || !isKindWord(rawFields[0])) {
      return refusal(ReleaseListProblem::malformed);
    }
    std::vector<Bytes> fields;
    fields.reserve(rawFields.size());
    for (const BytesView raw : rawFields) {
      // Done for kinds this loader does not know as well, so their lines must still be escaped
      // correctly.
      std::optional<Bytes> value = unescapeField(raw);
      if (!value) return refusal(ReleaseListProblem::malformed);
      fields.push_back(std::move(*value));
    }
    const Bytes& kind = fields[0];
    const bool headerKind = kind == formatName || kind == "release" || kind == "signed" ||
                            kind == "expires" || kind == signatureKind;

    // The first four lines come in a fixed order with one value each; later lines are told apart
    // by their kind.
    if (lineNumber <= 4) {
      static constexpr BytesView expected[] = {formatName, "release", "signed", "expires"};
      if (kind != expected[lineNumber - 1] || fields.size() != 2) {
        return refusal(ReleaseListProblem::malformed);
      }
      const Bytes& value = fields[1];
      if (lineNumber == 1) {
        if (value != "1") return refusal(ReleaseListProblem::malformed);
      } else if (lineNumber == 2) {
        const std::optional<uint64_t> release =
            parseDecimal(value, 1, std::numeric_limits<uint64_t>::max());
        if (!release) return refusal(ReleaseListProblem::malformed);
        list.release = *release;
      } else {
        const std::optional<int64_t> moment = parseUtcTime(value);
        if (!moment) return refusal(ReleaseListProblem::malformed);
        (lineNumber == 3 ? list.signedAt : list.expiresAt) = *moment;
        // A list that expires at the moment it was signed is refused too.
        if (lineNumber == 4 && list.expiresAt <= list.signedAt) {
          return refusal(ReleaseListProblem::malformed);
        }
      }
      continue;
    }
    // Past the header, a second header line or a signature line would leave two answers to one
    // question.
    if (headerKind) return refusal(ReleaseListProblem::malformed);
    // Names are compared after unescaping. Lines of unknown kinds in between do not break the
    // link, since the last entry stays the same.
    if (kind == "patch") {
      // A patch belongs to the file line just before it (and its other patches): one for a
      // file not listed, or listed elsewhere, says the list was not made by the publisher's
      // tools.
      if (fields.size() != patchLineFields || list.entries.empty() ||
          list.entries.back().fileName != fields[1]) {
        return refusal(ReleaseListProblem::malformed);
      }
      SignedPatch patch;
      // A base may have 0 bytes, the patch itself at least 1.
      const std::optional<uint64_t> baseLength = parseDecimal(fields[2], 0, longestFile);
      const std::optional<uint64_t> patchLength = parseDecimal(fields[4], 1, longestFile);
      if (!baseLength || !patchLength || !parseDigestField(fields[3], patch.baseSha256) ||
          !parseDigestField(fields[5], patch.sha256)) {
        return refusal(ReleaseListProblem::malformed);
      }
      patch.baseLength = *baseLength;
      patch.length = *patchLength;
      // The patch from nothing applies to no bytes, and no bytes have one digest.
      if (patch.baseLength == 0 && patch.baseSha256 != sha256Of(BytesView())) {
        return refusal(ReleaseListProblem::malformed);
      }
      list.entries.back().signedFile.patches.push_back(patch);
      continue;
    }
    // Kinds that a later format adds are not this loader's to read.
    if (kind != "file") continue;
    if (fields.size() != fileLineFields) return refusal(ReleaseListProblem::malformed);

    // Options, version, time and size stay as text for checkRelease to compare with the file list.
    // The length in field 6 is a separate number, from 1 up.
    ReleaseEntry entry;
    entry.fileName = fields[1];
    entry.options = fields[2];
    entry.version = fields[3];
    entry.time = fields[4];
    entry.size = fields[5];
    const std::optional<uint64_t> length = parseDecimal(fields[6], 1, longestFile);
    if (!length) return refusal(ReleaseListProblem::malformed);
    entry.signedFile.length = *length;
    if (!parseDigestField(fields[7], entry.signedFile.sha256)) {
      return refusal(ReleaseListProblem::malformed);
    }
    // Two lines for one file beside the loader: which of them would be installed is
    // anyone's guess, so neither is.
    if (!names.insert(entry.fileName).second ||
        !components.insert(Bytes(lastComponentOf(entry.fileName))).second) {
      ReleaseListReading duplicate = refusal(ReleaseListProblem::duplicate);
      duplicate.duplicateName = entry.fileName;
      return duplicate;
    }
    list.entries.push_back(std::move(entry));
  }
  // Fewer lines mean the header is incomplete. The four header lines alone are accepted, as a list
  // without files.
  if (lineNumber < 4) return refusal(ReleaseListProblem::malformed);
  return reading;
}

ReleaseListReading readReleaseList(BytesView bytes, std::span<const ReleaseKey> keys) {
  // The signature line is the last line and ends the file.
  if (bytes.empty() || bytes.back() != '\n') return refusal(ReleaseListProblem::notSigned);
  // Starts the search before the final newline. In "abc\nsig\n" it finds index 3, so the signed
  // part is "abc\n", its newline included, and the line is "sig".
  const size_t previousEnd = bytes.rfind('\n', bytes.size() - 2);
  const size_t lineStart = previousEnd == BytesView::npos ? 0 : previousEnd + 1;
  const BytesView signedPart = bytes.substr(0, lineStart);
  const BytesView line = bytes.substr(lineStart, bytes.size() - 1 - lineStart);

  const std::vector<BytesView> fields = splitFields(line);
  if (fields.size() != 3 || fields[0] != signatureKind || fields[1].size() != keyIdLength ||
      !std::all_of(fields[1].begin(), fields[1].end(), isLowerHexDigit) ||
      fields[2].size() != signatureTextLength) {
    return refusal(ReleaseListProblem::notSigned);
  }
  // One spelling only: the decoder skips what is not base64, so the text must be exactly the
  // encoding of what it decodes to.
  const Text signatureText = fromSingleBytes(fields[2]);
  const Bytes signature = base64DecodeBytes(signatureText);
  if (signature.size() != signatureLength || base64EncodeBytes(signature) != signatureText) {
    return refusal(ReleaseListProblem::notSigned);
  }
  // A second signature line earlier on could be taken by another reader for the one that
  // counts.
  for (size_t at = 0; at < signedPart.size();) {
    // The signed part is empty or ends with a newline, so inside the loop there is always one to
    // find.
    const size_t end = signedPart.find('\n', at);
    if (signedPart.substr(at, end - at).starts_with("signature\t")) {
      return refusal(ReleaseListProblem::notSigned);
    }
    at = end + 1;
  }

  bool verified = false;
  // The id only selects which keys to try; the signature decides. If keys share an id, each is
  // tried until one verifies.
  for (const ReleaseKey& key : keys) {
    if (key.id == fields[1] && verifyEd25519(key, signedPart, signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return refusal(ReleaseListProblem::badSignature);
  // Content is parsed only after a key has verified it, and from the very bytes that were signed.
  return parseReleaseBody(signedPart);
}

}  // namespace loader
