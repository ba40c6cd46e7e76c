#pragma once
#include "base/text.h"
#include "platform/files.h"

namespace loader::platform {

// Verifies the embedded signature of the executable image in the file at `path` the way the
// system trusts code: the image's digest must match the signed one, the signature must verify
// and its signer must chain to a trusted root with code-signing usage. False with the reason
// in `error` otherwise (no signature, tampered image, untrusted or unsuitable signer).
bool verifyImageSignature(TextView path, Text& error);
// The same check of a staged file, read through the handle its writer holds, so that what
// is verified is exactly what replaces the target. On success `signer` holds the DER of the
// certificate that signed the image, as the check verified it.
bool verifyImageSignature(const StagedFile& file, Text& error, Bytes& signer);

}  // namespace loader::platform
