#pragma once
#include "http/server_route.h"
#include "ui/run_record.h"
#include "update/manifest_document.h"

namespace loader {

// Fetches the file of one marked entry, checks the signature of an executable image, puts it
// in place beside the loader and reports the outcome: status text, log line, the run's
// pendingDownloads, and its clientWasRunning when the running client holds the file. Runs on
// a thread of its own; reads only its own node.
void downloadFileThread(const ManifestNode& node, const ServerRoute& route, UpdateRun& run);

}  // namespace loader
