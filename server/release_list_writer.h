#pragma once
// The signed release list as text: what a release is (its number, when it was signed, until
// when it holds, and every file with its list attributes, length and SHA-256), written byte
// for byte as the loader reads it. Pure: values in, bytes out; the one signature comes from
// a ReleaseKey (release_key.h), which alone touches the private key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"

namespace loader::server {

class ReleaseKey;

// A patch the release offers for a file: a zstd frame that, with the bytes of an earlier
// content of the file (the base) as its reference prefix, decodes to the file's content. The
// patch "from nothing" has a base of no bytes: the content compressed alone.
struct ReleasePatch {
  uint64_t baseLength = 0;
  Sha256Digest baseSha256{};
  uint64_t patchLength = 0;
  Sha256Digest patchSha256{};
  bool operator==(const ReleasePatch&) const = default;
};

// One client file as the release lists it. The five attributes are the bytes the file list
// carries for it, exactly as the server serves them.
struct ReleaseFile {
  std::string fileName;
  std::string options;
  std::string version;
  std::string time;
  std::string size;
  uint64_t length = 0;
  Sha256Digest sha256{};
  // Listed after the file's line, one per base, no base twice.
  std::vector<ReleasePatch> patches;
};

struct ReleaseList {
  uint64_t release = 0;
  int64_t signedAt = 0;   // seconds since the epoch, UTC
  int64_t expiresAt = 0;  // later than signedAt
  std::vector<ReleaseFile> files;  // in FileName byte order
};

inline constexpr std::string_view releaseListFormatName = "tarvik-release-list";
inline constexpr std::string_view releaseListFormatNumber = "1";
// The largest content a download reply can carry: the loader's reply limit, head included.
inline constexpr uint64_t largestReleaseFileLength = 0x7FFFFFFFu - 4096;

// A field with 0x00-0x1F, 0x7F and "%" written as "%XX" (uppercase), every other byte as
// it is: one spelling per value, and no byte that would end a field or a line.
std::string escapeReleaseField(std::string_view value);
// "YYYY-MM-DDTHH:MM:SSZ"; none for a moment outside the years 0000-9999.
std::optional<std::string> utcTimeText(int64_t secondsSinceEpoch);
// The inverse, exactly that form and a real date; none for anything else.
std::optional<int64_t> parseUtcTime(std::string_view text);
// The first 16 lowercase hex digits of the SHA-256 of a raw Ed25519 public key.
std::string releaseKeyId(std::span<const uint8_t, 32> publicKey);

// Why the list cannot be written, empty when it can: a release number of 0, an expiry not
// after the signing, files out of byte order or named twice, a length a reply cannot carry.
std::string unwritableReason(const ReleaseList& list);

// The SHA-256 of no bytes: the base of a patch from nothing.
const Sha256Digest& emptySha256();

// Every line before the signature line, each ended by LF: the bytes the signature covers.
// Call only for a list unwritableReason accepts.
std::string releaseListBody(const ReleaseList& list);
// The last line: "signature", the key id and the base64 of the 64-byte signature, LF.
std::string signatureLine(std::string_view keyId, std::span<const uint8_t, 64> signature);

// The whole file, signed with `key`; none with the reason in `error`.
std::optional<std::string> signedReleaseList(const ReleaseList& list, const ReleaseKey& key,
                                             std::string& error);

}  // namespace loader::server
