#include "http/request_driver.h"

#include <memory>
#include <utility>

#include "http/http_connection.h"
#include "http/proxy_sign_on.h"
#include "http/request_text.h"

namespace loader {

namespace {

// How one connection's part of the request ended.
enum class Attempt {
  // Whatever the connection recorded is the outcome.
  finished,
  // The request could not be made; `errorText` says why.
  notMade,
  // The proxy's sign-on goes on, on a new connection.
  reconnect,
};

// The proxy's refusal of a CONNECT or of a signed-on request: its own line, or the one the
// sign-on made of what failed.
Text refusalText(const ProxySignOn& signOn, const HttpConnection& connection) {
  return signOn.failure().empty() ? errorText(connection) : signOn.failure();
}

// Runs the exchange on a constructed connection: connect, the tunnel through the proxy when
// the server is https, TLS, then the request; after each 407 of the proxy the sign-on decides
// whether to send the next leg on the same connection. On a plain request through the proxy
// the legs go on the sign-on probe, and a 407 to the request itself is only the proxy's once
// the probe has said so.
Attempt exchange(const ServerRoute& route, HttpConnection& connection, TextView path,
                 ProxySignOn& signOn, Text& errorText, bool& complete,
                 ReceiveProgress* progress, BodySink* sink) {
  const ServerAddress& hop = firstHop(route);
  if (!connection.socketCreated()) return Attempt::finished;
  if (!connection.connectTo(hop.host, hop.port, route.firstAddress)) return Attempt::finished;

  // Through a proxy an https server is reached in a tunnel, so that the server is verified
  // and the traffic protected end to end; the proxy sees only where it leads.
  const bool tunnel = route.useTls() && route.proxyEnabled;
  bool reused = false;
  while (tunnel && !connection.openTunnel(buildConnectRequest(route, signOn.authorization()))) {
    const ProxySignOn::Next next = reused && connection.statusCode == 0
                                       ? signOn.connectionLost()
                                       : signOn.answer(connection, connection.wholeReplyRead);
    reused = true;
    if (next == ProxySignOn::Next::newConnection) return Attempt::reconnect;
    if (next == ProxySignOn::Next::giveUp) {
      errorText = refusalText(signOn, connection);
      return Attempt::notMade;
    }
  }
  if (route.useTls() && !connection.startTls(route.server.host)) {
    errorText = loader::errorText(connection);
    return Attempt::notMade;
  }

  // Inside a tunnel the proxy has signed us on already and sees nothing of the request.
  const bool signsOn = route.proxyEnabled && !tunnel;
  const RangeRequest* range = sink != nullptr ? sink->range() : nullptr;
  for (reused = false;; reused = true) {
    // The probe is the proxy's business alone: it moves no progress and feeds no sink.
    const bool probe = signsOn && signOn.toProbe();
    const Text request =
        probe ? buildSignOnProbe(signOn.authorization())
              : buildRequest(route, path, tunnel ? RequestRoute::direct : RequestRoute::asConfigured,
                             signOn.authorization(), range);
    Bytes requestBytes;
    if (!toRequestBytes(request, requestBytes, errorText)) return Attempt::notMade;
    // What the last answer left must not pass for this one's.
    connection.statusCode = 0;
    connection.reasonText.clear();
    connection.contentType.clear();
    complete = connection.sendRequest(request) &&
               readReply(connection, connection, probe ? nullptr : progress,
                         probe ? nullptr : sink);
    // A proxy may close a connection it kept without a word; no answer at all on it means so.
    const bool lost = reused && connection.statusCode == 0;
    if (probe) {
      // The proxy's answer to the probe, whatever its status, is none to the request.
      complete = false;
      // A probe that got no answer on a new connection failed as any request would.
      if (!lost && connection.statusCode == 0) return Attempt::finished;
    } else if (!signsOn || (!lost && connection.statusCode != 407)) {
      return Attempt::finished;
    }
    const ProxySignOn::Next next =
        lost ? signOn.connectionLost() : signOn.answer(connection, connection.wholeReplyRead);
    if (next == ProxySignOn::Next::newConnection) return Attempt::reconnect;
    if (next == ProxySignOn::Next::giveUp) {
      if (!probe) return Attempt::finished;
      // The probe's answer is no answer to the request: only the line of why stands.
      errorText = refusalText(signOn, connection);
      return Attempt::notMade;
    }
  }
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
  ProxySignOn signOn(route, route.useTls() ? ProxySignOn::Way::tunnel : ProxySignOn::Way::plain);
  std::unique_ptr<HttpConnection> connection;
  Attempt attempt;
  // Each new connection follows a 407 that counted against the sign-on's bound on legs.
  do {
    // Whatever an earlier connection's answer was (a probe's 200 among them), this one has
    // yet to give its own.
    outcome.complete = false;
    connection = std::make_unique<HttpConnection>();
    attempt = exchange(route, *connection, path, signOn, outcome.errorText, outcome.complete,
                       progress, sink);
  } while (attempt == Attempt::reconnect);
  outcome.reachedAddress = connection->reachedAddress();
  if (attempt == Attempt::notMade) {
    outcome.notMade = true;
    return outcome;
  }
  outcome.contentType = contentType(*connection);
  outcome.errorText = connection->statusCode == 407 ? refusalText(signOn, *connection)
                                                    : errorText(*connection);
  outcome.received = std::move(connection->reply);
  return outcome;
}

}  // namespace loader
