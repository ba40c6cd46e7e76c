#include "update/signer_pins.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace loader {

std::vector<SignerPin> parseSignerPins(BytesView text) {
  std::vector<SignerPin> pins;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && hexDigitValue(text[end]) >= 0) ++end;
    if (end - at == 2 * sizeof(SignerPin)) {
      SignerPin pin{};
      for (size_t i = 0; i < pin.size(); ++i) {
        const int high = hexDigitValue(text[at + 2 * i]);
        const int low = hexDigitValue(text[at + 2 * i + 1]);
        pin[i] = static_cast<uint8_t>(high * 16 + low);
      }
      pins.push_back(pin);
    }
    at = end == at ? at + 1 : end;
  }
  return pins;
}

bool signerPinOf(BytesView certificate, SignerPin& pin) {
  const auto* der = reinterpret_cast<const unsigned char*>(certificate.data());
  const std::unique_ptr<X509, decltype(&X509_free)> parsed(
      d2i_X509(nullptr, &der, static_cast<long>(certificate.size())), X509_free);
  if (!parsed) return false;
  unsigned char* key = nullptr;
  const int keyLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(parsed.get()), &key);
  if (keyLength <= 0) return false;
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      key, [](unsigned char* p) { OPENSSL_free(p); });
  unsigned int digestLength = 0;
  return EVP_Digest(key, static_cast<size_t>(keyLength), pin.data(), &digestLength, EVP_sha256(),
                    nullptr) == 1 &&
         digestLength == pin.size();
}

bool signerAccepted(std::span<const SignerPin> pins, BytesView certificate) {
  if (pins.empty()) return true;
  SignerPin pin{};
  return signerPinOf(certificate, pin) && std::find(pins.begin(), pins.end(), pin) != pins.end();
}

}  // namespace loader
