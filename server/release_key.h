#pragma once
// The publisher's Ed25519 key: made, stored as PKCS#8 PEM, and used to sign release lists.
// The one place that holds the private key in memory.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace loader::server {

class ReleaseKey {
 public:
  // A new key pair; none with the reason.
  static std::optional<ReleaseKey> generate(std::string& error);
  // The key of a PKCS#8 PEM text; none unless it is an Ed25519 private key.
  static std::optional<ReleaseKey> fromPem(std::string_view pem, std::string& error);

  // PKCS#8 PEM, unencrypted: the file is protected by its mode and where it is kept.
  std::string privatePem() const;
  std::array<uint8_t, 32> publicKey() const;
  // Ed25519 (pure, no prehash) over exactly `bytes`; none if the library fails.
  std::optional<std::array<uint8_t, 64>> sign(std::string_view bytes) const;

 private:
  explicit ReleaseKey(evp_pkey_st* key);
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace loader::server
