#include "http/server_address.h"

#include <gtest/gtest.h>

#include "app/loader_state.h"

namespace loader {
namespace {

TEST(CrackUrl, SplitsFullUrls) {
  struct Case {
    const char16_t* url;
    const char16_t* scheme;
    UrlSchemeKind kind;
    const char16_t* host;
    uint16_t port;
    const char16_t* path;
  };
  using K = UrlSchemeKind;
  const Case cases[] = {
      {u"http://updates.example", u"http", K::http, u"updates.example", 80, u""},
      {u"HTTPS://Host.Example/a/b", u"HTTPS", K::https, u"Host.Example", 443, u"/a/b"},
      {u"hTtP://h:8081/p?LicGUID=1#top", u"hTtP", K::http, u"h", 8081, u"/p?LicGUID=1#top"},
      {u"http://user:pass@h:81/x", u"http", K::http, u"h", 81, u"/x"},
      {u"http://user:p@ss@h/", u"http", K::http, u"h", 80, u"/"},
      {u"https://[::1]:8443/x", u"https", K::https, u"[::1]", 8443, u"/x"},
      {u"https://[::1]/x", u"https", K::https, u"[::1]", 443, u"/x"},
      {u"http://h:/x", u"http", K::http, u"h", 80, u"/x"},
      {u"http://h:0", u"http", K::http, u"h", 80, u""},
      {u"http://h:65535", u"http", K::http, u"h", 65535, u""},
      {u"http://h?q=1", u"http", K::http, u"h", 80, u"?q=1"},
      {u"ftp://files.example/f", u"ftp", K::other, u"files.example", 21, u"/f"},
      {u"svn+ssh://h/r", u"svn+ssh", K::other, u"h", 0, u"/r"},
      {u"http:///only/path", u"http", K::http, u"", 80, u"/only/path"},
  };
  for (const auto& c : cases) {
    const auto cracked = crackUrl(c.url);
    ASSERT_TRUE(cracked) << toUtf8(c.url);
    EXPECT_EQ(cracked->scheme, c.scheme) << toUtf8(c.url);
    EXPECT_EQ(cracked->schemeKind, c.kind) << toUtf8(c.url);
    EXPECT_EQ(cracked->host, c.host) << toUtf8(c.url);
    EXPECT_EQ(cracked->port, c.port) << toUtf8(c.url);
    EXPECT_EQ(cracked->path, c.path) << toUtf8(c.url);
  }
}

TEST(CrackUrl, RefusesWhatIsNotSchemeSlashSlash) {
  const char16_t* refused[] = {
      u"",
      u"updates.example",
      u"updates.example:8081",
      u"h:8081/p/q",
      u"://h",
      u"ht tp://h",
      u"http:/h",
      u"http:h",
      u"http://h:x",
      u"http://h:65536",
      u"http://h:123456",
      u"http://h:80a/",
  };
  for (const char16_t* url : refused) {
    EXPECT_FALSE(crackUrl(url)) << toUtf8(url);
  }
}

struct AddressParts {
  const char16_t* scheme;
  const char16_t* host;
  const char16_t* port;
  const char16_t* path;
  bool tls;
};

void expectParts(const LoaderState& state, const AddressParts& expected, const char* label) {
  EXPECT_EQ(state.serverScheme, expected.scheme) << label;
  EXPECT_EQ(state.serverHost, expected.host) << label;
  EXPECT_EQ(state.serverPort, expected.port) << label;
  EXPECT_EQ(state.serverPath, expected.path) << label;
  EXPECT_EQ(state.useTls.load(), expected.tls) << label;
}

TEST(ParseServerAddress, FillsTheAddressParts) {
  struct Case {
    const char16_t* address;
    AddressParts expected;
  };
  const Case cases[] = {
      {u"updates.example", {u"", u"updates.example", u"", u"", false}},
      {u"updates.example:8081", {u"", u"updates.example", u"8081", u"", false}},
      {u"updates.example:8081/tarvik/v2", {u"", u"updates.example", u"8081", u"/tarvik/v2", false}},
      {u"updates.example/tarvik", {u"", u"updates.example", u"", u"/tarvik", false}},
      {u"https://updates.example", {u"https", u"updates.example", u"443", u"", true}},
      {u"https://updates.example:9443/t", {u"https", u"updates.example", u"9443", u"/t", true}},
      {u"http://updates.example/tarvik/", {u"http", u"updates.example", u"80", u"/tarvik/", false}},
      {u"HTTP://u:p@updates.example:81", {u"HTTP", u"updates.example", u"81", u"", false}},
      // A URL without a host falls back to the plain split of the whole text, without TLS.
      {u"https:///t", {u"", u"https", u"", u"///t", false}},
      // IPv6 addresses in brackets keep them; their colons are not the port's.
      {u"[::1]:8080", {u"", u"[::1]", u"8080", u"", false}},
      {u"[::1]", {u"", u"[::1]", u"", u"", false}},
      {u"[2001:db8::1]:81/app", {u"", u"[2001:db8::1]", u"81", u"/app", false}},
      {u"https://[2001:db8::1]/path", {u"https", u"[2001:db8::1]", u"443", u"/path", true}},
      {u"http://[::1]:8080", {u"http", u"[::1]", u"8080", u"", false}},
      {u"", {u"", u"", u"", u"", false}},
  };
  for (const auto& c : cases) {
    LoaderState state(u"unused.ini");
    state.parseServerAddress(c.address);
    expectParts(state, c.expected, toUtf8(c.address).c_str());
  }
}

TEST(ParseServerAddress, KeepsNothingOfTheAddressBefore) {
  LoaderState state(u"unused.ini");
  state.parseServerAddress(u"https://secure.example:9443/deep/path");
  state.parseServerAddress(u"plain.example");
  expectParts(state, {u"", u"plain.example", u"", u"", false}, "bare host after https");

  state.parseServerAddress(u"https://secure.example/p");
  state.parseServerAddress(u"plain.example:8081");
  expectParts(state, {u"", u"plain.example", u"8081", u"", false}, "host and port after https");
  EXPECT_EQ(state.serverAddress, u"");  // the parse never rewrites the address itself
}

TEST(HostAndPort, SplitsAtThePortsColonAndUnwrapsIpv6) {
  struct Case {
    const char16_t* text;
    const char16_t* host;
    const char16_t* port;
    const char16_t* bare;  // the host as the resolver takes it
  };
  const Case cases[] = {
      {u"proxy.example:3128", u"proxy.example", u"3128", u"proxy.example"},
      {u"proxy.example", u"proxy.example", u"", u"proxy.example"},
      {u"h:", u"h", u"", u"h"},
      {u"10.0.0.1:8080", u"10.0.0.1", u"8080", u"10.0.0.1"},
      {u"[::1]:8080", u"[::1]", u"8080", u"::1"},
      {u"[fe80::1%25eth0]:81", u"[fe80::1%25eth0]", u"81", u"fe80::1%25eth0"},
      {u"[2001:db8::1]", u"[2001:db8::1]", u"", u"2001:db8::1"},
      // Without a closing bracket the text is no IPv6 address and splits as any other.
      {u"[::1", u"[", u":1", u"["},
      {u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    const HostAndPort split = splitHostAndPort(c.text);
    EXPECT_EQ(split.host, c.host) << toUtf8(c.text);
    EXPECT_EQ(split.port, c.port) << toUtf8(c.text);
    EXPECT_EQ(withoutBrackets(split.host), c.bare) << toUtf8(c.text);
  }
}

}  // namespace
}  // namespace loader
