#pragma once
// The one reading of a server address or proxy setting. The text is read here once, when it
// is set; connecting, the Host header, the certificate check, the CONNECT line and the
// settings dialog all take the parts from the value, so no two of them can read the same
// text two ways (an IPv4 host in octal connected as one address and checked as another).
//
// Forms read, after spaces and tabs around the text are dropped:
//   scheme "://" [user [":" password] "@"] host [":" port] [path]   (http or https only)
//   host [":" port] ["/" path]                                      (plain HTTP)
// - A text that starts with a scheme and "://", or with "http:" or "https:", is a URL or
//   refused; it is never read as a host name, so an https address is never fetched without
//   TLS.
// - host: a name, an IPv4 address, or an IPv6 address in brackets (optionally with a zone,
//   "%25eth0" or "%eth0", refused for https). A host whose last label is a number is an IPv4
//   address: the legacy forms the system resolvers accept (octal "010", hex "0x7f", fewer
//   than four parts "127.1", one number "2130706433") are read as the resolver reads them
//   and kept in the four-decimal form; anything else ending in a number is refused, also
//   what the resolver refuses ("0x" without a digit, a final dot). A name may end in one
//   dot ("localhost."), but holds no empty label.
// - port: digits only, 1 to 65535; an empty port, like none, leaves it to the scheme (http
//   80, https 443) or, without a scheme, to the settings file.
// - path: from the first "/", "?" or "#" after the host on; no spaces or control characters.
//   Without a scheme a lone "/" after the host is no path.
#include <cstdint>

#include "base/text.h"

namespace loader {

enum class HostKind { name, ipv4, ipv6 };

struct HostAddress {
  HostKind kind = HostKind::name;
  // A name as written; an IPv4 address in four decimals; an IPv6 address in its canonical
  // lower-case form, without brackets or zone.
  Text text;
  // The zone of a link-local IPv6 address ("eth0"), empty for none; only over plain HTTP.
  Text zone;

  bool isIpAddress() const { return kind != HostKind::name; }
  // As a URL or the Host header writes it: an IPv6 address in brackets, its zone as "%25".
  Text inUrl() const;
  // As the resolver takes it: an IPv6 address without brackets, its zone after "%". A name
  // keeps its final dot, which tells the resolver it is absolute (no search domains).
  Text forResolver() const;
  // As the server name indication and the certificate check take it: a name without the
  // final dot of an absolute name ("localhost." is checked as "localhost", as browsers do and
  // as certificates and the server name indication write names); an address as it is.
  Text forCertificate() const;

  bool operator==(const HostAddress&) const = default;
};

struct ServerAddress {
  // The scheme as written ("HTTPS"); empty when the text had none.
  Text scheme;
  bool tls = false;
  HostAddress host;
  // 0 when the text named none and its scheme gives no default.
  uint16_t port = 0;
  // Empty, or from its "/" (or "?" or "#") on.
  Text path;

  // The host as a URL writes it, ":", the port in decimal.
  Text hostAndPort() const;

  bool operator==(const ServerAddress&) const = default;
};

// A text read as an address: the value, or the user's line saying why it was refused.
struct AddressReading {
  ServerAddress address;
  // Empty when the text was accepted.
  Text refusal;

  bool accepted() const { return refusal.empty(); }
};

// The server address of the settings file or the settings dialog. An empty text is refused.
AddressReading readServerAddress(TextView text);

// The proxy setting: a host with an optional port, or an http URL naming no more than that.
// Without a port the proxy is reached on 8080.
AddressReading readProxyAddress(TextView text);

// The "port" key of the settings file, used when the address names no port: empty gives 0
// (none), digits give 1 to 65535; anything else is refused.
struct PortReading {
  uint16_t port = 0;
  Text refusal;
};
PortReading readServerPort(TextView text);

// Where a server address without a port (and an empty "port" key) and a proxy setting without
// a port are reached.
inline constexpr uint16_t defaultServerPort = 8080;
inline constexpr uint16_t defaultProxyPort = 8080;

}  // namespace loader
