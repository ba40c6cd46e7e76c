// The loader's record and its own operations: the settings file beside the loader and the
// proxy credential token, the parse of the server address, and the route requests take.
//
// Stored form of "params": "*" followed by the Base64 of the token protected for the current
// user. "*" is outside the Base64 alphabet, so the older plain form (the token itself) can
// never be taken for it.
#include "app/loader_state.h"

#include <optional>

#include "base/base64.h"
#include "base/format.h"
#include "env/ini_file.h"
#include "env/loader_paths.h"
#include "http/server_address.h"
#include "platform/system_paths.h"
#include "platform/user_protection.h"

namespace loader {
namespace {

constexpr char16_t protectedMark = u'*';
// Values read from the file are cut to this length; "enabled" to one character.
constexpr size_t longestValue = 255;

// The file's sections and keys, read at start and written after the settings dialog.
constexpr char16_t serverSection[] = u"server";
constexpr char16_t addressKey[] = u"address";
constexpr char16_t portKey[] = u"port";
constexpr char16_t proxySection[] = u"proxy";
constexpr char16_t enabledKey[] = u"enabled";
constexpr char16_t proxyServerKey[] = u"server";
constexpr char16_t paramsKey[] = u"params";

}  // namespace

LoaderState::LoaderState() : settingsPath(withExtension(platform::executablePath(), u".ini")) {}

LoaderState::LoaderState(Text settingsFile) : settingsPath(std::move(settingsFile)) {}

LoaderState& loaderState() {
  static LoaderState state;
  return state;
}

void LoaderState::loadSettings() {
  serverAddress = readProfileString(settingsPath, serverSection, addressKey,
                                    u"" LOADER_DEFAULT_SERVER_TEXT, longestValue);
  parseServerAddress(serverAddress);
  // A full URL always brings a port of its own; only a bare host name takes the key's.
  if (serverPort.empty()) {
    serverPort = readProfileString(settingsPath, serverSection, portKey, u"8080", longestValue);
  }
  // Only a missing key or a value starting with "0" leaves the proxy off; an empty value
  // switches it on.
  const Text enabled = readProfileString(settingsPath, proxySection, enabledKey, u"0", 1);
  proxyEnabled.exchange(enabled.empty() || enabled[0] != u'0');
  proxyServer = readProfileString(settingsPath, proxySection, proxyServerKey, u"", longestValue);
  proxyCredentials = unprotectCredentials(
      readProfileString(settingsPath, proxySection, paramsKey, u"", iniWholeValue));
}

void LoaderState::saveSettings() const {
  // Failed writes are not reported; the values stay in effect for this run. The five keys
  // replace the file together: written one by one, a power cut between two of them would
  // leave a new address with the old port or proxy.
  const Text params = protectCredentials();
  writeProfileStrings(settingsPath, {{serverSection, addressKey, serverAddress},
                                     {serverSection, portKey, serverPort},
                                     {proxySection, enabledKey, proxyEnabled.load() ? u"1" : u"0"},
                                     {proxySection, proxyServerKey, proxyServer},
                                     {proxySection, paramsKey, params}});
}

Text LoaderState::hostAndPort() const { return serverHost + u":" + serverPort; }

bool LoaderState::getProxyCredentials(Text& user, Text& password) const {
  const Text decoded = base64DecodeText(proxyCredentials);
  user = textBefore(decoded, u':');
  password = textAfter(decoded, u':');
  return proxyEnabled.load();
}

void LoaderState::setProxyCredentials(TextView user, TextView password) {
  proxyCredentials = base64EncodeText(Text(user) + u":" + Text(password));
}

Text LoaderState::protectCredentials() const {
  if (proxyCredentials.empty()) return Text();
  Bytes sealed;
  // A token that cannot be protected is not stored at all rather than stored readable.
  if (!platform::protectForCurrentUser(toUtf8(proxyCredentials), sealed)) return Text();
  return protectedMark + base64EncodeBytes(sealed);
}

Text LoaderState::unprotectCredentials(TextView stored) {
  if (stored.empty()) return Text();
  if (stored.front() != protectedMark) return Text(stored);
  Bytes token;
  if (!platform::unprotectForCurrentUser(base64DecodeBytes(stored.substr(1)), token)) {
    return Text();
  }
  return fromUtf8(token);
}

void LoaderState::parseServerAddress(TextView address) {
  serverScheme.clear();
  serverHost.clear();
  serverPort.clear();
  serverPath.clear();
  bool tls = false;

  if (const std::optional<CrackedUrl> cracked = crackUrl(address)) {
    serverScheme = cracked->scheme;
    serverHost = cracked->host;
    serverPath = cracked->path;
    serverPort = formatText(u"%d", {int32_t{cracked->port}});
    tls = cracked->schemeKind == UrlSchemeKind::https;
  }

  // Host names without a scheme ("host", "host:8081", "host:8081/path") never crack; neither
  // does a URL whose host is empty, and such a URL must not keep its scheme's TLS either.
  if (serverHost.empty()) {
    serverScheme.clear();
    tls = false;
    const Text rest = textAfter(address, u'/');
    HostAndPort split;
    if (rest.empty()) {
      split = splitHostAndPort(address);
      serverPath.clear();
    } else {
      serverPath = u"/" + rest;
      split = splitHostAndPort(textBefore(address, u'/'));
    }
    serverHost = std::move(split.host);
    serverPort = std::move(split.port);
  }
  useTls.exchange(tls);
}

ServerRoute LoaderState::route() const {
  ServerRoute route;
  route.address = serverAddress;
  route.host = serverHost;
  route.port = serverPort;
  route.prefix = serverPath;
  route.useTls = useTls.load();
  route.proxyEnabled = proxyEnabled.load();
  route.proxyServer = proxyServer;
  route.proxyCredentials = proxyCredentials;
  return route;
}

}  // namespace loader
