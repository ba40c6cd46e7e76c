#pragma once
// Which publishers may sign the executable images the loader installs. Empty: every signer
// the system trusts for code signing. Otherwise only the listed ones: a stolen certificate of
// some other company, or a server that was taken over, cannot push code.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/text.h"

namespace loader {

// The SHA-256 of a signer certificate's public key (its DER SubjectPublicKeyInfo). The key,
// not the name: any trusted authority may issue a certificate with our publisher's name to
// someone else, but only the holder of the private key signs under this key, and a renewed
// certificate for the same key keeps its pin.
using SignerPin = std::array<uint8_t, 32>;

// The pins of a list text: runs of 64 hexadecimal digits, separated by anything else (the
// build option separates them with ";" or ","). Nothing else is taken from the text.
std::vector<SignerPin> parseSignerPins(BytesView text);

// The pin of a DER certificate; false when the bytes are no certificate.
bool signerPinOf(BytesView certificate, SignerPin& pin);

// True when `pins` is empty, or the certificate's pin is one of them.
bool signerAccepted(std::span<const SignerPin> pins, BytesView certificate);

// The reason logged for an image whose valid signature comes from a publisher not on the list.
inline constexpr char16_t unlistedSignerText[] =
    u"Файл подписан издателем, которого нет в списке издателей этой программы установки.";

}  // namespace loader
