#include "http/request_driver.h"

#include <utility>

#include "http/http_connection.h"
#include "http/request_text.h"

namespace loader {

namespace {

// Runs the exchange on a constructed connection. False when the request could not be made,
// with `errorText` set; true when whatever the connection recorded is the outcome.
bool exchange(const ServerRoute& route, HttpConnection& connection, TextView path,
              Text& errorText, bool& complete, ReceiveProgress* progress, BodySink* sink) {
  const ServerAddress& hop = firstHop(route);
  if (!connection.socketCreated()) return true;
  if (!connection.connectTo(hop.host, hop.port, route.firstAddress)) return true;

  // Through a proxy an https server is reached in a tunnel, so that the server is verified
  // and the traffic protected end to end; the proxy sees only where it leads.
  const bool tunnel = route.useTls() && route.proxyEnabled;
  if (tunnel && !connection.openTunnel(buildConnectRequest(route))) {
    errorText = loader::errorText(connection);
    return false;
  }
  if (route.useTls() && !connection.startTls(route.server.host)) {
    errorText = loader::errorText(connection);
    return false;
  }

  const RangeRequest* range = sink != nullptr ? sink->range() : nullptr;
  const Text request = buildRequest(
      route, path, tunnel ? RequestRoute::direct : RequestRoute::asConfigured, range);
  Bytes requestBytes;
  if (!toRequestBytes(request, requestBytes, errorText)) return false;
  complete = connection.sendRequest(request) && readReply(connection, connection, progress, sink);
  return true;
}

}  // namespace

ServerReply requestFromServer(const ServerRoute& route, TextView path,
                              ReceiveProgress* progress, BodySink* sink) {
  ServerReply outcome;
  // An address that was refused is never connected to, in any reading of it.
  if (!route.refusal.empty()) {
    outcome.notMade = true;
    outcome.errorText = route.refusal;
    return outcome;
  }
  HttpConnection connection;
  const bool made =
      exchange(route, connection, path, outcome.errorText, outcome.complete, progress, sink);
  outcome.reachedAddress = connection.reachedAddress();
  if (!made) {
    outcome.notMade = true;
    return outcome;
  }
  outcome.contentType = contentType(connection);
  outcome.errorText = errorText(connection);
  outcome.received = std::move(connection.reply);
  return outcome;
}

}  // namespace loader
