#pragma once
// Signed release lists made on the spot for tests: an Ed25519 key made in the test, a list's
// lines written as the publisher writes them, and its signature line.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "update/release_list.h"

namespace loader::testing {

class ReleaseSigner {
 public:
  // Throws when no key can be made: a test cannot go on without it.
  ReleaseSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
    std::array<uint8_t, 32> raw{};
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != 32) {
      throw std::runtime_error("no Ed25519 public key");
    }
    publicKey_ = releaseKeyOf(raw);
  }

  const ReleaseKey& publicKey() const { return publicKey_; }
  // The 64 hexadecimal digits of the build option.
  Bytes publicHex() const { return hexText(std::span<const uint8_t>(publicKey_.key)); }

  // The signature of `bytes`, base64.
  Bytes signatureText(BytesView bytes) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    size_t length = signature.size();
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return toUtf8(base64EncodeBytes(BytesView(reinterpret_cast<const char*>(signature.data()), length)));
  }

  // `body` followed by its signature line under this key's id.
  Bytes sign(BytesView body) const { return signAs(body, publicKey_.id); }
  Bytes signAs(BytesView body, BytesView keyId) const {
    return Bytes(body) + "signature\t" + Bytes(keyId) + "\t" + signatureText(body) + "\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  ReleaseKey publicKey_;
};

// A "file" line of the five attribute values (escaped here), a length and a digest.
inline Bytes releaseFileLine(BytesView fileName, BytesView options, BytesView version,
                             BytesView time, BytesView size, uint64_t length,
                             const Sha256Digest& digest) {
  return "file\t" + escapeReleaseField(fileName) + "\t" + escapeReleaseField(options) + "\t" +
         escapeReleaseField(version) + "\t" + escapeReleaseField(time) + "\t" +
         escapeReleaseField(size) + "\t" + std::to_string(length) + "\t" +
         hexText(std::span<const uint8_t>(digest)) + "\n";
}

// The four lines that open a list.
inline Bytes releaseHeader(uint64_t release, BytesView signedTime, BytesView expiresTime) {
  return "tarvik-release-list\t1\nrelease\t" + std::to_string(release) + "\nsigned\t" +
         Bytes(signedTime) + "\nexpires\t" + Bytes(expiresTime) + "\n";
}

}  // namespace loader::testing
