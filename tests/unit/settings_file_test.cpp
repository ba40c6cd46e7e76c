#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "app/loader_state.h"
#include "env/ini_file.h"
#include "../support/temporary_folder.h"

namespace loader {
namespace {

// Every test gets its own settings file and, on Linux, its own per-user key folder.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
#endif
  }

  Text settingsPath() const { return folder_.text("setup.ini"); }

  testing::TemporaryFolder folder_;
};

TEST_F(SettingsFile, LoadsEveryKeyWithItsDefault) {
  struct Expected {
    const char16_t* address;
    const char16_t* scheme;
    const char16_t* host;
    const char16_t* port;
    const char16_t* path;
    bool tls;
    bool proxyEnabled;
    const char16_t* proxyServer;
    const char16_t* credentials;
    // What the refusal of the address (or its port key) says, in part; null: accepted.
    const char16_t* refusal = nullptr;
  };
  struct Case {
    const char* label;
    std::optional<Bytes> file;
    Expected expected;
  };
  const char16_t* defaultHost = u"" LOADER_DEFAULT_SERVER_TEXT;
  const Case cases[] = {
      {"no file",
       std::nullopt,
       {defaultHost, u"", defaultHost, u"8080", u"", false, false, u"", u""}},
      {"full URL: its port, the key ignored",
       "[server]\r\naddress=https://u.example/tarvik\r\nport=9000\r\n",
       {u"https://u.example/tarvik", u"https", u"u.example", u"443", u"/tarvik", true, false, u"",
        u""}},
      {"host and port: the key ignored",
       "[server]\naddress=u.example:8081\nport=9000\n",
       {u"u.example:8081", u"", u"u.example", u"8081", u"", false, false, u"", u""}},
      {"host and port: a bad key is not read",
       "[server]\naddress=u.example:8081\nport=x\n",
       {u"u.example:8081", u"", u"u.example", u"8081", u"", false, false, u"", u""}},
      {"bare host takes the key",
       "[server]\naddress=u.example\nport=9000\n",
       {u"u.example", u"", u"u.example", u"9000", u"", false, false, u"", u""}},
      {"bare host, empty port key: where connections go without a port",
       "[server]\naddress=u.example\nport=\n",
       {u"u.example", u"", u"u.example", u"8080", u"", false, false, u"", u""}},
      {"legacy IPv4 form, read once into four decimals",
       "[server]\naddress=127.1\nport=9000\n",
       {u"127.1", u"", u"127.0.0.1", u"9000", u"", false, false, u"", u""}},
      {"bare host, port key out of range",
       "[server]\naddress=u.example\nport=70000\n",
       {u"u.example", u"", u"", u"", u"", false, false, u"", u"",
        u"«70000» в файле настроек"}},
      {"bare host, port key not a number",
       "[server]\naddress=u.example\nport=80x\n",
       {u"u.example", u"", u"", u"", u"", false, false, u"", u"", u"«80x»"}},
      {"empty address key",
       "[server]\naddress=\n",
       {u"", u"", u"", u"", u"", false, false, u"", u"",
        u"Не указан адрес"}},
      {"https address with a port out of range: refused, no TLS-less reading",
       "[server]\naddress=https://127.0.0.1:99999/x\n",
       {u"https://127.0.0.1:99999/x", u"", u"", u"", u"", false, false, u"", u"",
        u"«https://127.0.0.1:99999/x»"}},
      {"proxy with plain credentials",
       "[PROXY]\nEnabled=1\nserver = p.example:3128 \nparams=dXNlcjpwYXNz\n",
       {defaultHost, u"", defaultHost, u"8080", u"", false, true, u"p.example:3128",
        u"dXNlcjpwYXNz"}},
  };
  for (const auto& c : cases) {
    if (c.file) folder_.write("setup.ini", *c.file);
    LoaderState state(settingsPath());
    state.loadSettings();
    EXPECT_EQ(state.serverAddress, c.expected.address) << c.label;
    EXPECT_EQ(state.serverScheme(), c.expected.scheme) << c.label;
    EXPECT_EQ(state.serverHost(), c.expected.host) << c.label;
    EXPECT_EQ(state.serverPort(), c.expected.port) << c.label;
    EXPECT_EQ(state.serverPath(), c.expected.path) << c.label;
    EXPECT_EQ(state.useTls(), c.expected.tls) << c.label;
    EXPECT_EQ(state.proxyEnabled.load(), c.expected.proxyEnabled) << c.label;
    EXPECT_EQ(state.proxyServer, c.expected.proxyServer) << c.label;
    EXPECT_EQ(state.proxyCredentials, c.expected.credentials) << c.label;
    if (c.expected.refusal == nullptr) {
      EXPECT_EQ(state.serverRefusal, u"") << c.label;
    } else {
      EXPECT_NE(state.serverRefusal.find(c.expected.refusal), Text::npos)
          << c.label << ": " << toUtf8(state.serverRefusal);
      // The request that shows it to the user takes it from the route.
      EXPECT_EQ(state.route().refusal, state.serverRefusal) << c.label;
    }
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(folder_ / "setup.ini")) << c.label;
    }
  }
}

TEST_F(SettingsFile, OnlyAMissingKeyOrALeadingZeroLeavesTheProxyOff) {
  struct Case {
    const char* line;
    bool enabled;
  };
  const Case cases[] = {
      {"", false},        {"enabled=0", false}, {"enabled=00", false}, {"enabled = 0 ", false},
      {"enabled=", true}, {"enabled=1", true},  {"enabled=no", true},  {"enabled=10", true},
  };
  for (const auto& c : cases) {
    folder_.write("setup.ini", Bytes("[proxy]\r\n") + c.line + "\r\n");
    LoaderState state(settingsPath());
    state.proxyEnabled = !c.enabled;
    state.loadSettings();
    EXPECT_EQ(state.proxyEnabled.load(), c.enabled) << c.line;
  }
}

TEST_F(SettingsFile, CredentialsSplitAtTheFirstColon) {
  struct Case {
    const char* label;
    const char16_t* user;
    const char16_t* password;
    const char16_t* userBack;
    const char16_t* passwordBack;
  };
  const Case cases[] = {
      {"plain", u"ivanov", u"secret", u"ivanov", u"secret"},
      {"empty both", u"", u"", u"", u""},
      {"colons in the password", u"ivanov", u"a:b:", u"ivanov", u"a:b:"},
      {"colon in the user name", u"dom:ivanov", u"pw", u"dom", u"ivanov:pw"},
      // Exact on every code page, 1251 of the Wine tests included.
      {"Cyrillic", u"иванов", u"пароль",
       u"иванов", u"пароль"},
      {"Latin-1", u"m\u00fcller", u"\u00e9t\u00e9", u"m\u00fcller", u"\u00e9t\u00e9"},
      {"Cyrillic name, Latin-1 password", u"и", u"\u00e9", u"и", u"\u00e9"},
  };
  for (const auto& c : cases) {
    LoaderState state(settingsPath());
    state.proxyEnabled = true;
    state.setProxyCredentials(c.user, c.password);
    EXPECT_FALSE(state.proxyCredentials.empty()) << c.label;
    Text user = u"stale";
    Text password = u"stale";
    EXPECT_TRUE(state.getProxyCredentials(user, password)) << c.label;
    EXPECT_EQ(user, c.userBack) << c.label;
    EXPECT_EQ(password, c.passwordBack) << c.label;
  }
}

TEST_F(SettingsFile, CredentialTokenHasTheBase64Limit) {
  LoaderState state(settingsPath());
  state.setProxyCredentials(Text(382, u'u'), Text(382, u'p'));  // 765 bytes with the colon
  EXPECT_EQ(state.proxyCredentials.size(), 1020u);

  state.setProxyCredentials(Text(383, u'u'), Text(382, u'p'));
  EXPECT_EQ(state.proxyCredentials, u"");
  EXPECT_EQ(state.protectCredentials(), u"");
  Text user = u"stale";
  Text password = u"stale";
  EXPECT_FALSE(state.getProxyCredentials(user, password));
  EXPECT_EQ(user, u"");
  EXPECT_EQ(password, u"");
}

TEST_F(SettingsFile, PlainTokenWithJunkDecodesLikeTheCleanOneAndIsKeptAsStored) {
  const Bytes storedForms[] = {"dXNlcjpwYXNz", "dXNl cjpw YXNz==", "=dXNlcjpw\tYXNz="};
  for (const Bytes& stored : storedForms) {
    folder_.write("setup.ini", "[proxy]\nparams=" + stored + "\n");
    LoaderState state(settingsPath());
    state.loadSettings();
    EXPECT_EQ(state.proxyCredentials, fromUtf8(stored));
    Text user;
    Text password;
    state.getProxyCredentials(user, password);
    EXPECT_EQ(user, u"user") << stored;
    EXPECT_EQ(password, u"pass") << stored;
  }
}

TEST_F(SettingsFile, ProtectedTokenRoundTripsThroughTheFile) {
  LoaderState writer(settingsPath());
  writer.setProxyCredentials(u"", u"");  // the token of a single colon
  const Text stored = writer.protectCredentials();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front(), u'*');
  EXPECT_EQ(stored.find(writer.proxyCredentials), Text::npos);
  EXPECT_NE(writer.protectCredentials(), stored);  // never the same text twice
  ASSERT_TRUE(writeProfileString(settingsPath(), u"proxy", u"params", stored));

  LoaderState reader(settingsPath());
  reader.loadSettings();
  EXPECT_EQ(reader.proxyCredentials, u"Og==");
  Text user = u"stale";
  Text password = u"stale";
  reader.getProxyCredentials(user, password);
  EXPECT_EQ(user, u"");
  EXPECT_EQ(password, u"");

  EXPECT_EQ(LoaderState(settingsPath()).protectCredentials(), u"");  // nothing to protect
}

TEST_F(SettingsFile, DamagedProtectedValueGivesAnEmptyToken) {
  LoaderState state(settingsPath());
  state.setProxyCredentials(u"ivanov", u"secret");
  const Text stored = state.protectCredentials();
  ASSERT_GT(stored.size(), 40u);
  ASSERT_EQ(LoaderState::unprotectCredentials(stored), state.proxyCredentials);

  auto flipped = [&](size_t at) {
    Text damaged = stored;
    damaged[at] = damaged[at] == u'A' ? u'B' : u'A';
    return damaged;
  };
  struct Case {
    const char* label;
    Text stored;
  };
  const Case cases[] = {
      {"first byte", flipped(1)},
      {"early byte", flipped(5)},
      {"middle byte", flipped(stored.size() / 2)},
      {"last byte", flipped(stored.size() - 4)},
      {"cut short", stored.substr(0, stored.size() - 4)},
      {"mark alone", u"*"},
      {"mark and junk", u"*!!!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoaderState::unprotectCredentials(c.stored), u"") << c.label;
  }
}

}  // namespace
}  // namespace loader
