#include "http/server_address.h"

namespace loader {
namespace {

bool isSchemeCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'+' || c == u'-' || c == u'.';
}

uint16_t defaultPort(TextView scheme) {
  if (equalsIgnoreAsciiCase(scheme, u"http")) return 80;
  if (equalsIgnoreAsciiCase(scheme, u"https")) return 443;
  if (equalsIgnoreAsciiCase(scheme, u"ftp")) return 21;
  if (equalsIgnoreAsciiCase(scheme, u"gopher")) return 70;
  return 0;
}

// Digits of a port; nullopt for anything else or a value above 65535.
std::optional<uint16_t> parsePort(TextView digits) {
  if (digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<CrackedUrl> crackUrl(TextView url) {
  const size_t colon = url.find(u':');
  if (colon == TextView::npos || colon == 0) return std::nullopt;
  const TextView scheme = url.substr(0, colon);
  for (char16_t c : scheme) {
    if (!isSchemeCharacter(c)) return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != u"//") return std::nullopt;

  const size_t authorityStart = colon + 3;
  size_t authorityEnd = url.find_first_of(u"/?#", authorityStart);
  if (authorityEnd == TextView::npos) authorityEnd = url.size();
  TextView authority = url.substr(authorityStart, authorityEnd - authorityStart);

  // A password may hold "@" itself; the host never does.
  const size_t at = authority.rfind(u'@');
  if (at != TextView::npos) authority.remove_prefix(at + 1);

  // A bracketed host's own colons are not the port's.
  const size_t close = !authority.empty() && authority.front() == u'[' ? authority.find(u']')
                                                                        : TextView::npos;
  TextView host = authority;
  uint16_t port = 0;
  const size_t portColon = authority.find(u':', close == TextView::npos ? 0 : close);
  if (portColon != TextView::npos) {
    host = authority.substr(0, portColon);
    const std::optional<uint16_t> explicitPort = parsePort(authority.substr(portColon + 1));
    if (!explicitPort) return std::nullopt;
    port = *explicitPort;
  }
  if (port == 0) port = defaultPort(scheme);

  CrackedUrl cracked;
  cracked.scheme = Text(scheme);
  if (equalsIgnoreAsciiCase(scheme, u"http")) {
    cracked.schemeKind = UrlSchemeKind::http;
  } else if (equalsIgnoreAsciiCase(scheme, u"https")) {
    cracked.schemeKind = UrlSchemeKind::https;
  }
  cracked.host = Text(host);
  cracked.port = port;
  cracked.path = Text(url.substr(authorityEnd));
  return cracked;
}

HostAndPort splitHostAndPort(TextView text) {
  size_t searchFrom = 0;
  if (!text.empty() && text.front() == u'[') {
    const size_t close = text.find(u']');
    if (close != TextView::npos) searchFrom = close;
  }
  const size_t colon = text.find(u':', searchFrom);
  if (colon == TextView::npos) return {Text(text), Text()};
  return {Text(text.substr(0, colon)), Text(text.substr(colon + 1))};
}

Text withoutBrackets(TextView host) {
  if (host.size() >= 2 && host.front() == u'[' && host.back() == u']') {
    return Text(host.substr(1, host.size() - 2));
  }
  return Text(host);
}

}  // namespace loader
