#include "http/request_driver.h"

#include "app/loader_state.h"
#include "http/http_connection.h"
#include "http/reply_reader.h"
#include "http/request_text.h"
#include "http/server_address.h"
#include "platform/codepage.h"
#include "update/manifest_document.h"

namespace loader {

namespace {

// Runs the exchange on a constructed connection. Returns false when the request failed
// before a reply could be judged, with `errorText` set; true when the reply (if any) is
// for the caller to judge from the document and the connection.
bool exchange(const LoaderState& state, HttpConnection& connection, RawXmlDocument& reply,
              TextView path, Text& errorText, ReceiveProgress* progress,
              StreamedBody* streamed) {
  const Text host = targetHost(state);
  if (!connection.socketCreated() || host.empty()) return true;
  Bytes hostBytes;
  if (!toRequestBytes(withoutBrackets(host), hostBytes, errorText)) return false;
  if (!connection.connectTo(hostBytes, textToInt32(targetPort(state)))) return true;

  const bool throughProxy = state.proxyEnabled.load();
  const bool tls = state.useTls.load();
  // Through a proxy an https server is reached in a tunnel, so that the server is verified
  // and the traffic protected end to end; the proxy sees only where it leads.
  const bool tunnel = tls && throughProxy;
  if (tunnel && !connection.openTunnel(buildConnectRequest(state))) {
    errorText = loader::errorText(connection);
    return false;
  }
  if (tls && !connection.startTls(withoutBrackets(state.serverHost))) {
    errorText = loader::errorText(connection);
    return false;
  }

  const Text request =
      buildRequest(state, path, tunnel ? RequestRoute::direct : RequestRoute::asConfigured);
  Bytes requestBytes;
  if (!toRequestBytes(request, requestBytes, errorText)) return false;
  if (connection.sendRequest(request) && readReply(connection, connection, progress, streamed) &&
      contentType(connection) == u"rawxml") {
    if (streamed != nullptr && streamed->bodyTaken()) {
      streamed->decodeInto(reply);
    } else {
      reply.decode(connection.reply);
    }
  }
  return true;
}

}  // namespace

bool fetchFromServer(const LoaderState& state, RawXmlDocument& reply, TextView path,
                     Text& errorText, ReceiveProgress* progress, StreamedBody* streamed) {
  HttpConnection connection;
  if (!exchange(state, connection, reply, path, errorText, progress, streamed)) return false;
  if (!reply.hasContent()) {
    // A body that could not be taken failed on our side, not the server's.
    const Text failure = streamed != nullptr ? streamed->failure() : Text();
    errorText = failure.empty() ? loader::errorText(connection) : failure;
    return false;
  }
  if (equalsIgnoreAsciiCase(reply.lastName(), BytesView("error"))) {
    errorText = platform::fromAnsi(reply.lastValue());
    return false;
  }
  return true;
}

}  // namespace loader
