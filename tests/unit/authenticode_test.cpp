#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../support/tiny_pe.h"
#include "base/authenticode.h"
#include "platform/signature.h"

namespace loader {
namespace {

namespace fs = std::filesystem;
using testing::tinyPe;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets within tinyPe(): optional header at 0x58, its checksum at 0x98, the certificate
// table entry at 0x58 + 96 + 4 * 8.
constexpr size_t certificateEntry = 0x58 + 96 + 32;

// Appends a certificate table of `tableSize` bytes holding one WIN_CERTIFICATE entry of
// `declaredLength` bytes. The entry's content is a DER SEQUENCE of `derLength` bytes (all of
// the entry when 0) and zeros after it.
std::vector<uint8_t> withCertificateTable(std::vector<uint8_t> image, uint32_t declaredLength,
                                          uint16_t revision, uint16_t type, size_t tableSize,
                                          size_t derLength = 0) {
  const size_t offset = image.size();
  image.resize(offset + tableSize, 0);
  put32(image, offset, declaredLength);
  image[offset + 4] = static_cast<uint8_t>(revision);
  image[offset + 5] = static_cast<uint8_t>(revision >> 8);
  image[offset + 6] = static_cast<uint8_t>(type);
  image[offset + 7] = static_cast<uint8_t>(type >> 8);
  if (derLength == 0 && declaredLength > 8) derLength = declaredLength - 8;
  if (derLength >= 2 && derLength < 0x80 && offset + 8 + derLength <= image.size()) {
    image[offset + 8] = 0x30;
    image[offset + 9] = static_cast<uint8_t>(derLength - 2);
    for (size_t i = offset + 10; i < offset + 8 + derLength; ++i) image[i] = 0xab;
  }
  put32(image, certificateEntry, static_cast<uint32_t>(offset));
  put32(image, certificateEntry + 4, static_cast<uint32_t>(tableSize));
  return image;
}

TEST(AuthenticodeLayout, SkipsChecksumEntryAndTable) {
  const auto image = withCertificateTable(tinyPe(), 24, 0x200, 2, 24);
  AuthenticodeLayout layout;
  ASSERT_EQ(parseAuthenticodeLayout(image, layout), ImageCheck::ok);
  ASSERT_EQ(layout.hashedRanges.size(), 3u);
  EXPECT_EQ(layout.hashedRanges[0].offset, 0u);
  EXPECT_EQ(layout.hashedRanges[0].length, 0x98u);
  EXPECT_EQ(layout.hashedRanges[1].offset, 0x9cu);
  EXPECT_EQ(layout.hashedRanges[1].length, certificateEntry - 0x9c);
  EXPECT_EQ(layout.hashedRanges[2].offset, certificateEntry + 8);
  EXPECT_EQ(layout.hashedRanges[2].offset + layout.hashedRanges[2].length, 0x400u);
  EXPECT_EQ(layout.signedData.size(), 16u);
  EXPECT_EQ(layout.signedData.data(), image.data() + 0x408);
}

TEST(AuthenticodeLayout, BytesAfterTheTableAreHashed) {
  auto image = withCertificateTable(tinyPe(), 24, 0x200, 2, 24);
  image.insert(image.end(), {'t', 'a', 'i', 'l'});
  AuthenticodeLayout layout;
  ASSERT_EQ(parseAuthenticodeLayout(image, layout), ImageCheck::ok);
  ASSERT_EQ(layout.hashedRanges.size(), 4u);
  EXPECT_EQ(layout.hashedRanges[3].offset, 0x400u + 24);
  EXPECT_EQ(layout.hashedRanges[3].length, 4u);
}

TEST(AuthenticodeLayout, TableHoldsOneSignatureAndItsAlignmentOnly) {
  struct Case {
    const char* label;
    std::vector<uint8_t> image;
    ImageCheck expected;
    size_t signedDataSize;
  };
  // An entry of 8 + 13 bytes; padding to 24 is outside (as osslsigncode writes it) or inside
  // the entry's declared length (as other signing tools do).
  auto nonZeroPadding = withCertificateTable(tinyPe(), 21, 0x200, 2, 24);
  nonZeroPadding.back() = 1;
  auto secondEntry = withCertificateTable(tinyPe(), 24, 0x200, 2, 48);
  put32(secondEntry, 0x400 + 24, 24);
  secondEntry[0x400 + 24 + 5] = 2;
  secondEntry[0x400 + 24 + 6] = 2;
  const Case cases[] = {
      {"padding after the entry", withCertificateTable(tinyPe(), 21, 0x200, 2, 24),
       ImageCheck::ok, 13},
      {"padding inside the entry", withCertificateTable(tinyPe(), 24, 0x200, 2, 24, 13),
       ImageCheck::ok, 13},
      {"eight bytes of padding", withCertificateTable(tinyPe(), 24, 0x200, 2, 32),
       ImageCheck::malformed, 0},
      {"padding that is not zero", nonZeroPadding, ImageCheck::malformed, 0},
      {"a second entry", secondEntry, ImageCheck::malformed, 0},
      {"no DER in the entry", withCertificateTable(tinyPe(), 24, 0x200, 2, 24, 1),
       ImageCheck::malformed, 0},
  };
  for (const auto& c : cases) {
    AuthenticodeLayout layout;
    EXPECT_EQ(parseAuthenticodeLayout(c.image, layout), c.expected) << c.label;
    EXPECT_EQ(layout.signedData.size(), c.signedDataSize) << c.label;
  }
}

TEST(AuthenticodeLayout, RejectsWhatIsNotASignedImage) {
  struct Case {
    std::string label;
    std::vector<uint8_t> image;
    ImageCheck expected;
  };
  auto truncated = tinyPe();
  truncated.resize(0x60);
  auto badPe = tinyPe();
  badPe[0x41] = 'X';
  auto farHeader = tinyPe();
  put32(farHeader, 0x3c, 0xfffffff0);
  auto badMagic = tinyPe();
  badMagic[0x58] = 0x07;
  auto tableBeyondEnd = withCertificateTable(tinyPe(), 24, 0x200, 2, 24);
  put32(tableBeyondEnd, certificateEntry + 4, 0x1000);
  auto tableInHeaders = withCertificateTable(tinyPe(), 24, 0x200, 2, 24);
  put32(tableInHeaders, certificateEntry, 0x10);
  std::vector<Case> cases = {
      {"empty", {}, ImageCheck::notAnImage},
      {"text", std::vector<uint8_t>(100, 'a'), ImageCheck::notAnImage},
      {"cut in the headers", truncated, ImageCheck::notAnImage},
      {"no PE signature", badPe, ImageCheck::notAnImage},
      {"header offset past the end", farHeader, ImageCheck::notAnImage},
      {"unknown optional header", badMagic, ImageCheck::notAnImage},
      {"unsigned", tinyPe(), ImageCheck::noSignature},
      {"table past the end", tableBeyondEnd, ImageCheck::malformed},
      {"table inside the headers", tableInHeaders, ImageCheck::malformed},
      {"entry longer than table", withCertificateTable(tinyPe(), 40, 0x200, 2, 24),
       ImageCheck::malformed},
      {"entry shorter than its header", withCertificateTable(tinyPe(), 4, 0x200, 2, 24),
       ImageCheck::malformed},
      {"old revision", withCertificateTable(tinyPe(), 24, 0x100, 2, 24),
       ImageCheck::malformed},
      {"X.509 entry", withCertificateTable(tinyPe(), 24, 0x200, 1, 24), ImageCheck::malformed},
  };
  // A table that starts inside its own directory entry would overlap bytes that the digest
  // leaves out, and the range before it would run backwards. Each row holds a well-formed
  // table of 16 bytes at that offset, as far as the entry's own fields leave it intact (at
  // entry + 4 they coincide and nothing but the position is wrong).
  for (size_t offset = certificateEntry; offset < certificateEntry + 8; ++offset) {
    auto overlapping = tinyPe();
    const uint8_t table[16] = {16, 0, 0, 0, 0x00, 0x02, 0x02, 0x00,
                               0x30, 6, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
    std::copy(std::begin(table), std::end(table), overlapping.begin() + offset);
    put32(overlapping, certificateEntry, static_cast<uint32_t>(offset));
    put32(overlapping, certificateEntry + 4, 16);
    cases.push_back({"table at entry + " + std::to_string(offset - certificateEntry),
                     overlapping, ImageCheck::malformed});
  }
  for (const auto& c : cases) {
    AuthenticodeLayout layout;
    EXPECT_EQ(parseAuthenticodeLayout(c.image, layout), c.expected) << c.label;
  }
}

TEST(IndirectData, ReadsDigestAlgorithmAndValue) {
  // SEQUENCE { SEQUENCE { OID 1.3.6.1.4.1.311.2.1.15 }, SEQUENCE { SEQUENCE { OID sha256,
  // NULL }, OCTET STRING (4 bytes) } }
  const std::vector<uint8_t> der = {
      0x30, 0x25, 0x30, 0x0c, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01,
      0x0f, 0x30, 0x15, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
      0x01, 0x05, 0x00, 0x04, 0x04, 0xde, 0xad, 0xbe, 0xef};
  IndirectDataDigest result;
  ASSERT_TRUE(parseIndirectData(der, result));
  EXPECT_EQ(result.algorithm, DigestAlgorithm::sha256);
  EXPECT_EQ(std::vector<uint8_t>(result.digest.begin(), result.digest.end()),
            (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(result.signedContent.data(), der.data() + 2);
  EXPECT_EQ(result.signedContent.size(), der.size() - 2);

  for (size_t cut = 0; cut < der.size(); ++cut) {
    const std::vector<uint8_t> shorter(der.begin(), der.begin() + cut);
    EXPECT_FALSE(parseIndirectData(shorter, result)) << "cut at " << cut;
  }
  auto sha1 = der;
  // Swapping in the SHA-1 identifier (shorter) would change lengths; flip the last arc to
  // an unknown member of the family instead.
  sha1[30] = 0x09;
  ASSERT_TRUE(parseIndirectData(sha1, result));
  EXPECT_EQ(result.algorithm, DigestAlgorithm::unknown);
}

#if !defined(_WIN32)
// Real signatures made with osslsigncode and certificates made for this run (the Linux
// verifier; the Windows one is tested under Wine on its own).
class SignatureCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("signature-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string script = std::string(TESTS_SOURCE_DIR) + "/support/make_signing_ca.sh";
    ready_ = std::system(("bash '" + script + "' '" + dir_.string() + "'").c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "could not make the test certificates";
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
  }
  static std::vector<uint8_t> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Signs a fresh tiny image with the certificate `who` and returns the signed file.
  static fs::path signedImage(const std::string& who, const std::string& hash = "sha256") {
    const fs::path in = write(who + "-" + hash + "-in.exe", tinyPe(who));
    const fs::path out = dir_ / (who + "-" + hash + ".exe");
    fs::remove(out);
    const std::string command = "osslsigncode sign -h " + hash + " -certs '" +
                                (dir_ / (who + ".pem")).string() + "' -key '" +
                                (dir_ / (who + ".key")).string() + "' -in '" + in.string() +
                                "' -out '" + out.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
  static Text check(const fs::path& path) {
    Text error;
    const bool ok = platform::verifyImageSignature(fromUtf8(path.string()), error);
    EXPECT_EQ(ok, error.empty()) << toUtf8(error);
    return ok ? Text(u"ok") : error;
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
};

bool startsWith(const Text& text, TextView prefix) { return text.starts_with(prefix); }

TEST_F(SignatureCheck, TrustsOnlyIntactCodeSignedImagesOfATrustedRoot) {
  EXPECT_EQ(check(signedImage("signer")), u"ok");
  EXPECT_EQ(check(signedImage("signer", "sha1")), u"ok");
  EXPECT_EQ(check(write("unsigned.exe", tinyPe())), u"No signature was present in the subject.");
  EXPECT_TRUE(startsWith(check(signedImage("rogue")), u"A certificate chain processed, but "
                                                      u"terminated in a root certificate"));
  EXPECT_EQ(check(signedImage("plain")), u"The certificate is not valid for the requested usage.");
  // Without the extension a certificate is valid for every usage to the TLS library; code
  // signing must be named.
  EXPECT_EQ(check(signedImage("unlimited")),
            u"The certificate is not valid for the requested usage.");

  // With the trust store pointed elsewhere, the same good image is untrusted.
  const fs::path good = signedImage("signer");
  setenv("SSL_CERT_FILE", (dir_ / "rogue-ca.pem").c_str(), 1);
  EXPECT_TRUE(startsWith(check(good), u"A certificate chain processed"));
}

TEST_F(SignatureCheck, AnyChangeToTheSignedBytesIsCaught) {
  const auto original = read(signedImage("signer"));
  struct Case {
    const char* label;
    size_t offset;
  };
  const Case cases[] = {
      {"code section", 0x210},
      {"section header", 0x140},
      {"DOS header", 0x10},
      {"signature blob", original.size() - 40},
  };
  for (const auto& c : cases) {
    auto tampered = original;
    tampered[c.offset] ^= 0x01;
    EXPECT_NE(check(write("tampered.exe", tampered)), u"ok") << c.label;
  }
  // The checksum field is outside the digest: changing it keeps the signature valid.
  auto rechecksummed = original;
  rechecksummed[0x98] ^= 0x5a;
  EXPECT_EQ(check(write("checksum.exe", rechecksummed)), u"ok");
}

// The signature's list of digest algorithms names one libcrypto does not know. Under the
// address sanitizer this also catches the content copy PKCS7_verify leaks on that path.
TEST_F(SignatureCheck, UnknownDigestAlgorithmIsRefused) {
  auto image = read(signedImage("signer"));
  const uint8_t sha256Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // The first one in the signature is the SignedData's digestAlgorithms entry; the content's
  // own digest, checked before, names it again further on.
  const auto at = std::search(image.begin(), image.end(), std::begin(sha256Oid), std::end(sha256Oid));
  ASSERT_NE(at, image.end());
  *(at + sizeof sha256Oid - 1) = 0x7f;  // 2.16.840.1.101.3.4.2.127: no such digest
  EXPECT_EQ(check(write("unknown-digest.exe", image)),
            u"The digital signature of the object did not verify.");
}

TEST_F(SignatureCheck, NonImagesAndMissingFilesFail) {
  EXPECT_EQ(check(write("text.exe", std::vector<uint8_t>{'M', 'Z', 'x'})),
            u"The form specified for the subject is not one supported or known by the "
            u"specified trust provider.");
  EXPECT_EQ(check(dir_ / "missing.exe"), u"The file could not be read.");
}

#endif  // !_WIN32

}  // namespace
}  // namespace loader
