#include "http/server_address.h"

#include <gtest/gtest.h>

#include "app/loader_state.h"

namespace loader {
namespace {

using K = HostKind;

struct Accepted {
  const char* label;
  const char16_t* text;
  const char16_t* scheme;
  bool tls;
  HostKind kind;
  const char16_t* host;  // as the value holds it
  // Without its percent sign; hostAndPort writes it back as "%25" and the zone, even if the user
  // typed a bare "%".
  const char16_t* zone;
  // 0 when the line names neither a port nor a scheme. With a scheme, a missing or empty port
  // becomes 80 or 443.
  uint16_t port;
  // A lone slash is dropped from a line without a scheme but kept as "/" in a URL. A query
  // directly after the host counts as the path, as in "?q=1".
  const char16_t* path;
  const char16_t* hostAndPort;  // as the Host header and the CONNECT line write it
};

TEST(ReadServerAddress, AcceptsEachFormAsOneValue) {
  const Accepted cases[] = {
      {"bare name", u"updates.example", u"", false, K::name, u"updates.example", u"", 0, u"",
       u"updates.example:0"},
      {"name and port", u"updates.example:8081", u"", false, K::name, u"updates.example", u"",
       8081, u"", u"updates.example:8081"},
      {"name, port and path", u"updates.example:8081/tarvik/v2", u"", false, K::name,
       u"updates.example", u"", 8081, u"/tarvik/v2", u"updates.example:8081"},
      {"name and path", u"updates.example/tarvik", u"", false, K::name, u"updates.example", u"",
       0, u"/tarvik", u"updates.example:0"},
      {"a lone slash after the host is no path", u"updates.example:8081/", u"", false, K::name,
       u"updates.example", u"", 8081, u"", u"updates.example:8081"},
      {"empty port is none", u"updates.example:", u"", false, K::name, u"updates.example", u"",
       0, u"", u"updates.example:0"},
      {"leading zeros of a port", u"h:00081", u"", false, K::name, u"h", u"", 81, u"", u"h:81"},
      {"highest port", u"h:65535", u"", false, K::name, u"h", u"", 65535, u"", u"h:65535"},
      {"spaces around", u"  h:81 \t", u"", false, K::name, u"h", u"", 81, u"", u"h:81"},
      {"https, default port", u"https://updates.example", u"https", true, K::name,
       u"updates.example", u"", 443, u"", u"updates.example:443"},
      {"https, port and path", u"https://updates.example:9443/t", u"https", true, K::name,
       u"updates.example", u"", 9443, u"/t", u"updates.example:9443"},
      {"http, path ending in a slash", u"http://updates.example/tarvik/", u"http", false,
       K::name, u"updates.example", u"", 80, u"/tarvik/", u"updates.example:80"},
      {"URL: a slash right after the host is the path \"/\"", u"http://h:81/", u"http", false,
       K::name, u"h", u"", 81, u"/", u"h:81"},
      {"scheme in capitals, user and password dropped", u"HTTPS://u:p@ss@Updates.Example:81",
       u"HTTPS", true, K::name, u"Updates.Example", u"", 81, u"", u"Updates.Example:81"},
      {"URL, empty port is the scheme's", u"http://h:/x", u"http", false, K::name, u"h", u"", 80,
       u"/x", u"h:80"},
      {"URL with a query", u"http://h?q=1", u"http", false, K::name, u"h", u"", 80, u"?q=1",
       u"h:80"},
      // IPv4 in every form the system resolvers accept, read as they read it and kept in
      // four decimals: what is connected is what the certificate is checked against.
      {"IPv4", u"127.0.0.1:81", u"", false, K::ipv4, u"127.0.0.1", u"", 81, u"",
       u"127.0.0.1:81"},
      {"IPv4, octal part", u"https://127.0.0.010:81", u"https", true, K::ipv4, u"127.0.0.8",
       u"", 81, u"", u"127.0.0.8:81"},
      {"IPv4, octal zeros", u"0177.00.000.01", u"", false, K::ipv4, u"127.0.0.1", u"", 0, u"",
       u"127.0.0.1:0"},
      {"IPv4, hexadecimal parts", u"0x7F.0x0.0X0.0x1:81", u"", false, K::ipv4, u"127.0.0.1", u"",
       81, u"", u"127.0.0.1:81"},
      {"IPv4, two parts", u"https://127.1/p", u"https", true, K::ipv4, u"127.0.0.1", u"", 443,
       u"/p", u"127.0.0.1:443"},
      {"IPv4, three parts", u"10.1.258", u"", false, K::ipv4, u"10.1.1.2", u"", 0, u"",
       u"10.1.1.2:0"},
      {"IPv4, one number", u"2130706433:81", u"", false, K::ipv4, u"127.0.0.1", u"", 81, u"",
       u"127.0.0.1:81"},
      {"IPv4, one hexadecimal number", u"0x7f000001", u"", false, K::ipv4, u"127.0.0.1", u"", 0,
       u"", u"127.0.0.1:0"},
      {"IPv4, highest", u"4294967295", u"", false, K::ipv4, u"255.255.255.255", u"", 0, u"",
       u"255.255.255.255:0"},
      {"absolute name: its final dot kept", u"https://localhost.:8443", u"https", true, K::name,
       u"localhost.", u"", 8443, u"", u"localhost.:8443"},
      {"a name whose last label is no number", u"1.2.3.a", u"", false, K::name, u"1.2.3.a", u"",
       0, u"", u"1.2.3.a:0"},
      {"a name with a hex-looking last label", u"h.0x1g", u"", false, K::name, u"h.0x1g", u"", 0,
       u"", u"h.0x1g:0"},
      // IPv6 in brackets, kept in its canonical form.
      {"IPv6 loopback", u"[::1]:8080", u"", false, K::ipv6, u"::1", u"", 8080, u"",
       u"[::1]:8080"},
      {"IPv6 without port", u"[::1]", u"", false, K::ipv6, u"::1", u"", 0, u"", u"[::1]:0"},
      {"IPv6 with path", u"[2001:db8::1]:81/app", u"", false, K::ipv6, u"2001:db8::1", u"", 81,
       u"/app", u"[2001:db8::1]:81"},
      {"IPv6 over https", u"https://[2001:DB8:0:0:0:0:0:1]/path", u"https", true, K::ipv6,
       u"2001:db8::1", u"", 443, u"/path", u"[2001:db8::1]:443"},
      {"IPv6, longest zero run compressed", u"http://[1:0:0:2:0:0:0:3]", u"http", false, K::ipv6,
       u"1:0:0:2::3", u"", 80, u"", u"[1:0:0:2::3]:80"},
      {"IPv6, one zero group not compressed", u"[1:2:3:4:5:6:0:8]", u"", false, K::ipv6,
       u"1:2:3:4:5:6:0:8", u"", 0, u"", u"[1:2:3:4:5:6:0:8]:0"},
      {"IPv6 with an IPv4 tail", u"[::ffff:127.0.0.1]:81", u"", false, K::ipv6, u"::ffff:7f00:1",
       u"", 81, u"", u"[::ffff:7f00:1]:81"},
      {"IPv6, all zeros", u"[::]", u"", false, K::ipv6, u"::", u"", 0, u"", u"[::]:0"},
      {"IPv6 zone over plain http", u"[fe80::1%25eth0]:81", u"", false, K::ipv6, u"fe80::1",
       u"eth0", 81, u"", u"[fe80::1%25eth0]:81"},
      {"IPv6 zone written with a bare \"%\"", u"http://[fe80::1%lo]", u"http", false, K::ipv6,
       u"fe80::1", u"lo", 80, u"", u"[fe80::1%25lo]:80"},
  };
  for (const Accepted& c : cases) {
    const AddressReading reading = readServerAddress(c.text);
    ASSERT_TRUE(reading.accepted()) << c.label << ": " << toUtf8(reading.refusal);
    const ServerAddress& a = reading.address;
    EXPECT_EQ(a.scheme, c.scheme) << c.label;
    EXPECT_EQ(a.tls, c.tls) << c.label;
    EXPECT_EQ(a.host.kind, c.kind) << c.label;
    EXPECT_EQ(a.host.text, c.host) << c.label;
    EXPECT_EQ(a.host.zone, c.zone) << c.label;
    EXPECT_EQ(a.port, c.port) << c.label;
    EXPECT_EQ(a.path, c.path) << c.label;
    EXPECT_EQ(a.hostAndPort(), c.hostAndPort) << c.label;
  }
}

// One refused line, used for both server and proxy addresses. Most rows give only a fragment of
// the message, enough to tell which rule refused the line.
struct Refused {
  const char* label;
  const char16_t* text;
  // A part of the user's line that says what is wrong.
  const char16_t* says;
};

TEST(ReadServerAddress, RefusesWithAMessageWhatItCannotReadOneWay) {
  const Refused cases[] = {
      {"empty", u"", u"Не указан адрес сервера обновлений."},
      {"only spaces", u"  ", u"Не указан адрес сервера обновлений."},
      // Ports: digits only, 1 to 65535; never wrapped, never cut at the first non-digit.
      {"port above 65535", u"127.0.0.1:110105", u"порт должен быть числом от 1 до 65535"},
      {"port 65536", u"h:65536", u"порт должен быть"},
      {"port 0", u"h:0", u"порт должен быть"},
      {"port with a letter", u"h:443x", u"порт должен быть"},
      {"port with a sign", u"h:+81", u"порт должен быть"},
      {"port with a space", u"h:8 1", u"порт должен быть"},
      {"URL port above 65535", u"https://127.0.0.1:99999/x", u"порт должен быть"},
      {"URL port with a letter", u"https://127.0.0.1:443x/x", u"порт должен быть"},
      {"URL port 0", u"http://h:0", u"порт должен быть"},
      {"IPv6 port with a letter", u"[::1]:8o", u"порт должен быть"},
      // A text that starts as a URL is one, or it is refused: never a host named "https".
      {"https without slashes", u"https:127.0.0.1", u"после «https:» должно следовать «//»"},
      {"https with one slash", u"HTTPS:/h/x", u"после «HTTPS:» должно следовать «//»"},
      {"http with a port-like rest", u"http:8080", u"после «http:» должно следовать «//»"},
      {"another scheme", u"ftp://files.example/f", u"поддерживаются только адреса http:// и https://"},
      {"scheme with a plus", u"svn+ssh://h/r", u"поддерживаются только адреса http:// и https://"},
      {"URL without a host", u"https:///t", u"не указано имя или IP-адрес сервера"},
      {"URL with only user info", u"https://user@:81/t", u"не указано имя или IP-адрес сервера"},
      {"port without a host", u":8080", u"не указано имя или IP-адрес сервера"},
      // IPv4: a host ending in a number is an address, or refused.
      {"IPv4 part above 255", u"127.0.0.256", u"«127.0.0.256» не является IPv4-адресом"},
      {"IPv4 last part too large for its room", u"127.0.65536", u"не является IPv4-адресом"},
      {"IPv4 one number beyond 32 bits", u"4294967296", u"не является IPv4-адресом"},
      {"IPv4 five parts", u"1.2.3.4.5", u"не является IPv4-адресом"},
      {"IPv4 empty part", u"127..0.1", u"не является IPv4-адресом"},
      {"IPv4 octal digit 8", u"https://127.0.0.08", u"не является IPv4-адресом"},
      {"IPv4 name part before a number", u"a.1", u"не является IPv4-адресом"},
      {"IPv4 bad hex digit in an earlier part", u"0xg.1", u"не является IPv4-адресом"},
      // "0x" without a digit: the resolver reads the "0" and stops at the "x". 0x.0x would
      // otherwise be 0.0.0.0, which reaches this machine on Linux.
      {"IPv4 \"0x\" alone", u"0x", u"«0x» не является IPv4-адресом"},
      {"IPv4 \"0X\" alone", u"http://0X:81", u"«0X» не является IPv4-адресом"},
      {"IPv4 two \"0x\" parts", u"0x.0x", u"«0x.0x» не является IPv4-адресом"},
      {"IPv4 \"0x\" as the last part", u"127.0x", u"не является IPv4-адресом"},
      {"IPv4 \"0x\" as an inner part", u"https://127.0x.0.1", u"не является IPv4-адресом"},
      // A final dot: no address for the resolver, and no name in DNS.
      {"IPv4 with a final dot", u"127.0.0.1.:81", u"точка в конце ставится только после имени"},
      {"IPv4 short, final dot", u"https://127.1./", u"«127.1.» не является IPv4-адресом"},
      {"IPv4 one number, final dot", u"2130706433.", u"не является IPv4-адресом"},
      // IPv6: only in brackets, only valid, and no zone where a certificate is checked.
      {"IPv6 without brackets", u"::1:8080", u"IPv6-адрес указывается в квадратных скобках"},
      {"IPv6 without brackets, full", u"2001:db8::1", u"в квадратных скобках"},
      {"IPv6 bracket not closed", u"[::1:8080", u"не закрыта квадратная скобка"},
      {"IPv6 followed by other than a port", u"[::1]x", u"только двоеточие и порт"},
      {"IPv6 invalid", u"[::g]", u"«::g» не является IPv6-адресом"},
      {"IPv6 two compressions", u"[1::2::3]", u"не является IPv6-адресом"},
      {"IPv6 nine groups", u"[1:2:3:4:5:6:7:8:9]", u"не является IPv6-адресом"},
      {"IPv6 seven groups", u"[1:2:3:4:5:6:7]", u"не является IPv6-адресом"},
      {"IPv6 IPv4 tail with a leading zero", u"[::1.2.3.04]", u"не является IPv6-адресом"},
      {"IPv6 empty", u"[]", u"не является IPv6-адресом"},
      {"IPv6 zone over https", u"https://[fe80::1%25eth0]/x", u"для https он не подходит"},
      {"IPv6 bare zone over https", u"https://[fe80::1%eth0]:443", u"«%eth0»"},
      {"IPv6 empty zone", u"[fe80::1%25]", u"не указана зона"},
      {"IPv6 zone with a bad character", u"[fe80::1%e!0]", u"в зоне IPv6-адреса"},
      // Names: nothing that ends or splits a URL, request line or header, nothing beyond ASCII.
      {"space in the name", u"up dates.example", u"недопустимый символ U+0020 в имени сервера"},
      {"line break in the name", u"h\r\nX-Injected: 1", u"недопустимый символ U+000D"},
      {"at sign without a scheme", u"user@h:81", u"недопустимый символ «@»"},
      {"percent in a name", u"h%41", u"недопустимый символ «%»"},
      {"backslash in a name", u"h\\x", u"недопустимый символ «\\»"},
      {"Cyrillic name", u"сервер.example", u"недопустимый символ U+0441"},
      {"query without a path", u"h:81?x", u"порт должен быть"},
      // Empty labels: the resolvers refuse them; only an absolute name's final dot is allowed.
      {"two dots in a name", u"updates..example", u"пустая часть между точками"},
      {"dot before a name", u"https://.example", u"пустая часть между точками"},
      {"a dot alone", u"http://.:81", u"пустая часть между точками"},
      {"two final dots", u"localhost..", u"пустая часть между точками"},
      // Paths: nothing that would split the request line.
      {"space in the path", u"h:81/a b", u"недопустимый символ U+0020 в пути"},
      {"tab in a URL path", u"http://h/a\tb", u"недопустимый символ U+0009 в пути"},
  };
  for (const Refused& c : cases) {
    const AddressReading reading = readServerAddress(c.text);
    ASSERT_FALSE(reading.accepted()) << c.label;
    EXPECT_NE(reading.refusal.find(c.says), Text::npos)
        << c.label << ": " << toUtf8(reading.refusal);
    // Nothing of a refused text is left to connect to.
    EXPECT_EQ(reading.address, ServerAddress()) << c.label;
  }
}

TEST(ReadServerAddress, RefusalNamesTheTextWithItsControlsVisible) {
  // The line is quoted as typed, with the bad port in place, so the user can find the mistake.
  EXPECT_EQ(readServerAddress(u"https://127.0.0.1:99999/x").refusal,
            u"Неверный адрес сервера обновлений «https://127.0.0.1:99999/x»: порт должен быть "
            u"числом от 1 до 65535.");
  // The carriage return and line feed are quoted as the visible text "\r\n", which keeps the
  // message on one line. Of the two, the first is named as the reason, U+000D.
  EXPECT_EQ(readServerAddress(u"h\r\n:1").refusal,
            u"Неверный адрес сервера обновлений «h\\r\\n:1»: недопустимый символ U+000D в "
            u"имени сервера.");
}

// An absolute name ("localhost.") is resolved as written, so no search domain is tried, and
// checked against certificates without its final dot, as certificates and the server name
// indication write names: otherwise a certificate for "localhost" could never match.
TEST(HostAddress, ResolverAndCertificateCheckEachGetTheirForm) {
  struct Case {
    const char16_t* text;
    const char16_t* resolver;
    const char16_t* certificate;
  };
  const Case cases[] = {
      {u"https://localhost.:8443", u"localhost.", u"localhost"},
      {u"https://Updates.Example./t", u"Updates.Example.", u"Updates.Example"},
      {u"https://localhost:8443", u"localhost", u"localhost"},
      {u"https://127.0.0.010", u"127.0.0.8", u"127.0.0.8"},
      {u"https://[2001:db8::1]", u"2001:db8::1", u"2001:db8::1"},
      {u"http://[fe80::1%25eth0]", u"fe80::1%eth0", u"fe80::1"},
  };
  for (const Case& c : cases) {
    const AddressReading reading = readServerAddress(c.text);
    ASSERT_TRUE(reading.accepted()) << toUtf8(c.text) << ": " << toUtf8(reading.refusal);
    EXPECT_EQ(reading.address.host.forResolver(), c.resolver) << toUtf8(c.text);
    EXPECT_EQ(reading.address.host.forCertificate(), c.certificate) << toUtf8(c.text);
  }
}

TEST(ReadProxyAddress, TakesHostAndPortOr8080) {
  struct Case {
    const char* label;
    const char16_t* text;
    HostKind kind;
    const char16_t* host;
    uint16_t port;
  };
  // A proxy without a port gets 8080 even when written as an http URL, where a server would get
  // 80. Hosts are read by the same rules as for a server: in "10.1" the 1 fills three bytes,
  // giving 10.0.0.1.
  const Case cases[] = {
      {"name and port", u"proxy.example:3128", K::name, u"proxy.example", 3128},
      {"no port", u"proxy.example", K::name, u"proxy.example", 8080},
      {"empty port", u"proxy.example:", K::name, u"proxy.example", 8080},
      {"legacy IPv4", u"10.1:3128", K::ipv4, u"10.0.0.1", 3128},
      {"IPv6", u"[::1]:3128", K::ipv6, u"::1", 3128},
      {"http URL", u"http://proxy.example:3128/", K::name, u"proxy.example", 3128},
      {"http URL without a port", u"http://proxy.example", K::name, u"proxy.example", 8080},
  };
  for (const Case& c : cases) {
    const AddressReading reading = readProxyAddress(c.text);
    ASSERT_TRUE(reading.accepted()) << c.label << ": " << toUtf8(reading.refusal);
    EXPECT_EQ(reading.address.host.kind, c.kind) << c.label;
    EXPECT_EQ(reading.address.host.text, c.host) << c.label;
    EXPECT_EQ(reading.address.port, c.port) << c.label;
    // An https proxy is refused, so no accepted one may ask for TLS.
    EXPECT_FALSE(reading.address.tls) << c.label;
    EXPECT_EQ(reading.address.path, u"") << c.label;
  }

  // The same mistakes as for a server, but the message must name the proxy, so the user knows
  // which setting to correct. An https scheme and a path are refused only here.
  const Refused refused[] = {
      {"empty", u"", u"Не указан адрес прокси-сервера."},
      {"port out of range", u"127.0.0.1:110105",
       u"Неверный адрес прокси-сервера «127.0.0.1:110105»: порт должен быть числом от 1 до "
       u"65535."},
      {"port with a letter", u"proxy:3128x", u"порт должен быть"},
      {"https proxy", u"https://proxy:3128", u"только HTTP-прокси"},
      {"path", u"proxy:3128/p", u"без пути"},
      {"bad IPv4", u"10.0.0.300:3128", u"не является IPv4-адресом"},
      {"mistyped URL", u"http:proxy", u"после «http:» должно следовать «//»"},
  };
  for (const Refused& c : refused) {
    const AddressReading reading = readProxyAddress(c.text);
    ASSERT_FALSE(reading.accepted()) << c.label;
    // Also accepts a full message as the fragment, as the first two rows have it.
    EXPECT_NE(reading.refusal.find(c.says), Text::npos)
        << c.label << ": " << toUtf8(reading.refusal);
  }
}

TEST(ReadServerPort, TakesOnlyAPortNumber) {
  EXPECT_EQ(readServerPort(u"8081").port, 8081);
  // Empty text is no error: the port is 0 and there is no refusal. Refused texts give 0 as well,
  // so a caller must look at the refusal to tell the two apart.
  EXPECT_EQ(readServerPort(u"").port, 0);
  EXPECT_TRUE(readServerPort(u"").refusal.empty());
  // Both ends of the range are tried just outside it, at 0 and 65536. "0x50" shows that the
  // hexadecimal form allowed in IPv4 parts does not hold for ports.
  for (const char16_t* bad : {u"0", u"65536", u"110105", u"81x", u"-1", u"0x50"}) {
    const PortReading reading = readServerPort(bad);
    EXPECT_EQ(reading.port, 0) << toUtf8(bad);
    // The message quotes the refused text itself, so each row searches for its own.
    EXPECT_NE(reading.refusal.find(u"Неверный порт сервера обновлений «" + Text(bad) + u"»"),
              Text::npos)
        << toUtf8(bad);
  }
}

TEST(ParseServerAddress, KeepsNothingOfTheAddressBefore) {
  LoaderState state(u"unused.ini");
  // Sets scheme, port and path first, so that anything left over would show after the plain name
  // is parsed.
  state.parseServerAddress(u"https://secure.example:9443/deep/path");
  state.parseServerAddress(u"plain.example");
  // Compares the whole address with a fresh reading, which also covers port and path without
  // naming them.
  EXPECT_EQ(state.server, readServerAddress(u"plain.example").address);
  EXPECT_FALSE(state.useTls());
  EXPECT_EQ(state.serverScheme(), u"");

  state.parseServerAddress(u"https://secure.example/p");
  // Differs from the accepted line above only in its port, which is out of range, so one bad part
  // must clear the whole address.
  state.parseServerAddress(u"https://secure.example:99999/p");
  // A refused address leaves nothing of the accepted one before it to connect to.
  EXPECT_EQ(state.server, ServerAddress());
  EXPECT_FALSE(state.serverRefusal.empty());
  EXPECT_FALSE(state.useTls());

  // A good address after a refused one must also clear the refusal, or the state would stay
  // unusable.
  state.parseServerAddress(u"plain.example:8081");
  EXPECT_EQ(state.serverRefusal, u"");
  EXPECT_EQ(state.hostAndPort(), u"plain.example:8081");
  EXPECT_EQ(state.serverAddress, u"");  // the parse never rewrites the address itself
}

TEST(LoaderStateRoute, CarriesTheReadValuesAndTheRefusalOfWhatIsUsed) {
  LoaderState state(u"unused.ini");
  state.parseServerAddress(u"https://127.0.0.010:8443/app");
  // Set while the proxy is still disabled: the text is read now, but the route shows it only once
  // proxyEnabled is true.
  state.setProxyServer(u"0x7f.1:3128");
  ServerRoute route = state.route();
  EXPECT_EQ(route.server.host.text, u"127.0.0.8");
  EXPECT_TRUE(route.useTls());
  EXPECT_EQ(route.refusal, u"");
  // The proxy is carried only when it is used.
  EXPECT_EQ(route.proxy, ServerAddress());

  state.proxyEnabled = true;
  // A route does not follow later changes of the state, so it is taken again after the proxy is
  // enabled.
  route = state.route();
  EXPECT_EQ(route.proxy.host.kind, HostKind::ipv4);
  // From "0x7f.1": 0x7f is 127, and the 1 fills the other three bytes.
  EXPECT_EQ(route.proxy.host.text, u"127.0.0.1");
  EXPECT_EQ(route.proxy.port, 3128);

  // 70000 is above 65535 and is refused, but proxyServer keeps the text as typed, so the setting
  // is not lost.
  state.setProxyServer(u"proxy:70000");
  EXPECT_EQ(state.proxyServer, u"proxy:70000");
  EXPECT_NE(state.route().refusal.find(u"прокси-сервера «proxy:70000»"), Text::npos);
  // With the proxy disabled its bad port no longer matters, and the route is usable again although
  // the stored text is unchanged.
  state.proxyEnabled = false;
  EXPECT_EQ(state.route().refusal, u"");
}

}  // namespace
}  // namespace loader
