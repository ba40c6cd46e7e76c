#include "update/document_request.h"

#include "http/request_driver.h"
#include "platform/codepage.h"

namespace loader {

bool fetchFromServer(const ServerRoute& route, RawXmlDocument& reply, TextView path,
                     Text& errorText, ReceiveProgress* progress, StreamedBody* streamed,
                     Bytes* reachedAddress) {
  ServerReply received = requestFromServer(route, path, progress, streamed);
  if (reachedAddress != nullptr) *reachedAddress = received.reachedAddress;
  if (received.notMade) {
    errorText = received.errorText;
    return false;
  }
  if (received.complete && received.contentType == u"rawxml") {
    if (streamed != nullptr && streamed->bodyTaken()) {
      streamed->decodeInto(reply);
    } else {
      reply.decode(received.received);
    }
  }
  if (!reply.hasContent()) {
    // A body that could not be taken failed on our side, not the server's.
    const Text failure = streamed != nullptr ? streamed->failure() : Text();
    errorText = failure.empty() ? received.errorText : failure;
    return false;
  }
  if (equalsIgnoreAsciiCase(reply.lastName(), BytesView("error"))) {
    errorText = platform::fromAnsi(reply.lastValue());
    return false;
  }
  return true;
}

}  // namespace loader
