#pragma once
#include "http/server_route.h"
#include "ui/run_record.h"
#include "update/manifest_document.h"
#include "update/signed_file.h"
#include "update/signer_pins.h"

#include <span>

namespace loader {

// Fetches the file of one marked entry, checks the signature of an executable image, puts it
// in place beside the loader and reports the outcome: status text, log line, the run's
// pendingDownloads, and its clientWasRunning when the running client holds the file. An image
// is installed only when its signer is one of `signerPins` (any trusted signer when empty).
// With `signedFile` (the entry of a verified release list) any file is installed only when
// its bytes are the signed ones. Runs on a thread of its own; reads only its own node.
void downloadFileThread(const ManifestNode& node, const ServerRoute& route,
                        std::span<const SignerPin> signerPins, const SignedFile* signedFile,
                        UpdateRun& run);

}  // namespace loader
