// The signed release list: the input is taken as the part before the signature line, signed
// here with a key of the harness, and must be judged exactly as the unsigned parse judges
// it; the input as it is (with whatever signature line it carries) must never pass, since
// no key of this harness signed it. What passes is written out again the way the publisher
// writes it and must read back the same.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "fuzz_check.h"
#include "memory_cap.h"
#include "update/release_list.h"

using namespace loader;

namespace {

struct Signer {
  Signer() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    FUZZ_CHECK(key);
    std::array<uint8_t, 32> raw{};
    size_t length = raw.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) == 1);
    publicKey = releaseKeyOf(raw);
  }
  Bytes sign(BytesView body) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    size_t length = signature.size();
    FUZZ_CHECK(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);
    FUZZ_CHECK(EVP_DigestSign(context.get(), signature.data(), &length,
                              reinterpret_cast<const unsigned char*>(body.data()),
                              body.size()) == 1);
    return Bytes(body) + "signature\t" + publicKey.id + "\t" +
           toUtf8(base64EncodeBytes(BytesView(reinterpret_cast<const char*>(signature.data()), length))) +
           "\n";
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  ReleaseKey publicKey;
};

Bytes isoTime(int64_t seconds) {
  // utcTimeText gives "dd.mm.yyyy hh:mm:ss"; the list wants "yyyy-mm-ddThh:mm:ssZ".
  const Bytes shown = toUtf8(utcTimeText(seconds));
  return shown.substr(6, 4) + "-" + shown.substr(3, 2) + "-" + shown.substr(0, 2) + "T" +
         shown.substr(11, 8) + "Z";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  const std::vector<ReleaseKey> keys = {signer.publicKey};
  const MemoryCap cap;
  const BytesView input(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(readReleaseList(input, keys).problem != ReleaseListProblem::none);

  // Only a body that ends its last line can stand before a signature line.
  if (!input.empty() && input.back() != '\n') return 0;
  const ReleaseListReading plain = parseReleaseBody(input);
  const ReleaseListReading verified = readReleaseList(signer.sign(input), keys);
  if (input.find("\nsignature\t") != BytesView::npos || input.starts_with("signature\t")) {
    FUZZ_CHECK(verified.problem == ReleaseListProblem::notSigned);
    return 0;
  }
  FUZZ_CHECK(verified.problem == plain.problem);
  FUZZ_CHECK(verified.duplicateName == plain.duplicateName);
  if (plain.problem != ReleaseListProblem::none) return 0;

  const ReleaseList& list = plain.list;
  FUZZ_CHECK(list.release >= 1);
  FUZZ_CHECK(list.expiresAt > list.signedAt);
  Bytes written = "tarvik-release-list\t1\nrelease\t" + std::to_string(list.release) +
                  "\nsigned\t" + isoTime(list.signedAt) + "\nexpires\t" +
                  isoTime(list.expiresAt) + "\n";
  for (const ReleaseEntry& entry : list.entries) {
    FUZZ_CHECK(entry.signedFile.length >= 1 && entry.signedFile.length < (uint64_t{1} << 31));
    written += "file\t" + escapeReleaseField(entry.fileName) + "\t" +
               escapeReleaseField(entry.options) + "\t" + escapeReleaseField(entry.version) +
               "\t" + escapeReleaseField(entry.time) + "\t" + escapeReleaseField(entry.size) +
               "\t" + std::to_string(entry.signedFile.length) + "\t" +
               hexText(std::span<const uint8_t>(entry.signedFile.sha256)) + "\n";
  }
  const ReleaseListReading again = parseReleaseBody(written);
  FUZZ_CHECK(again.problem == ReleaseListProblem::none);
  FUZZ_CHECK(again.list.release == list.release);
  FUZZ_CHECK(again.list.signedAt == list.signedAt);
  FUZZ_CHECK(again.list.expiresAt == list.expiresAt);
  FUZZ_CHECK(again.list.entries.size() == list.entries.size());
  for (size_t i = 0; i < list.entries.size(); ++i) {
    const ReleaseEntry& a = list.entries[i];
    const ReleaseEntry& b = again.list.entries[i];
    FUZZ_CHECK(a.fileName == b.fileName && a.options == b.options && a.version == b.version &&
               a.time == b.time && a.size == b.size);
    FUZZ_CHECK(a.signedFile.length == b.signedFile.length);
    FUZZ_CHECK(a.signedFile.sha256 == b.signedFile.sha256);
  }
  return 0;
}
