#pragma once
// Where a request goes: the update server, and the proxy in between when one is used. A
// plain value, taken from the settings in force when the request is made.
#include "base/text.h"
#include "http/server_address.h"

namespace loader {

struct ServerRoute {
  // The server as its address was read; empty when it was refused.
  ServerAddress server;
  // Why no request may be made on this route (the server address, or the proxy setting in
  // use, was refused): the user's line. Empty when the route can be used.
  Text refusal;
  bool proxyEnabled = false;
  // The proxy as its setting was read, port filled in; meaningful when proxyEnabled is set
  // and refusal is empty.
  ServerAddress proxy;
  // Base64 of "user:password", sent as the proxy's Basic credentials; empty for none.
  Text proxyCredentials;
  // The address (the system's socket address as bytes) that answered an earlier request of
  // the same run, tried first; empty: the resolver's order alone.
  Bytes firstAddress;

  bool useTls() const { return server.tls; }
};

}  // namespace loader
