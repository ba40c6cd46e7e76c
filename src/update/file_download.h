#pragma once
#include "app/loader_state.h"
#include "ui/run_record.h"
#include "update/manifest_document.h"

namespace loader {

// Fetches the file of one marked entry, checks the signature of an executable image, puts it
// in place beside the loader and reports the outcome: status text, log line, the run's
// pendingDownloads, and its clientWasRunning when the running client holds the file. Runs on
// a thread of its own; reads only its own node and the request fields of `state`.
void downloadFileThread(const ManifestNode& node, const LoaderState& state, UpdateRun& run);

}  // namespace loader
