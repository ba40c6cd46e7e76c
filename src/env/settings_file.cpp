// The settings file beside the loader and the proxy credential token.
//
// Stored form of "params": "*" followed by the Base64 of the token protected for the current
// user. "*" is outside the Base64 alphabet, so the older plain form (the token itself) can
// never be taken for it.
#include "app/loader_state.h"
#include "base/base64.h"
#include "env/ini_file.h"
#include "platform/user_protection.h"

namespace loader {
namespace {

constexpr char16_t protectedMark = u'*';
// Values read from the file are cut to this length; "enabled" to one character.
constexpr size_t longestValue = 255;

}  // namespace

void LoaderState::loadSettings() {
  serverAddress = readProfileString(settingsPath, u"server", u"address",
                                    u"" LOADER_DEFAULT_SERVER_TEXT, longestValue);
  parseServerAddress(serverAddress);
  // A full URL always brings a port of its own; only a bare host name takes the key's.
  if (serverPort.empty()) {
    serverPort = readProfileString(settingsPath, u"server", u"port", u"8080", longestValue);
  }
  // Only a missing key or a value starting with "0" leaves the proxy off; an empty value
  // switches it on.
  const Text enabled = readProfileString(settingsPath, u"proxy", u"enabled", u"0", 1);
  proxyEnabled.exchange(enabled.empty() || enabled[0] != u'0');
  proxyServer = readProfileString(settingsPath, u"proxy", u"server", u"", longestValue);
  proxyCredentials = unprotectCredentials(
      readProfileString(settingsPath, u"proxy", u"params", u"", iniWholeValue));
}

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

}  // namespace loader
