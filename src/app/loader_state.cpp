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
  // A full URL always brings a port of its own; only a host without one takes the key's,
  // and an empty key leaves the one connections go to without a port.
  if (serverRefusal.empty() && server.port == 0) {
    PortReading port = readServerPort(
        readProfileString(settingsPath, serverSection, portKey, u"8080", longestValue));
    server.port = port.port != 0 ? port.port : defaultServerPort;
    if (!port.refusal.empty()) {
      server = ServerAddress();
      serverRefusal = std::move(port.refusal);
    }
  }
  // Only a missing key or a value starting with "0" leaves the proxy off; an empty value
  // switches it on.
  const Text enabled = readProfileString(settingsPath, proxySection, enabledKey, u"0", 1);
  proxyEnabled.exchange(enabled.empty() || enabled[0] != u'0');
  setProxyServer(readProfileString(settingsPath, proxySection, proxyServerKey, u"", longestValue));
  proxyCredentials = unprotectCredentials(
      readProfileString(settingsPath, proxySection, paramsKey, u"", iniWholeValue));
}

void LoaderState::saveSettings() const {
  // Failed writes are not reported; the values stay in effect for this run. The five keys
  // replace the file together: written one by one, a power cut between two of them would
  // leave a new address with the old port or proxy.
  const Text params = protectCredentials();
  writeProfileStrings(settingsPath, {{serverSection, addressKey, serverAddress},
                                     {serverSection, portKey, serverPort()},
                                     {proxySection, enabledKey, proxyEnabled.load() ? u"1" : u"0"},
                                     {proxySection, proxyServerKey, proxyServer},
                                     {proxySection, paramsKey, params}});
}

Text LoaderState::hostAndPort() const { return serverHost() + u":" + serverPort(); }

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
  AddressReading reading = readServerAddress(address);
  server = std::move(reading.address);
  serverRefusal = std::move(reading.refusal);
}

void LoaderState::setProxyServer(TextView text) {
  proxyServer = Text(text);
  AddressReading reading = readProxyAddress(text);
  proxy = std::move(reading.address);
  proxyRefusal = std::move(reading.refusal);
}

Text LoaderState::serverPort() const {
  return server.port != 0 ? formatText(u"%u", {uint32_t{server.port}}) : Text();
}

ServerRoute LoaderState::route() const {
  ServerRoute route;
  route.server = server;
  route.refusal = serverRefusal;
  route.proxyEnabled = proxyEnabled.load();
  if (route.proxyEnabled) {
    route.proxy = proxy;
    // A proxy setting that is not used cannot stop a request.
    if (route.refusal.empty()) route.refusal = proxyRefusal;
  }
  route.proxyCredentials = proxyCredentials;
  return route;
}

}  // namespace loader
