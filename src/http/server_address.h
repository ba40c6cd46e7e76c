#pragma once
// Splitting a server address into the parts the request driver uses.
//
// crackUrl accepts only the full form  scheme "://" [user [":" password] "@"] host [":" port]
// [path]:
// - scheme: one or more ASCII letters, digits, "+", "-" or "."; compared in any letter case;
// - the authority runs from "//" to the first "/", "?" or "#" (or the end); user and password end
//   at its last "@" and are dropped;
// - host: the rest of the authority up to its last ":" (a host in brackets, an IPv6 address,
//   keeps its brackets and its colons);
// - port: 1 to 5 digits of value 0..65535; none, an empty one or 0 means the scheme's default
//   (http 80, https 443, ftp 21, gopher 70, otherwise 0);
// - path: everything from the authority's end, query and fragment included.
// Anything else (no "scheme://", a bad scheme character, a non-numeric or too large port) fails.
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace loader {

enum class UrlSchemeKind { http, https, other };

struct CrackedUrl {
  Text scheme;  // as written
  UrlSchemeKind schemeKind = UrlSchemeKind::other;
  Text host;  // may be empty
  uint16_t port = 0;
  Text path;  // empty or from the authority's end on
};

std::optional<CrackedUrl> crackUrl(TextView url);

// "host:port" split at the colon before the port: the first one, or for a host in brackets
// (an IPv6 address, "[::1]:8080") the first one after the closing bracket. The host keeps its
// brackets, as the Host header and a URL need them; no colon leaves the port empty.
struct HostAndPort {
  Text host;
  Text port;
};
HostAndPort splitHostAndPort(TextView text);

// The host as the resolver and the certificate check take it: an IPv6 address without its
// brackets, anything else unchanged.
Text withoutBrackets(TextView host);

}  // namespace loader
