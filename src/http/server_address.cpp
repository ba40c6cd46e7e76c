#include "http/server_address.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/format.h"

namespace loader {
namespace {

constexpr char16_t portReason[] = u"порт должен быть числом от 1 до 65535.";

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int hexValue(char16_t c) { return c < 0x80 ? hexDigitValue(static_cast<char>(c)) : -1; }

bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool isSchemeCharacter(char16_t c) {
  return isLetter(c) || isDigit(c) || c == u'+' || c == u'-' || c == u'.';
}

bool startsWithIgnoreCase(TextView text, TextView prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

// A character named in a message: itself when it can be seen, else its code.
Text shown(char16_t c) {
  if (c > 0x20 && c < 0x7F) return u"«" + Text(1, c) + u"»";
  return formatText(u"U+%.4X", {uint32_t{c}});
}

// Digits only, 1 to 65535; leading zeros are harmless.
std::optional<uint16_t> portNumber(TextView digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char16_t c : digits) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - u'0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// One part of an IPv4 address as the system resolvers read it: "0x" hexadecimal, a leading
// "0" octal, otherwise decimal. Nothing for a digit outside its radix, a value beyond 32 bits
// or a "0x" without a digit after it: the resolver reads the "0" and stops at the "x", so
// "0x", "0x.0x" and "127.0x" name no address for it.
std::optional<uint32_t> ipv4Part(TextView part) {
  uint32_t radix = 10;
  if (part.size() >= 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
    radix = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() >= 2 && part[0] == u'0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char16_t c : part) {
    const int digit = hexValue(c);
    if (digit < 0 || static_cast<uint32_t>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<uint32_t>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::vector<TextView> labels(TextView host) {
  std::vector<TextView> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find(u'.', start);
    parts.push_back(host.substr(start, dot == TextView::npos ? TextView::npos : dot - start));
    if (dot == TextView::npos) break;
    start = dot + 1;
  }
  // One dot at the end closes a name, as in DNS; it adds no label.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether the host must be an IPv4 address: its last label is a number, as no top-level
// domain is. Browsers draw the line in the same place.
bool endsInNumber(TextView host) {
  const TextView last = labels(host).back();
  if (last.empty()) return false;
  bool allDigits = true;
  for (char16_t c : last) allDigits = allDigits && isDigit(c);
  if (allDigits) return true;
  if (last.size() < 2 || last[0] != u'0' || (last[1] != u'x' && last[1] != u'X')) return false;
  for (char16_t c : last.substr(2)) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

// The four-decimal form of an IPv4 address in any of the resolvers' forms; empty when the
// text is none.
Text ipv4Text(TextView host) {
  const std::vector<TextView> parts = labels(host);
  if (parts.size() > 4) return {};
  uint32_t address = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return {};
    const std::optional<uint32_t> value = ipv4Part(parts[i]);
    if (!value) return {};
    if (i + 1 < parts.size()) {
      if (*value > 255) return {};
      address |= *value << (8 * (3 - i));
    } else {
      // The last part fills every byte the others left, so "127.1" is 127.0.0.1.
      const size_t freeBytes = 4 - i;
      if (freeBytes < 4 && *value >= (uint32_t{1} << (8 * freeBytes))) return {};
      address |= *value;
    }
  }
  return formatText(u"%u.%u.%u.%u", {address >> 24, (address >> 16) & 0xFF,
                                     (address >> 8) & 0xFF, address & 0xFF});
}

// The eight groups of an IPv6 address written with "::" and an IPv4 tail as allowed.
std::optional<std::array<uint16_t, 8>> ipv6Groups(TextView text) {
  std::array<uint16_t, 8> groups{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t at = 0;
  const auto current = [&]() -> char16_t { return at < text.size() ? text[at] : u'\0'; };
  if (current() == u':') {
    if (at + 1 >= text.size() || text[at + 1] != u':') return std::nullopt;
    at += 2;
    compress = ++piece;
  }
  while (at < text.size()) {
    if (piece == 8) return std::nullopt;
    if (current() == u':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at < text.size() && hexValue(current()) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hexValue(current()));
      ++at;
      ++length;
    }
    if (current() == u'.') {
      // A dotted IPv4 tail fills the last two groups; its parts are plain decimals.
      if (length == 0 || piece > 6) return std::nullopt;
      at -= length;
      int numbersSeen = 0;
      while (at < text.size()) {
        if (numbersSeen > 0) {
          if (current() != u'.' || numbersSeen >= 4) return std::nullopt;
          ++at;
        }
        if (!isDigit(current())) return std::nullopt;
        int part = -1;
        while (isDigit(current())) {
          const int digit = current() - u'0';
          if (part == 0) return std::nullopt;
          part = part < 0 ? digit : part * 10 + digit;
          if (part > 255) return std::nullopt;
          ++at;
        }
        groups[piece] = static_cast<uint16_t>(groups[piece] * 0x100 + part);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++piece;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    }
    if (current() == u':') {
      ++at;
      if (at >= text.size()) return std::nullopt;
    } else if (at < text.size()) {
      return std::nullopt;
    }
    if (length == 0) return std::nullopt;
    groups[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    size_t last = 7;
    while (last != 0 && swaps > 0) {
      std::swap(groups[last], groups[*compress + swaps - 1]);
      --last;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return groups;
}

// Lower-case groups without leading zeros, the first longest run of two or more zero groups
// as "::".
Text ipv6Text(const std::array<uint16_t, 8>& groups) {
  size_t bestStart = 8;
  size_t bestLength = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  Text text;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += u"::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != u':') text += u':';
    text += formatText(u"%x", {uint32_t{groups[i]}});
  }
  return text;
}

bool isZoneCharacter(char16_t c) {
  return isLetter(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

// What lies between the brackets: an IPv6 address, optionally "%25" or "%" and a zone.
Text readIpv6(TextView inside, HostAddress& host) {
  TextView address = inside;
  if (const size_t percent = inside.find(u'%'); percent != TextView::npos) {
    address = inside.substr(0, percent);
    TextView zone = inside.substr(percent + 1);
    if (zone.starts_with(u"25")) zone.remove_prefix(2);
    if (zone.empty()) return u"после «%» в IPv6-адресе не указана зона.";
    for (char16_t c : zone) {
      if (!isZoneCharacter(c)) return u"недопустимый символ " + shown(c) + u" в зоне IPv6-адреса.";
    }
    host.zone = Text(zone);
  }
  const std::optional<std::array<uint16_t, 8>> groups = ipv6Groups(address);
  if (!groups) return u"«" + Text(address) + u"» не является IPv6-адресом.";
  host.kind = HostKind::ipv6;
  host.text = ipv6Text(*groups);
  return {};
}

// Characters a host name cannot hold: they end or split a URL, a request line or a header,
// or they have no form on the wire (names beyond ASCII would need their IDNA form).
bool isForbiddenInName(char16_t c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return TextView(u"#%/:<>?@[\\]^|").find(c) != TextView::npos;
}

Text readHost(TextView text, HostAddress& host) {
  if (text.empty()) return u"не указано имя или IP-адрес сервера.";
  for (char16_t c : text) {
    if (isForbiddenInName(c)) return u"недопустимый символ " + shown(c) + u" в имени сервера.";
  }
  if (endsInNumber(text)) {
    // The resolver reads no address with a dot after it ("127.0.0.1."), and as a name it
    // would only go to DNS, where no top-level domain is a number.
    if (text.back() == u'.') {
      return u"«" + Text(text) + u"» не является IPv4-адресом: точка в конце ставится только "
                                 u"после имени.";
    }
    host.kind = HostKind::ipv4;
    host.text = ipv4Text(text);
    if (host.text.empty()) return u"«" + Text(text) + u"» не является IPv4-адресом.";
    return {};
  }
  // The resolvers refuse a name with an empty label ("a..b", ".a", "."); only the one final
  // dot of an absolute name ("localhost.") is allowed.
  for (const TextView label : labels(text)) {
    if (label.empty()) return u"пустая часть между точками в имени сервера.";
  }
  host.kind = HostKind::name;
  host.text = Text(text);
  return {};
}

// Host and optional port; `port` stays 0 when none (or an empty one) is named.
Text readAuthority(TextView authority, HostAddress& host, uint16_t& port) {
  TextView hostText = authority;
  TextView rest;
  if (!authority.empty() && authority.front() == u'[') {
    const size_t close = authority.find(u']');
    if (close == TextView::npos) return u"не закрыта квадратная скобка IPv6-адреса.";
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != u':') {
      return u"после IPv6-адреса в скобках может следовать только двоеточие и порт.";
    }
    if (Text reason = readIpv6(authority.substr(1, close - 1), host); !reason.empty()) {
      return reason;
    }
  } else {
    const size_t colon = authority.find(u':');
    if (colon != TextView::npos) {
      hostText = authority.substr(0, colon);
      rest = authority.substr(colon);
      if (rest.find(u':', 1) != TextView::npos) {
        return u"IPv6-адрес указывается в квадратных скобках, например [::1]:8080.";
      }
    }
    if (Text reason = readHost(hostText, host); !reason.empty()) return reason;
  }
  if (rest.size() > 1) {
    const std::optional<uint16_t> number = portNumber(rest.substr(1));
    if (!number) return portReason;
    port = *number;
  }
  return {};
}

Text checkPath(TextView path) {
  for (char16_t c : path) {
    // They would end or split the request line.
    if (c <= 0x20 || c == 0x7F) return u"недопустимый символ " + shown(c) + u" в пути.";
  }
  return {};
}

TextView trimmed(TextView text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

// The length of a scheme followed by "://" at the start of the text; 0 when there is none.
size_t schemeLength(TextView text) {
  const size_t end = text.find(u"://");
  if (end == TextView::npos || end == 0 || !isLetter(text[0])) return 0;
  for (char16_t c : text.substr(0, end)) {
    if (!isSchemeCharacter(c)) return 0;
  }
  return end;
}

// The address or the reason it is refused; the port stays 0 when the text names none.
Text readAddress(TextView text, ServerAddress& address) {
  if (const size_t length = schemeLength(text); length != 0) {
    const TextView scheme = text.substr(0, length);
    const bool https = equalsIgnoreAsciiCase(scheme, u"https");
    if (!https && !equalsIgnoreAsciiCase(scheme, u"http")) {
      return u"поддерживаются только адреса http:// и https://.";
    }
    address.scheme = Text(scheme);
    address.tls = https;
    const size_t start = length + 3;
    const size_t end = std::min(text.find_first_of(u"/?#", start), text.size());
    TextView authority = text.substr(start, end - start);
    // A password may hold "@" itself; the host never does.
    if (const size_t at = authority.rfind(u'@'); at != TextView::npos) {
      authority.remove_prefix(at + 1);
    }
    if (Text reason = readAuthority(authority, address.host, address.port); !reason.empty()) {
      return reason;
    }
    if (https && !address.host.zone.empty()) {
      return u"IPv6-адрес с зоной («%" + address.host.zone +
             u"») нельзя проверить по сертификату сервера, для https он не подходит.";
    }
    address.path = Text(text.substr(end));
    return checkPath(address.path);
  }
  // "https:" or "http:" without "//" is a mistyped URL, never a host named "https".
  for (const TextView scheme : {TextView(u"https:"), TextView(u"http:")}) {
    if (startsWithIgnoreCase(text, scheme)) {
      return u"после «" + Text(text.substr(0, scheme.size())) + u"» должно следовать «//».";
    }
  }
  const size_t slash = std::min(text.find(u'/'), text.size());
  if (Text reason = readAuthority(text.substr(0, slash), address.host, address.port);
      !reason.empty()) {
    return reason;
  }
  // "host:8081/" has always meant the server at the root, requested without a path.
  const TextView path = text.substr(slash);
  if (path != u"/") address.path = Text(path);
  return checkPath(address.path);
}

Text refusalLine(TextView what, TextView text, TextView reason) {
  return u"Неверный адрес " + Text(what) + u" «" + withVisibleControls(text) + u"»: " +
         Text(reason);
}

}  // namespace

Text HostAddress::inUrl() const {
  if (kind != HostKind::ipv6) return text;
  return u"[" + text + (zone.empty() ? Text() : u"%25" + zone) + u"]";
}

Text HostAddress::forCertificate() const {
  if (kind == HostKind::name && !text.empty() && text.back() == u'.') {
    return text.substr(0, text.size() - 1);
  }
  return text;
}

Text HostAddress::forResolver() const {
  return zone.empty() ? text : text + u"%" + zone;
}

Text ServerAddress::hostAndPort() const {
  return host.inUrl() + u":" + formatText(u"%u", {uint32_t{port}});
}

AddressReading readServerAddress(TextView text) {
  AddressReading reading;
  const TextView address = trimmed(text);
  if (address.empty()) {
    reading.refusal = u"Не указан адрес сервера обновлений.";
    return reading;
  }
  if (Text reason = readAddress(address, reading.address); !reason.empty()) {
    reading.address = ServerAddress();
    reading.refusal = refusalLine(u"сервера обновлений", text, reason);
    return reading;
  }
  if (reading.address.port == 0 && !reading.address.scheme.empty()) {
    reading.address.port = reading.address.tls ? 443 : 80;
  }
  return reading;
}

AddressReading readProxyAddress(TextView text) {
  AddressReading reading;
  const TextView address = trimmed(text);
  if (address.empty()) {
    reading.refusal = u"Не указан адрес прокси-сервера.";
    return reading;
  }
  Text reason = readAddress(address, reading.address);
  if (reason.empty() && reading.address.tls) {
    reason = u"поддерживается только HTTP-прокси, без «https://».";
  } else if (reason.empty() && !reading.address.path.empty() && reading.address.path != u"/") {
    reason = u"прокси-сервер указывается без пути.";
  }
  if (!reason.empty()) {
    reading.address = ServerAddress();
    reading.refusal = refusalLine(u"прокси-сервера", text, reason);
    return reading;
  }
  reading.address.path.clear();
  if (reading.address.port == 0) reading.address.port = defaultProxyPort;
  return reading;
}

PortReading readServerPort(TextView text) {
  PortReading reading;
  const TextView digits = trimmed(text);
  if (digits.empty()) return reading;
  if (const std::optional<uint16_t> number = portNumber(digits)) {
    reading.port = *number;
  } else {
    reading.refusal = u"Неверный порт сервера обновлений «" + withVisibleControls(text) +
                      u"» в файле настроек: " + portReason;
  }
  return reading;
}

}  // namespace loader
