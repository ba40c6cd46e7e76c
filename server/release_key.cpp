/*
 * Wraps an OpenSSL Ed25519 key pair, from its making or loading to its use for signing. A
 * ReleaseKey starts in generate or fromPem, which report failure through their error text; the
 * later methods report it by an empty or missing result. OpenSSL objects are held by owning
 * pointers, so every early return frees them.
 */
#include "release_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "openssl_errors.h"

namespace loader::server {

namespace {

// Keeps the message from ending in a bare colon when OpenSSL has queued no reason.
std::string opensslErrors() {
  const std::string text = openSslErrors();
  return text.empty() ? std::string("unknown OpenSSL failure") : text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Takes over the caller's reference. Copies of a ReleaseKey share one EVP_PKEY, and the last one
// frees it.
ReleaseKey::ReleaseKey(evp_pkey_st* key) : key_(key, EVP_PKEY_free) {}

std::optional<ReleaseKey> ReleaseKey::generate(std::string& error) {
  const std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // Must start as null: EVP_PKEY_keygen then allocates the key itself.
  EVP_PKEY* key = nullptr;
  // These calls can fail with 0 or a negative value, so success is tested as exactly 1.
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &key) != 1) {
    error = "cannot make an Ed25519 key: " + opensslErrors();
    return std::nullopt;
  }
  return ReleaseKey(key);
}

std::optional<ReleaseKey> ReleaseKey::fromPem(std::string_view pem, std::string& error) {
  // The BIO reads the caller's bytes in place, so `pem` must outlive it.
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();
    error = "not a PEM private key";
    return std::nullopt;
  }
  // Owned before the type check, so that a key of another type is freed on the refusal below.
  ReleaseKey loaded(key);
  // The PEM reader accepts other key types too, such as RSA.
  if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    error = "not an Ed25519 key (make one with update-server keygen)";
    return std::nullopt;
  }
  return loaded;
}

std::string ReleaseKey::privatePem() const {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    ERR_clear_error();
    return std::string();
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer; the text must be copied out before the BIO goes.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::array<uint8_t, 32> ReleaseKey::publicKey() const {
  std::array<uint8_t, 32> raw{};
  // Capacity on the way in, bytes written on the way out; `sign` uses its length the same way.
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != raw.size()) {
    ERR_clear_error();
    return {};
  }
  return raw;
}

std::optional<std::array<uint8_t, 64>> ReleaseKey::sign(std::string_view bytes) const {
  const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  std::array<uint8_t, 64> signature{};
  size_t length = signature.size();
  // Ed25519 takes no digest of its own: the message goes in whole, as RFC 8032 signs it.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      length != signature.size()) {
    // OpenSSL's error queue belongs to the thread; entries left here would turn up in the message
    // of a later failure.
    ERR_clear_error();
    return std::nullopt;
  }
  return signature;
}

}  // namespace loader::server
