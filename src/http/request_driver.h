#pragma once
// One request to the update server from start to finish: connect (to the server, or to the
// proxy), TLS when the address asks for it, send, read, decode, judge.
#include "env/text.h"
#include "http/receive_progress.h"

namespace loader {

struct LoaderState;
class RawXmlDocument;

// Fills `reply` (an empty document) with the decoded answer to the request path `path`.
// True on success; otherwise `errorText` holds one line for the user and `reply` whatever
// was decoded. `progress` (may be null) is told of every received block and may stop the
// reading. Keeps nothing between calls; safe to call from many threads at once.
bool fetchFromServer(const LoaderState& state, RawXmlDocument& reply, TextView path,
                     Text& errorText, ReceiveProgress* progress);

}  // namespace loader
