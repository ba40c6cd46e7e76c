#pragma once
// A request whose answer is a document of the update server: the reply of content type
// "rawxml" decoded, and judged by its "error" node.
#include "base/text.h"
#include "http/receive_progress.h"
#include "http/reply_reader.h"
#include "http/server_route.h"
#include "update/manifest_document.h"

namespace loader {

// A reply body that is taken as it arrives instead of being held whole (a download going
// into its file). It decodes what it took into the caller's document.
class StreamedBody : public BodySink {
 public:
  // Whether the body of the reply just read went to this sink.
  virtual bool bodyTaken() const = 0;
  // Fills `document` from a body that was taken and arrived whole.
  virtual void decodeInto(RawXmlDocument& document) = 0;
  // Why taking the body failed, in the system's words; empty when nothing failed.
  virtual Text failure() const = 0;
};

// Fills `reply` (an empty document) with the decoded answer to the request path `path`.
// True on success; otherwise `errorText` holds one line for the user and `reply` whatever
// was decoded. `progress` (may be null) is told of every received block and may stop the
// reading. A reply of status 200 and content type "rawxml" is offered to `streamed` (may be
// null). `reachedAddress` (may be null) is given the address the connection reached, for the
// requests after it to try first. Keeps nothing between calls; safe to call from many threads
// at once.
bool fetchFromServer(const ServerRoute& route, RawXmlDocument& reply, TextView path,
                     Text& errorText, ReceiveProgress* progress,
                     StreamedBody* streamed = nullptr, Bytes* reachedAddress = nullptr);

}  // namespace loader
