#pragma once
// One request to the update server from start to finish: connect (to the server, or to the
// proxy), TLS when the route asks for it, send, and read what comes back. What the reply
// means is for the caller to judge.
#include <cstdint>

#include "base/text.h"
#include "http/receive_progress.h"
#include "http/reply_buffer.h"
#include "http/reply_reader.h"
#include "http/server_route.h"

namespace loader {

// What one request brought back.
struct ServerReply {
  // The request could not be made as asked (a character that has no byte on the wire, a
  // tunnel the proxy refused, TLS that could not start): `errorText` says why, and nothing
  // else is set.
  bool notMade = false;
  // The whole reply arrived and its status is 200.
  bool complete = false;
  Text contentType;
  // The reply as received, head and body; when the sink took the body, only the head's
  // length and the last block received.
  ReplyBuffer received;
  // The address the connection reached (the system's socket address as bytes); empty when
  // none was.
  Bytes reachedAddress;
  // The user's line for a reply that cannot be used: the system's message for what failed,
  // or "HTTP Result (%lu) %s" with the status.
  Text errorText;
};

// Sends the GET for the request path `path` along `route` and reads the reply. `progress`
// (may be null) is told of every received block and may stop the reading; the body of a
// reply with status 200 is offered to `sink` (may be null). Keeps nothing between calls; safe
// to call from many threads at once.
ServerReply requestFromServer(const ServerRoute& route, TextView path,
                              ReceiveProgress* progress, BodySink* sink = nullptr);

}  // namespace loader
