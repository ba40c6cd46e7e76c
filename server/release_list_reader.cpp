/*
 * Parses a signed release list strictly, so that a value has one accepted spelling.
 * readReleaseList cuts the bytes into lines, checks the four header lines and the form of the last
 * line, then walks the lines between them, attaching each patch to the file read last. Fields are
 * cut at tabs before they are unescaped, so an escaped tab inside a value cannot split it. The
 * writer's unwritableReason has the final say over the whole value.
 */
#include "release_list_reader.h"

#include <vector>

#include "base/text.h"

namespace loader::server {

namespace {

// Empty fields are kept: "a", two tabs and "b" give three fields, and an empty line gives one. The
// views point into the caller's bytes, and callers can therefore rely on fields[0] being there.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Decimal without sign or leading zero, within [1, highest].
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t highest) {
  // Twenty digits are enough for UINT64_MAX and bound the loop. A lone "0" passes here and is
  // refused after the loop.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit against `highest` before computing it, so nothing overflows. With
    // highest 2147479551 and value 214747955, digit 1 gives the bound 214747955 and passes; digit
    // 2 gives 214747954 and is refused. `highest` must be at least 9, or the subtraction could
    // wrap.
    if (value > (highest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Run before parseSha256Hex, so that uppercase digits are refused whatever that function accepts.
bool isDigestText(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Holds for unknown kinds as well: "file-note" would be passed over, while "File" or "patch2"
// makes the whole list invalid.
bool isKindWord(std::string_view kind) {
  if (kind.empty()) return false;
  for (const char c : kind) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> unescapeReleaseField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and pass
    // for control bytes.
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (byte != '%') {
      out.push_back(field[i]);
      continue;
    }
    // Both digits must lie inside the field: "%0" has size 2 and fails, "%09" has size 3 and goes
    // on.
    if (i + 2 >= field.size()) return std::nullopt;
    const char high = field[i + 1], low = field[i + 2];
    const auto upperHex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    const int h = upperHex(high), l = upperHex(low);
    if (h < 0 || l < 0) return std::nullopt;
    const auto value = static_cast<unsigned char>(h * 16 + l);
    // Accepts just the bytes escapeReleaseField escapes: "%25" gives "%", but "%41" is refused
    // because "A" is written plainly.
    if (!(value < 0x20 || value == 0x7F || value == '%')) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

std::optional<ReleaseList> readReleaseList(std::string_view bytes, std::string& error) {
  const auto fail = [&error](std::string reason) {
    error = std::move(reason);
    return std::nullopt;
  };
  // A list cut off in the middle of its last line is caught here.
  if (bytes.empty() || bytes.back() != '\n') return fail("the list does not end with a line end");
  std::vector<std::string_view> lines;
  // The final line end is left out, or the split would yield an empty last line and hide the
  // signature line.
  for (std::string_view rest = bytes.substr(0, bytes.size() - 1);;) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Four header lines and the signature; a release without files is therefore accepted.
  if (lines.size() < 5) return fail("the list is too short");
  const std::vector<std::string_view> header = fieldsOf(lines[0]);
  if (header.size() != 2 || header[0] != releaseListFormatName ||
      header[1] != releaseListFormatNumber) {
    return fail("not a release list of format 1");
  }
  ReleaseList list;
  const std::vector<std::string_view> release = fieldsOf(lines[1]);
  const std::vector<std::string_view> signedAt = fieldsOf(lines[2]);
  const std::vector<std::string_view> expiresAt = fieldsOf(lines[3]);
  std::optional<uint64_t> number;
  std::optional<int64_t> signedTime, expiryTime;
  // The order matters: each size is checked before its fields are indexed, and both times are
  // parsed before they are compared. Past this condition all three optionals hold a value.
  if (release.size() != 2 || release[0] != "release" ||
      !(number = parseDecimal(release[1], UINT64_MAX)) || signedAt.size() != 2 ||
      signedAt[0] != "signed" || !(signedTime = parseUtcTime(signedAt[1])) ||
      expiresAt.size() != 2 || expiresAt[0] != "expires" ||
      !(expiryTime = parseUtcTime(expiresAt[1])) || *expiryTime <= *signedTime) {
    return fail("the release, signed and expires lines are malformed");
  }
  list.release = *number;
  list.signedAt = *signedTime;
  list.expiresAt = *expiryTime;

  const std::vector<std::string_view> signature = fieldsOf(lines.back());
  // 88 is the base64 length of 64 bytes: 22 groups of 4 characters. Of the key id and signature
  // just the lengths are tested, not the characters.
  if (signature.size() != 3 || signature[0] != "signature" || signature[1].size() != 16 ||
      signature[2].size() != 88) {
    return fail("the last line is no signature line");
  }
  // Starts after the header and stops short of the signature line, already checked above.
  for (size_t i = 4; i + 1 < lines.size(); ++i) {
    const std::vector<std::string_view> fields = fieldsOf(lines[i]);
    if (fields.size() < 2 || !isKindWord(fields[0])) return fail("a line has no kind");
    // Without this test a second header or signature line would be passed over below as an unknown
    // kind.
    if (fields[0] == "signature" || fields[0] == releaseListFormatName || fields[0] == "release" ||
        fields[0] == "signed" || fields[0] == "expires") {
      return fail("a header or signature line is repeated");
    }
    if (fields[0] == "patch") {
      // A patch belongs to the file line above it and to nothing else.
      if (fields.size() != 6) return fail("a patch line has the wrong number of fields");
      const std::optional<std::string> name = unescapeReleaseField(fields[1]);
      // Compared unescaped, as the file name is stored. A line of unknown kind in between does not
      // break the link, since it leaves list.files as it was.
      if (!name || list.files.empty() || list.files.back().fileName != *name) {
        return fail("a patch line does not follow the line of its file");
      }
      ReleasePatch patch;
      const std::optional<uint64_t> patchLength = parseDecimal(fields[4], largestReleaseFileLength);
      // parseDecimal refuses zero, so the base of no bytes needs its own case. That its digest is
      // the one of empty content is checked by unwritableReason.
      const bool noBase = fields[2] == "0";
      const std::optional<uint64_t> baseLength =
          noBase ? std::optional<uint64_t>(0) : parseDecimal(fields[2], largestReleaseFileLength);
      if (!baseLength || !patchLength || !isDigestText(fields[3]) || !isDigestText(fields[5]) ||
          !parseSha256Hex(fields[3], patch.baseSha256) ||
          !parseSha256Hex(fields[5], patch.patchSha256)) {
        return fail("a patch line's lengths or digests are malformed: " + *name);
      }
      patch.baseLength = *baseLength;
      patch.patchLength = *patchLength;
      list.files.back().patches.push_back(patch);
      continue;
    }
    if (fields[0] != "file") continue;
    if (fields.size() != 8) return fail("a file line has the wrong number of fields");
    ReleaseFile file;
    // The order of these pointers is the field order on the line and must match the one in
    // releaseListBody.
    std::string* attributes[] = {&file.fileName, &file.options, &file.version, &file.time,
                                 &file.size};
    for (size_t a = 0; a < std::size(attributes); ++a) {
      std::optional<std::string> value = unescapeReleaseField(fields[1 + a]);
      if (!value) return fail("a file line holds a malformed escape");
      *attributes[a] = std::move(*value);
    }
    const std::optional<uint64_t> length = parseDecimal(fields[6], largestReleaseFileLength);
    if (!length || !isDigestText(fields[7]) || !parseSha256Hex(fields[7], file.sha256)) {
      return fail("a file line's length or SHA-256 is malformed: " + file.fileName);
    }
    file.length = *length;
    // Strictly less refuses disorder and duplicates in one test.
    if (!list.files.empty() && !(list.files.back().fileName < file.fileName)) {
      return fail("the files are not in name order, or one is named twice: " + file.fileName);
    }
    list.files.push_back(std::move(file));
  }
  // What the writer refuses to write is no list its own tools made.
  const std::string unwritable = unwritableReason(list);
  // Adds rules that the loop does not check, such as two patches for one base or two files with
  // the same last name component.
  if (!unwritable.empty()) return fail(unwritable);
  return list;
}

}  // namespace loader::server
