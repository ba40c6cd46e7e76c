#pragma once
// What the loader sends to the update server: the two request paths, the request text
// around them and the host and port to connect to. Everything here reads the route it is
// given at the moment of the call and keeps nothing.
#include <cstdint>

#include "base/text.h"
#include "http/server_route.h"

namespace loader {

// Escapes the characters that would end or split a query value (CR, LF, space, "%", "&", "+",
// "/", "?") as "%xx" with lower-case digits; every other character, beyond ASCII too, is
// copied unchanged.
Text escapeQueryValue(TextView text);

// The file-list request path, chosen by whether the server address has a path.
Text fileListPathFor(TextView serverPath, TextView identifier, uint32_t version);
// The request path for one file; `fileName` is the whole "FileName" text, escaped here.
Text downloadPathFor(TextView serverPath, TextView identifier, TextView fileName);

// The same for the calling thread's request identifier (and, for the file list, the
// loader's own version number).
Text fileListPath(const ServerRoute& route);
Text downloadPath(const ServerRoute& route, TextView fileName);

// How a request reaches the server.
enum class RequestRoute {
  // Through the proxy when it is enabled (absolute target, the proxy's sign-on), else direct.
  asConfigured,
  // Straight to the server even when the proxy is enabled: the request that travels inside
  // a CONNECT tunnel. It never carries the proxy's sign-on.
  direct,
};

// The complete request text for `path`: request line, Host (always with the port),
// `proxyAuthorization` (a whole "Proxy-Authorization: ..." line, or empty) when the request
// goes through the proxy, and the empty line.
Text buildRequest(const ServerRoute& route, TextView path,
                  RequestRoute way = RequestRoute::asConfigured,
                  TextView proxyAuthorization = TextView());

// The request that asks the proxy for a tunnel to the server: "CONNECT host:port HTTP/1.1",
// Host, `proxyAuthorization` when the proxy is enabled, and the empty line.
Text buildConnectRequest(const ServerRoute& route, TextView proxyAuthorization = TextView());

// Host and port text of the first hop: the proxy when it is enabled, else the server. An
// IPv6 host keeps its brackets.
Text targetHost(const ServerRoute& route);
Text targetPort(const ServerRoute& route);

// The bytes that go on the wire for a request or host text: one byte per UTF-16 unit,
// U+0000..U+00FF as the byte of the same value. A unit above U+00FF has no byte; sending a
// substitute would ask the server for some other file, so the conversion fails instead:
// false, `out` unspecified, and `errorText` holds the user's line naming the character.
bool toRequestBytes(TextView text, Bytes& out, Text& errorText);

}  // namespace loader
