/*
 * Finds the inputs an Authenticode check works on and does no cryptography itself.
 * parseAuthenticodeLayout walks a PE image from its MZ header to the certificate table and gives
 * the ranges to hash plus the PKCS#7 bytes; parseIndirectData reads the SpcIndirectDataContent,
 * which the caller has to take out of the signature first, and gives the digest to compare with.
 * Large offsets and lengths from the input are tested by subtracting from a size already known to
 * be big enough, so the tests cannot wrap. The spans handed back are views into the caller's
 * buffers, which must outlive them.
 */
#include "base/authenticode.h"

#include <algorithm>
#include <array>

namespace loader {

namespace {

// Does no bounds check of its own: the caller must have made sure that `at` and the byte after it
// lie inside `b`. The same holds for the four bytes of read32.
uint32_t read16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}
uint32_t read32(std::span<const uint8_t> b, size_t at) {
  return read16(b, at) | read16(b, at + 2) << 16;
}

constexpr size_t coffHeaderSize = 20;
constexpr uint32_t pe32Magic = 0x10b;
constexpr uint32_t pe32PlusMagic = 0x20b;
constexpr size_t checksumOffset = 64;  // in the optional header, both formats
constexpr uint32_t certificateTableIndex = 4;
constexpr uint32_t winCertRevision2 = 0x0200;
constexpr uint32_t winCertTypePkcsSignedData = 0x0002;

// The length, header included, of the DER SEQUENCE at the start of `bytes`; 0 when there is
// none that fits.
size_t derElementLength(std::span<const uint8_t> bytes) {
  // Example: 30 82 01 00 announces two length bytes holding 256, so the header is 4 bytes and the
  // result 260, provided that many bytes are there.
  if (bytes.size() < 2 || bytes[0] != 0x30) return 0;
  size_t length = bytes[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    // Refuses the indefinite form (count 0) and lengths of more than four bytes. Once this passes,
    // `header` cannot exceed bytes.size(), which the subtraction below relies on.
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return 0;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
    header += count;
  }
  if (length > bytes.size() - header) return 0;
  return header + length;
}

}  // namespace

ImageCheck parseAuthenticodeLayout(std::span<const uint8_t> image, AuthenticodeLayout& layout) {
  // Cleared first and filled only after the last check, so any result but ok leaves the layout
  // empty.
  layout = {};
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return ImageCheck::notAnImage;
  const size_t pe = read32(image, 0x3c);
  // Comparing `pe` with the size first keeps the subtraction from wrapping; passing both tests
  // also proves that `optional` below is not past the end.
  if (pe > image.size() || image.size() - pe < 4 + coffHeaderSize) return ImageCheck::notAnImage;
  if (image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] != 0 || image[pe + 3] != 0) {
    return ImageCheck::notAnImage;
  }
  const size_t optionalSize = read16(image, pe + 4 + 16);
  const size_t optional = pe + 4 + coffHeaderSize;
  if (image.size() - optional < optionalSize || optionalSize < 2) return ImageCheck::notAnImage;
  const uint32_t magic = read16(image, optional);
  // Where the directory count stands in the optional header. PE32+ has it 16 bytes later because
  // some of its fields are 64 bits wide.
  size_t countOffset = 0;
  if (magic == pe32Magic) {
    countOffset = 92;
  } else if (magic == pe32PlusMagic) {
    countOffset = 108;
  } else {
    return ImageCheck::notAnImage;
  }
  if (optionalSize < countOffset + 4) return ImageCheck::notAnImage;
  const uint32_t directoryCount = read32(image, optional + countOffset);
  const size_t directories = optional + countOffset + 4;
  // Both the count and the header's real size must reach entry 4. For PE32 that takes 92 + 4 + 5 *
  // 8 = 136 bytes, for PE32+ 152. An image too short for the entry is simply unsigned, not
  // malformed.
  if (directoryCount <= certificateTableIndex ||
      optionalSize < countOffset + 4 + (certificateTableIndex + 1) * 8) {
    return ImageCheck::noSignature;
  }
  const size_t entry = directories + certificateTableIndex * 8;
  // Unlike the other data directories, this one holds a file offset rather than an RVA, so it is
  // used without any section look-up.
  const size_t tableOffset = read32(image, entry);
  const size_t tableSize = read32(image, entry + 4);
  if (tableOffset == 0 || tableSize == 0) return ImageCheck::noSignature;
  // The table must lie after the headers and end within the file; everything before it is
  // covered by the digest.
  if (tableOffset < entry + 8 || tableOffset > image.size() ||
      tableSize > image.size() - tableOffset) {
    return ImageCheck::malformed;
  }
  if (tableSize < 8) return ImageCheck::malformed;
  // The entry's length counts its own 8-byte header, hence the lower limit of 8 and the
  // subtraction of 8 when the DER is cut out.
  const size_t certLength = read32(image, tableOffset);
  if (certLength < 8 || certLength > tableSize) return ImageCheck::malformed;
  if (read16(image, tableOffset + 4) != winCertRevision2 ||
      read16(image, tableOffset + 6) != winCertTypePkcsSignedData) {
    return ImageCheck::malformed;
  }
  // The table holds the one signature and the zeros that align it to 8 bytes, nothing else:
  // a second entry or longer padding would be bytes that no digest covers, where anything
  // could be carried along with a validly signed image.
  const size_t derLength = derElementLength(image.subspan(tableOffset + 8, certLength - 8));
  if (derLength == 0) return ImageCheck::malformed;
  const size_t signatureEnd = tableOffset + 8 + derLength;
  const size_t tableEnd = tableOffset + tableSize;
  // Padding is measured from the end of the DER, not from certLength, so it does not matter
  // whether certLength includes it. Example: a DER of 1005 bytes ends 1013 bytes into the table,
  // and a table of 1016 leaves three bytes, which must be zero. The subtraction cannot wrap, as
  // derLength is at most tableSize - 8.
  if (tableEnd - signatureEnd >= 8 ||
      std::any_of(image.begin() + static_cast<std::ptrdiff_t>(signatureEnd),
                  image.begin() + static_cast<std::ptrdiff_t>(tableEnd),
                  [](uint8_t b) { return b != 0; })) {
    return ImageCheck::malformed;
  }

  const size_t checksum = optional + checksumOffset;
  // The gaps between these ranges are the 4-byte checksum and the 8-byte directory entry, both of
  // which change when an image is signed. The entry lies 128 (PE32) or 144 (PE32+) bytes into the
  // optional header, well after the checksum at 64, so the middle length is 60 or 76 and never
  // negative.
  layout.hashedRanges = {
      {0, checksum},
      {checksum + 4, entry - (checksum + 4)},
      {entry + 8, tableOffset - (entry + 8)},
  };
  // Bytes after the table are part of the image as the system hashes it, so anything
  // appended to a signed image breaks its signature.
  if (tableEnd < image.size()) layout.hashedRanges.push_back({tableEnd, image.size() - tableEnd});
  layout.signedData = image.subspan(tableOffset + 8, derLength);
  return ImageCheck::ok;
}

namespace {

// A minimal DER reader: definite lengths only, as DER requires.
struct Der {
  // What is still unread. A successful next() moves it past the element; a failed one leaves it
  // and the outputs as they were.
  std::span<const uint8_t> rest;

  // Takes one element with the expected tag. `content` gets the bytes after tag and length,
  // `whole`, if given, the element with them. Nested structures are read by starting another Der
  // on `content`.
  bool next(uint8_t expectedTag, std::span<const uint8_t>& content,
            std::span<const uint8_t>* whole = nullptr) {
    if (rest.size() < 2 || rest[0] != expectedTag) return false;
    size_t length = rest[1];
    size_t header = 2;
    if (length & 0x80) {
      const size_t bytes = length & 0x7f;
      if (bytes == 0 || bytes > 4 || rest.size() < 2 + bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length << 8 | rest[2 + i];
      header += bytes;
    }
    if (length > rest.size() - header) return false;
    content = rest.subspan(header, length);
    if (whole) *whole = rest.subspan(0, header + length);
    rest = rest.subspan(header + length);
    return true;
  }
};

constexpr uint8_t sequenceTag = 0x30;
constexpr uint8_t oidTag = 0x06;
constexpr uint8_t octetStringTag = 0x04;

DigestAlgorithm algorithmOf(std::span<const uint8_t> oid) {
  static constexpr std::array<uint8_t, 5> sha1 = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
  static constexpr std::array<uint8_t, 8> nistPrefix = {0x60, 0x86, 0x48, 0x01,
                                                        0x65, 0x03, 0x04, 0x02};
  if (std::ranges::equal(oid, sha1)) return DigestAlgorithm::sha1;
  // The length test must come first: it guarantees the eight bytes that std::equal reads and the
  // ninth that selects the digest.
  if (oid.size() == 9 && std::equal(nistPrefix.begin(), nistPrefix.end(), oid.begin())) {
    switch (oid[8]) {
      case 1: return DigestAlgorithm::sha256;
      case 2: return DigestAlgorithm::sha384;
      case 3: return DigestAlgorithm::sha512;
      default: break;
    }
  }
  return DigestAlgorithm::unknown;
}

}  // namespace

bool parseIndirectData(std::span<const uint8_t> der, IndirectDataDigest& result) {
  result = {};
  Der outer{der};
  std::span<const uint8_t> indirect;
  // Nothing may follow the outer SEQUENCE; bytes left over there make the whole input invalid.
  if (!outer.next(sequenceTag, indirect) || !outer.rest.empty()) return false;
  Der fields{indirect};
  std::span<const uint8_t> data, digestInfo;
  // `data` is read only to step over it and reach the digest info behind it.
  if (!fields.next(sequenceTag, data) || !fields.next(sequenceTag, digestInfo)) return false;
  Der info{digestInfo};
  std::span<const uint8_t> algorithmId, digest;
  if (!info.next(sequenceTag, algorithmId) || !info.next(octetStringTag, digest)) return false;
  Der algorithm{algorithmId};
  std::span<const uint8_t> oid;
  if (!algorithm.next(oidTag, oid)) return false;
  // An unlisted algorithm does not fail the parse: the function returns true with `unknown`, which
  // the caller has to test for.
  result.algorithm = algorithmOf(oid);
  result.digest = digest;
  result.signedContent = indirect;
  return true;
}

}  // namespace loader
