#pragma once
// Where a request goes: the update server, and the proxy in between when one is used. A
// plain value, taken from the settings in force when the request is made.
#include "base/text.h"

namespace loader {

struct ServerRoute {
  // The server address as the user gave it: a request through the proxy names it whole when
  // it has a path.
  Text address;
  Text host;
  // Decimal text.
  Text port;
  // The address's path: empty, or from its "/" on. Chooses the form of the request paths.
  Text prefix;
  bool useTls = false;
  bool proxyEnabled = false;
  // Host name, a colon, port.
  Text proxyServer;
  // Base64 of "user:password", sent as the proxy's Basic credentials; empty for none.
  Text proxyCredentials;
  // The address (the system's socket address as bytes) that answered an earlier request of
  // the same run, tried first; empty: the resolver's order alone.
  Bytes firstAddress;

  Text hostAndPort() const { return host + u":" + port; }
};

}  // namespace loader
