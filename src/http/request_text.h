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
// The signed release-list request path, in the same two forms as the file-list request.
Text releaseListPathFor(TextView serverPath, TextView identifier);
// The request path for one file; `fileName` is the whole "FileName" text, escaped here.
Text downloadPathFor(TextView serverPath, TextView identifier, TextView fileName);
// The request path for one patch, named by its SHA-256 (64 lowercase hexadecimal digits).
Text downloadPatchPathFor(TextView serverPath, TextView identifier, TextView patchSha256);

// The same for the calling thread's request identifier (and, for the file list, the
// loader's own version number).
Text fileListPath(const ServerRoute& route);
Text releaseListPath(const ServerRoute& route);
Text downloadPath(const ServerRoute& route, TextView fileName);
Text downloadPatchPath(const ServerRoute& route, TextView patchSha256);

// How a request reaches the server.
enum class RequestRoute {
  // Through the proxy when it is enabled (absolute target, the proxy's sign-on), else direct.
  asConfigured,
  // Straight to the server even when the proxy is enabled: the request that travels inside
  // a CONNECT tunnel. It never carries the proxy's sign-on.
  direct,
};

// Asks for a reply's body from byte `offset` on ("Range: bytes=N-"), but only while the reply
// is still the one `validator` names ("If-Range": the ETag or Last-Modified value the server
// gave, as received); a server whose reply has changed answers with the whole of it.
struct RangeRequest {
  uint64_t offset = 0;
  Bytes validator;
};

// A validator that can go back to the server as it came: printable ASCII and blanks, within
// a length no server needs to exceed. Anything else could split the request's lines.
bool isSendableValidator(BytesView validator);

// The complete request text for `path`: request line, Host (always with the port),
// `proxyAuthorization` (a whole "Proxy-Authorization: ..." line, or empty) when the request
// goes through the proxy, the range lines when `range` is given (its validator must be
// sendable), and the empty line.
Text buildRequest(const ServerRoute& route, TextView path,
                  RequestRoute way = RequestRoute::asConfigured,
                  TextView proxyAuthorization = TextView(), const RangeRequest* range = nullptr);

// The request that asks the proxy for a tunnel to the server: "CONNECT host:port HTTP/1.1",
// Host, `proxyAuthorization` when the proxy is enabled, and the empty line.
Text buildConnectRequest(const ServerRoute& route, TextView proxyAuthorization = TextView());

// The host of the proxy's sign-on probe. Names under "invalid" never resolve, so a proxy
// can only answer a request for one itself: with 407 when it wants the user signed on,
// with an error of its own when it does not. No server ever sees the probe.
inline constexpr char16_t signOnProbeHost[] = u"tarvik-sign-on.invalid";

// The sign-on probe through the proxy: "GET http://<signOnProbeHost>/ HTTP/1.1", Host,
// `proxyAuthorization`, and the empty line.
Text buildSignOnProbe(TextView proxyAuthorization = TextView());

// Where the connection goes: the proxy when it is enabled, else the server.
const ServerAddress& firstHop(const ServerRoute& route);

// The bytes that go on the wire for a request or host text: one byte per UTF-16 unit,
// U+0000..U+00FF as the byte of the same value. A unit above U+00FF has no byte; sending a
// substitute would ask the server for some other file, so the conversion fails instead:
// false, `out` unspecified, and `errorText` holds the user's line naming the character.
bool toRequestBytes(TextView text, Bytes& out, Text& errorText);

}  // namespace loader
