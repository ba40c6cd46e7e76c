/*
 * Turns a ReleaseList into its signed text, and holds the format's rules for times, escapes and
 * permitted values, which the reader shares. signedReleaseList drives the work: unwritableReason
 * must accept the list first, releaseListBody then writes the lines, the key signs exactly those
 * bytes, and signatureLine is appended. The body writer checks nothing itself, so that order has
 * to stay. The date helpers convert between day counts and calendar dates by integer arithmetic
 * alone.
 */
#include "release_list_writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "release_key.h"

namespace loader::server {

namespace {

// The percent sign is included so that unescaping is unambiguous: a literal "%09" is written as
// "%2509" and does not come back as a tab.
bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == 0x7F || byte == '%'; }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms):
// exact for every year, with no dependence on the machine's time zone or time_t width.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2;
  // Floor division into 400-year eras. Year -1, reached from January of year 0, gives era -1 and
  // yearOfEra 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 61 for May. Adding -3 to an unsigned month wraps around to the right value.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the era is 4 and dayOfEra 135080, and the result is 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days gone by, so that dividing by 365 is exact. On the era's last day,
  // 146096 - 100 + 4 - 1 = 145999 gives year 399; without the last term it would give 400.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of daysFromCivil: day 306 gives shifted month 10, which is January,
  // day 1.
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
  // January and February go back to the calendar year that daysFromCivil moved them out of.
  return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// The last path component, ASCII letters folded: the loader writes every file beside itself
// under that name, and Windows compares names without regard to case.
std::string foldedLastComponent(std::string_view fileName) {
  const size_t slash = fileName.rfind('/');
  // "data/Client.EXE" and "client.exe" both come out as "client.exe".
  std::string last(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
  for (char& c : last) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return last;
}

}  // namespace

std::string escapeReleaseField(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (needsEscape(byte)) {
      out.push_back('%');
      // High digit first: a tab, 0x09, becomes "%09". The reader takes uppercase digits alone.
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> utcTimeText(int64_t secondsSinceEpoch) {
  // Floor division, so that moments before 1970 land on the right day.
  int64_t days = secondsSinceEpoch / 86400;
  // C++ division rounds toward zero: -1 gives day 0 and rest -1, corrected to day -1 and rest
  // 86399, which is 1969-12-31T23:59:59Z.
  int64_t rest = secondsSinceEpoch % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  // Other years would need a sign or a fifth digit and break the fixed width parseUtcTime expects.
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                static_cast<unsigned>(rest % 60));
  return std::string(text);
}

std::optional<int64_t> parseUtcTime(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SSZ": the digits' places and the separators between them.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A "d" in the shape stands for any digit; every other character must match itself. The lambda
    // below relies on this and checks nothing.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  const auto number = [text](size_t at, size_t digits) {
    unsigned value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Second 60 is refused, so leap seconds have no spelling. The upper bound of the day is left to
  // the round trip below.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil(year, month, day);
  // A day past the month's end would roll into the next month: refuse it.
  const CivilDate back = civilFromDays(days);
  // 2023-02-29 comes back as March 1 and is refused; 2024-02-29 comes back unchanged.
  if (back.month != month || back.day != day) return std::nullopt;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string releaseKeyId(std::span<const uint8_t, 32> publicKey) {
  const Bytes hex = hexText(sha256Of(std::span<const uint8_t>(publicKey)));
  return hex.substr(0, 16);
}

// Returns the first rule broken, in words fit for the user. It runs before signing and again at
// the end of readReleaseList, so a rule added here also refuses lists already stored.
std::string unwritableReason(const ReleaseList& list) {
  if (list.release == 0) return "the release number must be 1 or more";
  // Ensures that releaseListBody never falls back to an empty time.
  if (!utcTimeText(list.signedAt) || !utcTimeText(list.expiresAt)) {
    return "the signing or expiry time is outside the years 0000-9999";
  }
  if (list.expiresAt <= list.signedAt) return "the expiry must be later than the signing";
  std::vector<std::string> lastComponents;
  for (size_t i = 0; i < list.files.size(); ++i) {
    const ReleaseFile& file = list.files[i];
    if (file.fileName.empty()) return "a file has no name";
    if (i > 0 && !(list.files[i - 1].fileName < file.fileName)) {
      return "the files are not in name order, or one is named twice: " + file.fileName;
    }
    if (file.length == 0 || file.length > largestReleaseFileLength) {
      return "a file of " + std::to_string(file.length) +
             " bytes cannot be sent in one reply: " + file.fileName;
    }
    for (size_t p = 0; p < file.patches.size(); ++p) {
      const ReleasePatch& patch = file.patches[p];
      // A patch of no bytes is refused, but a base of no bytes is allowed: it is the patch from
      // nothing.
      if (patch.patchLength == 0 || patch.patchLength > largestReleaseFileLength ||
          patch.baseLength > largestReleaseFileLength) {
        return "a patch of " + std::to_string(patch.patchLength) + " bytes for a base of " +
               std::to_string(patch.baseLength) + " bytes cannot be offered: " + file.fileName;
      }
      // A length of zero and the digest of empty content must come together or not at all. The
      // second half refuses a base that is already the file's present content.
      if ((patch.baseLength == 0) != (patch.baseSha256 == emptySha256()) ||
          (patch.baseLength == file.length && patch.baseSha256 == file.sha256)) {
        return "a patch's base is not a content it can apply to: " + file.fileName;
      }
      // Looks back at the earlier patches alone, which compares each pair once.
      for (size_t q = 0; q < p; ++q) {
        if (file.patches[q].baseSha256 == patch.baseSha256) {
          return "two patches for one base: " + file.fileName;
        }
      }
    }
    lastComponents.push_back(foldedLastComponent(file.fileName));
  }
  // Byte order does not bring clashing names together: "a/x.dll" and "b/X.dll" may have others
  // between them. Sorting the folded names makes equal ones neighbours.
  std::vector<std::string> sorted = lastComponents;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1]) {
      return "two files would be written to one place beside the loader (" + sorted[i] +
             "; names differing only in case count as one)";
    }
  }
  return std::string();
}

// Computed once, on first use; the reference stays valid for the rest of the program.
const Sha256Digest& emptySha256() {
  static const Sha256Digest digest = sha256Of(std::span<const uint8_t>());
  return digest;
}

std::string releaseListBody(const ReleaseList& list) {
  std::string text;
  text += std::string(releaseListFormatName) + "\t" + std::string(releaseListFormatNumber) + "\n";
  text += "release\t" + std::to_string(list.release) + "\n";
  // The fallback is not reached for a list that unwritableReason accepted.
  text += "signed\t" + utcTimeText(list.signedAt).value_or(std::string()) + "\n";
  text += "expires\t" + utcTimeText(list.expiresAt).value_or(std::string()) + "\n";
  for (const ReleaseFile& file : list.files) {
    text += "file";
    // readReleaseList assigns these fields by position, so a change of order must be made in both
    // places.
    for (const std::string* field :
         {&file.fileName, &file.options, &file.version, &file.time, &file.size}) {
      text += '\t';
      text += escapeReleaseField(*field);
    }
    text += "\t" + std::to_string(file.length) + "\t" +
            hexText(std::span<const uint8_t>(file.sha256)) + "\n";
    // Patches go directly below their file and repeat its name, which the reader compares with the
    // file read last.
    for (const ReleasePatch& patch : file.patches) {
      text += "patch\t" + escapeReleaseField(file.fileName) + "\t" +
              std::to_string(patch.baseLength) + "\t" +
              hexText(std::span<const uint8_t>(patch.baseSha256)) + "\t" +
              std::to_string(patch.patchLength) + "\t" +
              hexText(std::span<const uint8_t>(patch.patchSha256)) + "\n";
    }
  }
  return text;
}

std::string signatureLine(std::string_view keyId, std::span<const uint8_t, 64> signature) {
  // EVP_EncodeBlock writes 4 * 22 = 88 characters and a closing NUL, hence the extra byte. The
  // length it returns leaves out the NUL.
  unsigned char encoded[4 * ((64 + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, signature.data(), static_cast<int>(signature.size()));
  return "signature\t" + std::string(keyId) + "\t" +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length)) + "\n";
}

std::optional<std::string> signedReleaseList(const ReleaseList& list, const ReleaseKey& key,
                                             std::string& error) {
  // Also clears any older text, so `error` is empty after a success.
  error = unwritableReason(list);
  if (!error.empty()) return std::nullopt;
  const std::string body = releaseListBody(list);
  const std::optional<std::array<uint8_t, 64>> signature = key.sign(body);
  if (!signature) {
    error = "the key did not sign";
    return std::nullopt;
  }
  const std::array<uint8_t, 32> publicKey = key.publicKey();
  // The signature covers the body up to and including its last line end, so the body must be
  // appended unchanged. The id comes from the same key that signed.
  return body + signatureLine(releaseKeyId(publicKey), *signature);
}

}  // namespace loader::server
