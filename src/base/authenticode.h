#pragma once
// The parts of a signed Windows executable image (PE/COFF) that an Authenticode check needs:
// which bytes the signed digest covers, the PKCS#7 SignedData of the certificate table, and
// the digest that the signature's SpcIndirectDataContent carries. Pure: bytes in, values out.
#include <cstdint>
#include <span>
#include <vector>

namespace loader {

enum class ImageCheck {
  ok,
  notAnImage,   // no MZ and PE headers, or headers that run past the end
  noSignature,  // a valid image without a certificate table
  malformed,    // a certificate table that cannot be read or holds more than one signature
                // and its alignment padding
};

struct ByteRange {
  size_t offset = 0;
  size_t length = 0;
};

struct AuthenticodeLayout {
  // Hashed in this order: everything but the checksum field, the certificate-table entry of
  // the data directory and the certificate table itself; bytes after the table included.
  std::vector<ByteRange> hashedRanges;
  // DER of the PKCS#7 SignedData in the table's one WIN_CERTIFICATE entry, without the
  // entry's alignment padding.
  std::span<const uint8_t> signedData;
};

ImageCheck parseAuthenticodeLayout(std::span<const uint8_t> image, AuthenticodeLayout& layout);

enum class DigestAlgorithm { unknown, sha1, sha256, sha384, sha512 };

struct IndirectDataDigest {
  DigestAlgorithm algorithm = DigestAlgorithm::unknown;
  std::span<const uint8_t> digest;
  // The content octets of the SpcIndirectDataContent SEQUENCE: what the signer's
  // messageDigest attribute was computed over.
  std::span<const uint8_t> signedContent;
};

// Reads the DER of an SpcIndirectDataContent (the SEQUENCE with its tag and length).
bool parseIndirectData(std::span<const uint8_t> der, IndirectDataDigest& result);

}  // namespace loader
