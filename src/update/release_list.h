#pragma once
// The publisher's signed release list: which release the server offers, until when the
// signature holds, and the exact length and SHA-256 of every file of it. The bytes are
// verified against the keys built into the loader before anything in them is read.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "update/signed_file.h"

namespace loader {

// A publisher's Ed25519 public key (the raw 32 bytes) and its key id: the first 16 lowercase
// hexadecimal digits of the key's SHA-256, which names the key in a signature line.
struct ReleaseKey {
  std::array<uint8_t, 32> key{};
  Bytes id;
};

// The keys of the build option's text: runs of exactly 64 hexadecimal digits, separated by
// anything else (";" or ","). Nothing else is taken from the text.
std::vector<ReleaseKey> parseReleaseKeys(BytesView text);
ReleaseKey releaseKeyOf(const std::array<uint8_t, 32>& raw);

// One "file" line: the five attribute values as the server serves them in the file list
// (bytes in the client's ANSI code page, unescaped) and what was signed of the content.
struct ReleaseEntry {
  Bytes fileName;
  Bytes options;
  Bytes version;
  Bytes time;
  Bytes size;
  SignedFile signedFile;
};

struct ReleaseList {
  uint64_t release = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  int64_t signedAt = 0;
  int64_t expiresAt = 0;
  // In the order of the list (FileName byte order).
  std::vector<ReleaseEntry> entries;
};

enum class ReleaseListProblem {
  none,
  // No signature line, more than one, or one that is not exactly a key id and a signature.
  notSigned,
  // Signed by no built-in key, or the signature does not hold over the bytes.
  badSignature,
  // Signed, but the body is not a list of this format.
  malformed,
  // Two "file" lines name one file beside the loader (`duplicateName` is the second one).
  duplicate,
};

struct ReleaseListReading {
  ReleaseListProblem problem = ReleaseListProblem::none;
  ReleaseList list;
  Bytes duplicateName;
};

// Verifies the signature over the exact bytes, then (only then) parses the signed part.
ReleaseListReading readReleaseList(BytesView bytes, std::span<const ReleaseKey> keys);

// The strict parse of the part before the signature line (every byte up to and including the
// LF before "signature"), without any check of who wrote it: for readReleaseList and for
// tests and fuzzing. Duplicates are judged by bytes: the same FileName, or the same last
// component (the text after the last "\", "/" or ":" that is followed by neither slash).
ReleaseListReading parseReleaseBody(BytesView signedPart);

// "YYYY-MM-DDTHH:MM:SSZ" read as seconds since 1970 UTC; none unless exactly that form with
// a real date and time (years 1970 to 9999).
std::optional<int64_t> parseUtcTime(BytesView text);
// "dd.mm.yyyy hh:mm:ss" of seconds since 1970 UTC.
Text utcTimeText(int64_t seconds);

// Writes a field the way the list spells it (one spelling per value): 0x00-0x1F, 0x7F and
// "%" as "%XX", every other byte as it is. For tests and the tools that write lists.
Bytes escapeReleaseField(BytesView value);

}  // namespace loader
