#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "app/loader_state.h"
#include "base/format.h"
#include "env/local_file.h"
#include "http/request_text.h"

namespace loader {
namespace {

// What a row needs to set up a LoaderState. The members are in the order the brace lists use, and
// the pointers refer to string literals, so copying a row is cheap.
struct Settings {
  const char16_t* address;
  bool proxyEnabled;
  const char16_t* proxyServer;
  const char16_t* credentials;
};

// Stores the address and parses it as two steps, because parsing does not fill serverAddress.
// ASSERT_EQ needs a function returning void, and its failure leaves this helper, not the calling
// test. A refused address stops here, before the proxy settings are applied.
void apply(const Settings& settings, LoaderState& state) {
  state.serverAddress = settings.address;
  state.parseServerAddress(state.serverAddress);
  ASSERT_EQ(state.serverRefusal, u"") << toUtf8(settings.address);
  state.proxyEnabled = settings.proxyEnabled;
  state.setProxyServer(settings.proxyServer);
  state.proxyCredentials = settings.credentials;
}

// Fixed instead of taken from the running thread, so that the expected requests can be written out
// whole.
constexpr char16_t identifier[] = u"Vantrel-0123456789ABCDEF0123456789ABCDEF";

TEST(RequestText, WholeRequestForEveryRouteAndPathForm) {
  struct Case {
    const char* label;
    Settings settings;
    RequestRoute route;
    const char* expected;
  };
  const Case cases[] = {
      {"direct, no server path",
       {u"srv:80", false, u"", u""},
       RequestRoute::asConfigured,
       "GET /project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: srv:80\r\n\r\n"},
      {"direct, server path",
       {u"http://srv/app", false, u"", u""},
       RequestRoute::asConfigured,
       "GET /app~project/ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: srv:80\r\n\r\n"},
      {"direct, address ending in a slash after the host",
       {u"http://srv/", false, u"", u""},
       RequestRoute::asConfigured,
       "GET /~project/ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: srv:80\r\n\r\n"},
      {"direct https keeps the default port in Host",
       {u"https://srv", false, u"px:3128", u"dTpw"},
       RequestRoute::asConfigured,
       "GET /project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: srv:443\r\n\r\n"},
      {"proxy, no server path, https server",
       {u"https://srv", true, u"px:3128", u"dTpw"},
       RequestRoute::asConfigured,
       "GET http://srv:443/project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF"
       "&Version=7 HTTP/1.1\r\nHost: srv:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {"proxy, server path: the absolute URL written from the address as read",
       {u"HTTP://u:p@srv:8081/app", true, u"px:3128", u"dTpw"},
       RequestRoute::asConfigured,
       "GET http://srv:8081/app~project/ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789"
       "ABCDEF&Version=7 HTTP/1.1\r\nHost: srv:8081\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {"proxy, legacy IPv4 with a path: target and Host name the same address",
       {u"0x7f.1:81/app", true, u"px:3128", u""},
       RequestRoute::asConfigured,
       "GET http://127.0.0.1:81/app~project/ClientFiles?LicGUID=Vantrel-0123456789ABCDEF"
       "0123456789ABCDEF&Version=7 HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n"},
      {"direct, octal IPv4: Host in four decimals",
       {u"127.0.0.010:81", false, u"", u""},
       RequestRoute::asConfigured,
       "GET /project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: 127.0.0.8:81\r\n\r\n"},
      {"proxy with an empty token sends no credentials",
       {u"srv:80", true, u"px:3128", u""},
       RequestRoute::asConfigured,
       "GET http://srv:80/project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF"
       "&Version=7 HTTP/1.1\r\nHost: srv:80\r\n\r\n"},
      {"IPv6 server: Host keeps the brackets",
       {u"[::1]:8080", false, u"", u""},
       RequestRoute::asConfigured,
       "GET /project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
      {"IPv6 server through a proxy: an absolute target in brackets",
       {u"[2001:db8::1]:8080", true, u"[::1]:3128", u""},
       RequestRoute::asConfigured,
       "GET http://[2001:db8::1]:8080/project~ClientFiles?LicGUID=Vantrel-0123456789ABCDEF"
       "0123456789ABCDEF&Version=7 HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n"},
      {"inside a tunnel: direct form, credentials stay with the proxy",
       {u"https://srv/app", true, u"px:3128", u"dTpw"},
       RequestRoute::direct,
       "GET /app~project/ClientFiles?LicGUID=Vantrel-0123456789ABCDEF0123456789ABCDEF&Version=7 "
       "HTTP/1.1\r\nHost: srv:443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    LoaderState state(u"test.ini");
    apply(c.settings, state);
    // The sign-on line as a leg would carry it; only a request through the proxy takes it.
    const Text signOn = *c.settings.credentials != u'\0'
                            ? u"Proxy-Authorization: Basic " + Text(c.settings.credentials) + u"\r\n"
                            : Text();
    // The path form follows the server path, while c.route decides between the configured route
    // and the direct form. The sign-on line is passed even in direct rows with stored credentials,
    // so those rows prove that buildRequest leaves it out.
    const Text request = buildRequest(
        state.route(), fileListPathFor(state.serverPath(), identifier, 7), c.route, signOn);
    Bytes wire;
    Text error;
    // Compared as bytes, since this is the form that is sent; a failed conversion ends the test
    // before stale bytes are compared.
    ASSERT_TRUE(toRequestBytes(request, wire, error)) << c.label;
    EXPECT_EQ(wire, c.expected) << c.label;
  }
}

TEST(RequestText, RequestPathsByServerPath) {
  EXPECT_EQ(fileListPathFor(u"", u"Vantrel-X", 4294967295u),
            u"project~ClientFiles?LicGUID=Vantrel-X&Version=4294967295");
  EXPECT_EQ(fileListPathFor(u"/a", u"Vantrel-X", 0),
            u"project/ClientFiles?LicGUID=Vantrel-X&Version=0");
  EXPECT_EQ(releaseListPathFor(u"", u"Vantrel-X"), u"project~ReleaseList?LicGUID=Vantrel-X");
  EXPECT_EQ(releaseListPathFor(u"/a", u"Vantrel-X"), u"project/ReleaseList?LicGUID=Vantrel-X");
  EXPECT_EQ(downloadPathFor(u"", u"Vantrel-X", u"bin\\a b.dll"),
            u"project~downloadFile?LicGUID=Vantrel-X&FileName=bin\\a%20b.dll");
  EXPECT_EQ(downloadPathFor(u"/a", u"Vantrel-X", u"x&y"),
            u"project/downloadFile?LicGUID=Vantrel-X&FileName=x%26y");
  EXPECT_EQ(downloadPatchPathFor(u"", u"Vantrel-X", u"0a1b"),
            u"project~downloadPatch?LicGUID=Vantrel-X&Patch=0a1b");
  EXPECT_EQ(downloadPatchPathFor(u"/a", u"Vantrel-X", u"0a1b"),
            u"project/downloadPatch?LicGUID=Vantrel-X&Patch=0a1b");
}

TEST(RequestText, EscapesOnlyWhatWouldBreakTheQuery) {
  struct Case {
    const char16_t* text;
    const char16_t* expected;
  };
  // Eight characters are escaped, with lower-case hexadecimal digits; the others shown, even "#",
  // a tab and non-ASCII letters, pass unchanged. Escaping is a single pass that does not recognize
  // earlier escapes: in "%25" only the percent sign is replaced, which gives "%2525".
  const Case cases[] = {
      {u" ", u"%20"},     {u"&", u"%26"},   {u"+", u"%2b"},   {u"/", u"%2f"},
      {u"?", u"%3f"},     {u"%", u"%25"},   {u"\r", u"%0d"},  {u"\n", u"%0a"},
      {u"=", u"="},       {u"#", u"#"},     {u"\\", u"\\"},   {u";\t~", u";\t~"},
      {u"caf\u00e9", u"caf\u00e9"},         {u"\u0444\u0430", u"\u0444\u0430"},
      {u"", u""},
      {u"dir/a b+c&d?e%f=g#h\\i.txt", u"dir%2fa%20b%2bc%26d%3fe%25f=g#h\\i.txt"},
      {u"%25", u"%2525"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeQueryValue(c.text), c.expected) << toUtf8(c.text);
  }
}

TEST(RequestText, WireBytesAreOnePerUnitAndRefuseWhatHasNoByte) {
  Bytes wire;
  Text error;
  // U+00E9 and U+00FF become the single bytes E9 and FF, not UTF-8 pairs, and the control
  // character U+0001 passes too.
  ASSERT_TRUE(toRequestBytes(u"GET /\u00e9\u00ff\u0001 x", wire, error));
  EXPECT_EQ(wire, Bytes("GET /\xe9\xff\x01 x"));
  EXPECT_TRUE(error.empty());

  // A Cyrillic file name cannot be asked for: the request fails instead of naming another file.
  LoaderState state(u"test.ini");
  apply({u"srv:80", false, u"", u""}, state);
  const Text request = buildRequest(state.route(), downloadPathFor(u"", u"Vantrel-X", u"\u0416.dll"));
  // U+0416 lies above FF and has no single byte. Neither the escaping nor buildRequest stops it,
  // so this conversion is where the refusal and its message arise.
  EXPECT_FALSE(toRequestBytes(request, wire, error));
  EXPECT_NE(error.find(u"U+0416"), Text::npos) << toUtf8(error);
}

TEST(RequestText, FirstHopIsTheProxyWhenEnabled) {
  struct Case {
    bool proxyEnabled;
    const char16_t* proxyServer;
    HostKind kind;
    const char16_t* host;
    uint16_t port;
  };
  // The first row stores a proxy but leaves it disabled, so the hop is the server on 8081. A proxy
  // without a port, or with nothing after the colon, gets 8080. In "10.1" the last part fills
  // three bytes, giving 10.0.0.1.
  const Case cases[] = {
      {false, u"px:3128", HostKind::name, u"srv", 8081},
      {true, u"px:3128", HostKind::name, u"px", 3128},
      {true, u"px", HostKind::name, u"px", 8080},
      {true, u"px:", HostKind::name, u"px", 8080},
      {true, u"10.1:3128", HostKind::ipv4, u"10.0.0.1", 3128},
      // An IPv6 proxy in brackets: its colons are not the port's.
      {true, u"[::1]:3128", HostKind::ipv6, u"::1", 3128},
      {true, u"[2001:db8::7]", HostKind::ipv6, u"2001:db8::7", 8080},
  };
  for (const auto& c : cases) {
    LoaderState state(u"test.ini");
    apply({u"srv:8081", c.proxyEnabled, c.proxyServer, u""}, state);
    // Held in a local because hop is a reference and may point into the route while the checks
    // below read it.
    const ServerRoute route = state.route();
    const ServerAddress& hop = firstHop(route);
    EXPECT_EQ(hop.host.kind, c.kind) << toUtf8(c.proxyServer);
    EXPECT_EQ(hop.host.text, c.host) << toUtf8(c.proxyServer);
    EXPECT_EQ(hop.port, c.port) << toUtf8(c.proxyServer);
  }
}

TEST(RequestText, ConnectRequestCarriesTheSignOnOnlyWithTheProxyEnabled) {
  LoaderState state(u"test.ini");
  apply({u"https://srv", true, u"px:3128", u"dTpw"}, state);
  // Differs from the stored "dTpw" on purpose: the header expected below can only come from this
  // argument.
  const Text signOn = u"Proxy-Authorization: Negotiate YIIC\r\n";
  EXPECT_EQ(buildConnectRequest(state.route(), signOn),
            u"CONNECT srv:443 HTTP/1.1\r\nHost: srv:443\r\n"
            u"Proxy-Authorization: Negotiate YIIC\r\n\r\n");
  // The first leg carries nothing, whatever credentials are stored.
  EXPECT_EQ(buildConnectRequest(state.route()), u"CONNECT srv:443 HTTP/1.1\r\nHost: srv:443\r\n\r\n");
  // The same sign-on text is passed again, but a route taken with the proxy disabled drops it.
  state.proxyEnabled = false;
  EXPECT_EQ(buildConnectRequest(state.route(), signOn),
            u"CONNECT srv:443 HTTP/1.1\r\nHost: srv:443\r\n\r\n");
}

}  // namespace
}  // namespace loader

namespace loader {
namespace {

// Each thread asks with its own identifier, the file list with the loader's own version.
TEST(RequestText, PathsCarryTheCallingThreadsIdentifier) {
  LoaderState state(u"test.ini");
  // The "/app" path selects the "project/" form that listPrefix expects.
  state.parseServerAddress(u"srv:81/app");
  const Text listPrefix = u"project/ClientFiles?LicGUID=";
  const Text versionPart = formatText(u"&Version=%u", {loaderVersion()});

  // The identifier belongs to whichever thread runs the lambda, so both paths of a pair must be
  // built in one call.
  auto pathsOfThisThread = [&state] {
    return std::pair{fileListPath(state.route()), downloadPath(state.route(), u"bin\\a b.dll")};
  };
  std::pair<Text, Text> other;
  // Joined at once, so the two threads never use state at the same time and other is complete
  // before it is read.
  std::thread([&] { other = pathsOfThisThread(); }).join();
  const auto mine = pathsOfThisThread();

  for (const auto& [list, download] : {mine, other}) {
    ASSERT_EQ(list.rfind(listPrefix + u"Vantrel-", 0), 0u) << toUtf8(list);
    ASSERT_TRUE(list.ends_with(versionPart)) << toUtf8(list);
    // Cuts out what stands between prefix and version. The two assertions above must hold first,
    // or the subtraction could wrap below zero.
    const Text sentIdentifier =
        list.substr(listPrefix.size(), list.size() - listPrefix.size() - versionPart.size());
    // The download path of the same pair must carry the identifier found in the file list path.
    EXPECT_EQ(download, u"project/downloadFile?LicGUID=" + sentIdentifier +
                            u"&FileName=bin\\a%20b.dll");
  }
  EXPECT_NE(mine.first, other.first);
}

}  // namespace
}  // namespace loader
