// The request driver against our update-server: plain and TLS, with and without a path
// prefix, directly and through a real proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "http/http_connection.h"
#include "network_fixture.h"
#include "test_support.h"

namespace loader::e2e {
namespace {

// The proxy is started with this pair while the loader sends proxyToken, so a change to either
// half needs a new token too, or fetches through the proxy end in a refusal.
const std::string proxyUser = "tester";
const std::string proxyPassword = "secret";
// Base64 of "tester:secret", as the settings file keeps the proxy credentials.
const std::string proxyToken = "dGVzdGVyOnNlY3JldA==";
// Base64 of "tester:wrong".
const std::string wrongProxyToken = "dGVzdGVyOndyb25n";

// tinyproxy asks for credentials with 407 when none came, and turns wrong ones away with 401.
const char16_t proxyWantsCredentialsText[] =
    u"HTTP Result (407) Не верно указаны имя пользователя или пароль, проверьте настройки "
    u"прокси - сервера";
const char16_t proxyRefusedCredentialsText[] = u"HTTP Result (401) Требуется авторизация";

// What a proxy with Basic authentication answers to missing and to wrong credentials.
void expectProxyRefusals(LoaderState& state) {
  // The empty token stands for a loader that has no credentials stored. It has to get a different
  // message from the wrong token, so the two refusals cannot be confused.
  const std::pair<std::string, const char16_t*> cases[] = {
      {"", proxyWantsCredentialsText},
      {wrongProxyToken, proxyRefusedCredentialsText},
  };
  // The state belongs to the caller, who may go on fetching with it: the tunnel test does so and
  // expects a certificate error, which a leftover wrong token would hide behind a proxy refusal.
  const Text kept = state.proxyCredentials;
  for (const auto& [token, expected] : cases) {
    SCOPED_TRACE(token);
    state.proxyCredentials = asciiText(token);
    const FetchResult refused = fetchList(state);
    // EXPECT rather than ASSERT, since an ASSERT would return here and leave the refused token in
    // the caller's state.
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorText, expected) << utf8(refused.errorText);
  }
  state.proxyCredentials = kept;
}

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// in each run. Different seeds keep files distinguishable, and the bytes are arbitrary binary,
// zeros and line ends included.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Each draw has 32 bits and the cast keeps the low 8.
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The client files the server publishes, by the name the file list gives them.
class PublishedFiles {
 public:
  explicit PublishedFiles(const TemporaryFolder& directory) : root_(directory.path() + "/root") {
    // This is 307202 bytes with the two leading letters. The steady download test relies on that
    // size to last longer than its deadline, so a smaller file would need a slower relay there.
    add(directory, "tarvik.exe", "MZ" + randomBytes(300 * 1024, 1));
    add(directory, "basewin.pkg", randomBytes(1500, 2));
    // The name is full of characters with a meaning in a URL. Unescaped, the "&" would end the
    // FileName value and the "#" would cut off the rest, so this file arrives only if the name is
    // escaped and decoded correctly.
    add(directory, "odd name &+%#=;.txt", "odd");
    add(directory, "sub/nested.dll", randomBytes(70000, 3));
    // It lies next to the published root, not in it, and is not entered in files_. A server that
    // listed it would fail the map comparison, and "../outside.txt" names a file that really
    // exists.
    directory.write("outside.txt", "not published");
  }
  const std::string& root() const { return root_; }
  const std::map<std::string, std::string>& files() const { return files_; }

 private:
  // Writes the file and records the expected content together, so the map always mirrors what was
  // put under root_. The "root/" here has to agree with the path the constructor gives root_.
  void add(const TemporaryFolder& directory, const std::string& name, const std::string& content) {
    directory.write("root/" + name, content);
    files_[name] = content;
  }
  std::string root_;
  std::map<std::string, std::string> files_;
};

// Fetches the list and then every listed file, as an update run and its downloads do.
void expectListAndDownloads(const LoaderState& state, const PublishedFiles& published) {
  FetchResult list = fetchList(state);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(list.ok) << utf8(list.errorText);
  std::map<std::string, std::string> fetched;
  for (const ManifestNode& node : list.document.nodes()) {
    const Text name = node.attribute("FileName");
    // The attribute is compared as decimal text, "1500" for basewin.pkg. A name that was never
    // published is expected to have size 0, which avoids an exception from at() and lets the
    // comparison at the end report the stray file.
    EXPECT_EQ(node.attribute("Size"),
              asciiText(std::to_string(published.files().count(utf8(name)) != 0
                                           ? published.files().at(utf8(name)).size()
                                           : 0)));
    FetchResult file = fetchFile(state, name);
    EXPECT_TRUE(file.ok) << utf8(name) << ": " << utf8(file.errorText);
    fetched[utf8(name)] = contentOf(file.document);
  }
  // Comparing whole maps catches a file missing from the list, an extra one and wrong content at
  // once.
  EXPECT_EQ(fetched, published.files());
}

// Cuts the record after the first blank line, which the 4 keeps, so later requests are left out.
// Without a blank line npos + 4 wraps around to 3, and what remains is too short to match an
// expected head.
std::string firstRequestHead(const std::string& record) {
  return record.substr(0, record.find("\r\n\r\n") + 4);
}

// The server's prefix and the loader's path describe the same place from both ends, so a case
// works only when they agree.
struct PrefixCase {
  const char* label;
  const char* prefix;          // given to the server
  const char* serverPath;      // the loader's address path
  const char* expectedTarget;  // the start of the file-list request's target
};

class ServedWithPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(ServedWithPrefix, ListsAndDownloadsEveryFile) {
  const PrefixCase& c = GetParam();
  TemporaryFolder directory;
  const PublishedFiles published(directory);
  std::vector<std::string> arguments{"--record", directory.file("record")};
  // Only an empty prefix leaves the option out; the lone slash is passed on as a prefix of its
  // own.
  if (*c.prefix != '\0') arguments.insert(arguments.end(), {"--prefix", c.prefix});
  UpdateServerProcess server(published.root(), arguments);

  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port(), c.serverPath);
  expectListAndDownloads(state, published);

  // The list is fetched before the files, so its head is the first in the record. The comparison
  // covers the whole head: a header besides Host, or another order of the parameters, fails the
  // test.
  const std::string expectedHead =
      "GET " + std::string(c.expectedTarget) + utf8(requestIdentifier()) +
      "&Version=" + std::to_string(loaderVersion()) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  EXPECT_EQ(firstRequestHead(readFile(directory.file("record"))), expectedHead);
}

// Without a path the "~" comes after "project"; with one it comes directly after the path, and
// "project" moves behind it. So "/app" gives "/app~project/ClientFiles", and a lone slash counts
// as a path, giving "/~project/ClientFiles".
INSTANTIATE_TEST_SUITE_P(
    Targets, ServedWithPrefix,
    ::testing::Values(PrefixCase{"root", "", "", "/project~ClientFiles?LicGUID="},
                      PrefixCase{"path", "/app", "/app", "/app~project/ClientFiles?LicGUID="},
                      PrefixCase{"nested_path", "/a/b", "/a/b",
                                 "/a/b~project/ClientFiles?LicGUID="},
                      PrefixCase{"lone_slash", "/", "/", "/~project/ClientFiles?LicGUID="}),
    [](const ::testing::TestParamInfo<PrefixCase>& param) {
      // GoogleTest accepts only letters, digits and underscores here and needs each name to be
      // unique, hence "nested_path" as a label.
      return std::string(param.param.label);
    });

TEST(UpdateServer, AnswersUnknownAndUnsafeNamesWithItsMessage) {
  TemporaryFolder directory;
  const PublishedFiles published(directory);
  UpdateServerProcess server(published.root());
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());

  // The file behind "../outside.txt" exists, so its refusal comes from the name and not from a
  // failed lookup. "sub" is a folder in the root and is answered like a missing file.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"missing.dll", u"No such file on the update server: missing.dll"},
      {u"../outside.txt", u"Invalid file name: ../outside.txt"},
      {u"/etc/passwd", u"Invalid file name: /etc/passwd"},
      {u"sub", u"No such file on the update server: sub"},
      {u"", u"Invalid file name: "},
  };
  for (const auto& [name, message] : cases) {
    FetchResult file = fetchFile(state, name);
    EXPECT_FALSE(file.ok) << utf8(name);
    EXPECT_EQ(file.errorText, message);
  }
}

TEST(UpdateServer, RefusesTheOtherTargetFormWithItsStatus) {
  TemporaryFolder directory;
  const PublishedFiles published(directory);
  UpdateServerProcess server(published.root(), {"--prefix", "/app"});
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());  // no path: the root form
  const FetchResult list = fetchList(state);
  EXPECT_FALSE(list.ok);
  // The text is compared exactly, including the two spaces after the status.
  EXPECT_EQ(list.errorText, u"HTTP Result (404)  Not Found");
}

TEST(UpdateServer, ServesManyDownloadsAtOnce) {
  TemporaryFolder directory;
  std::map<std::string, std::string> contents;
  // Sizes run from 20000 to 65919 bytes and each file has its own seed, so a reply delivered to
  // the wrong thread differs in length and content.
  for (int i = 0; i < 48; ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    contents[name] = randomBytes(static_cast<size_t>(20000 + i * 977), static_cast<unsigned>(i));
    directory.write("root/" + name, contents[name]);
  }
  UpdateServerProcess server(directory.path() + "/root");
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());

  std::map<std::string, std::string> fetched;
  std::map<std::string, Text> errors;
  // Creates every entry before a thread starts. Inserting into a map from several threads is a
  // data race, whereas at() on existing entries lets each thread write only its own element.
  for (const auto& [name, content] : contents) fetched[name], errors[name];
  std::vector<std::thread> threads;
  for (const auto& [name, content] : contents) {
    // The name is copied into the lambda because the loop variable is gone by the time the thread
    // may run. The state is shared, but fetchFile takes it as const.
    threads.emplace_back([&state, &fetched, &errors, name = name] {
      FetchResult file = fetchFile(state, asciiText(name));
      fetched.at(name) = contentOf(file.document);
      errors.at(name) = file.errorText;
    });
  }
  // The results may be read only after all threads have ended, and the threads use locals of this
  // test by reference.
  for (std::thread& thread : threads) thread.join();
  for (const auto& [name, content] : contents) {
    EXPECT_EQ(errors[name], u"") << name;
    // A plain truth check keeps a mismatch from printing tens of kilobytes of binary data.
    EXPECT_TRUE(fetched[name] == content) << name;
  }
}

// A test authority and the certificates the TLS tests need, made once for the suite.
class OverTls : public ::testing::Test {
 protected:
  // The stranger's certificate is issued with the same host arguments as the good one, so only its
  // authority differs. ThroughProxy inherits this function, so GoogleTest runs it again for that
  // suite, and the pointers freed by the first tear-down are then replaced.
  static void SetUpTestSuite() {
    directory = new TemporaryFolder();
    authority = new TestAuthority(directory->path(), "Loader Test Root");
    stranger = new TestAuthority(directory->path(), "Unknown Root");
    localhost = new TestAuthority::Issued(authority->issue("localhost", "localhost", true));
    otherHost = new TestAuthority::Issued(authority->issue("other", "other.example", false));
    strangers = new TestAuthority::Issued(stranger->issue("stranger", "localhost", true));
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, the folder last because both authorities were set up
    // on its path.
    delete strangers;
    delete otherHost;
    delete localhost;
    delete stranger;
    delete authority;
    delete directory;
  }

  void SetUp() override {
    // The value is copied at once, since the setenv below may invalidate the pointer getenv
    // returned. An unset variable is kept apart from an empty one so that TearDown can restore
    // either.
    const char* previous = std::getenv("SSL_CERT_FILE");
    savedCertFile = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    // The loader trusts what the library's default paths hold; tests put the test root there.
    setenv("SSL_CERT_FILE", authority->certificate().c_str(), 1);
  }
  void TearDown() override {
    if (savedCertFile) {
      setenv("SSL_CERT_FILE", savedCertFile->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  static std::vector<std::string> tlsArguments(const TestAuthority::Issued& issued) {
    return {"--tls-cert", issued.certificate, "--tls-key", issued.key};
  }

  static inline TemporaryFolder* directory = nullptr;
  static inline TestAuthority* authority = nullptr;
  static inline TestAuthority* stranger = nullptr;
  static inline TestAuthority::Issued* localhost = nullptr;
  static inline TestAuthority::Issued* otherHost = nullptr;
  static inline TestAuthority::Issued* strangers = nullptr;
  std::optional<std::string> savedCertFile;
};

TEST_F(OverTls, VerifiedServerByNameAndByAddress) {
  TemporaryFolder files;
  const PublishedFiles published(files);
  UpdateServerProcess server(published.root(), tlsArguments(*localhost));
  // Both rounds use one server, so the same certificate has to pass for the name and for the
  // address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    LoaderState state(u"unused.ini");
    pointAt(state, "https", host, server.port());
    expectListAndDownloads(state, published);
  }
}

// A host the certificate cannot be checked against (none, an absolute name that is only its
// dot, or one the wire cannot carry) ends the request before TLS: never a session without the
// name check, nor the request sent in the clear.
TEST(HttpConnectionTls, RefusesAHostTheCertificateCannotBeCheckedFor) {
  const HostAddress hosts[] = {{HostKind::name, u"", u""},
                               {HostKind::name, u".", u""},
                               {HostKind::name, u"сервер.example", u""},
                               {HostKind::ipv4, u"", u""}};
  for (const HostAddress& host : hosts) {
    HttpConnection connection;
    EXPECT_FALSE(connection.startTls(host)) << toUtf8(host.text);
    EXPECT_FALSE(connection.usesTls()) << toUtf8(host.text);
  }
}

TEST_F(OverTls, UnverifiableServersFailWithTheTlsErrorLines) {
  struct Case {
    const char* label;
    const TestAuthority::Issued* certificate;  // none: a plain server
    const char* host;
    const char* expectedLine;
  };
  // The first three cases get as far as a certificate and fail on its name or its issuer. In the
  // last the handshake meets a server that speaks plain HTTP, so there is no certificate to judge
  // and only OpenSSL's general label is matched.
  const Case cases[] = {
      {"certificate for another host", otherHost, "localhost", "certificate verify failed"},
      {"certificate for a name, asked by address", otherHost, "127.0.0.1",
       "certificate verify failed"},
      {"certificate from an unknown authority", strangers, "localhost",
       "certificate verify failed"},
      {"no TLS at all on the other side", nullptr, "localhost", "SSL routines"},
  };
  TemporaryFolder files;
  const PublishedFiles published(files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateServerProcess server(published.root(), c.certificate != nullptr
                                                     ? tlsArguments(*c.certificate)
                                                     : std::vector<std::string>{});
    LoaderState state(u"unused.ini");
    pointAt(state, "https", c.host, server.port());
    const FetchResult list = fetchList(state);
    EXPECT_FALSE(list.ok);
    const std::string text = utf8(list.errorText);
    // rfind with position 0 tests for a prefix. The status is 0 because the failure comes before
    // any HTTP reply.
    EXPECT_EQ(text.rfind("HTTP Result (0) error:", 0), 0u) << text;
    EXPECT_NE(text.find(c.expectedLine), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << text;
  }
}

TEST_F(OverTls, ASteadyDownloadOutlastsTheDeadlines) {
  // The deadlines of the handshake and the head, a second here, bound those steps only: a
  // body that keeps arriving takes as long as it takes.
  HttpConnection::setTimeLimits({2000, 30000}, 1000);
  // The limits are static and would carry over into later tests; the destructor resets them on
  // every way out of this one, a failed assertion included.
  struct Restore {
    ~Restore() { HttpConnection::setTimeLimits({}); }
  } restore;
  TemporaryFolder files;
  const PublishedFiles published(files);
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    UpdateServerProcess server(published.root(), std::string(scheme) == "https"
                                                     ? tlsArguments(*localhost)
                                                     : std::vector<std::string>{});
    // 160 KiB a second: the 300 KiB of tarvik.exe take about two seconds.
    SlowRelay relay(server.port(), 16 * 1024, std::chrono::milliseconds(100));
    LoaderState state(u"unused.ini");
    pointAt(state, scheme, "localhost", relay.port());
    // 307202 bytes in portions of 16384 make 19 portions, one each 100 ms, so about 1.9 seconds.
    // That is well over the one-second deadline, and the 1500 ms checked below leave room for
    // timing differences.
    const auto started = std::chrono::steady_clock::now();
    const FetchResult file = fetchFile(state, u"tarvik.exe");
    EXPECT_TRUE(file.ok) << utf8(file.errorText);
    const std::string content = contentOf(file.document);
    EXPECT_TRUE(content == published.files().at("tarvik.exe")) << content.size() << " bytes";
    // Otherwise the deadline was never put to the test.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  }
}

class ThroughProxy : public OverTls {};

TEST_F(ThroughProxy, ReachesPlainServersWithTheAbsoluteTarget) {
  TemporaryFolder files;
  const PublishedFiles published(files);
  TinyProxy proxy(files.path(), proxyUser, proxyPassword);
  for (const char* path : {"", "/app"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> arguments{"--record", files.file("record")};
    if (*path != '\0') arguments.insert(arguments.end(), {"--prefix", path});
    UpdateServerProcess server(published.root(), arguments);
    LoaderState state(u"unused.ini");
    pointAt(state, "http", "127.0.0.1", server.port(), path);
    useProxy(state, proxy.port(), proxyToken);
    expectListAndDownloads(state, published);
    expectProxyRefusals(state);
    // Both rounds give their server the same record path, so the second starts without the first
    // one's requests.
    std::filesystem::remove(files.file("record"));
  }
}

TEST_F(ThroughProxy, ReachesTlsServersThroughATunnel) {
  TemporaryFolder files;
  const PublishedFiles published(files);
  TinyProxy proxy(files.path(), proxyUser, proxyPassword);
  UpdateServerProcess server(published.root(), {"--tls-cert", localhost->certificate, "--tls-key",
                                                localhost->key, "--record", files.file("record")});
  LoaderState state(u"unused.ini");
  pointAt(state, "https", "localhost", server.port());
  useProxy(state, proxy.port(), proxyToken);
  expectListAndDownloads(state, published);

  // Inside the tunnel the request has its direct form and never the proxy's credentials.
  const std::string head = firstRequestHead(readFile(files.file("record")));
  // The server records the request after decryption, so this is what travelled inside the tunnel:
  // a target starting with the path, not with a scheme and host.
  EXPECT_EQ(head.rfind("GET /project~ClientFiles?LicGUID=", 0), 0u) << head;
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;

  expectProxyRefusals(state);

  // The tunnel does not lower the bar: the server's certificate is still checked.
  setenv("SSL_CERT_FILE", stranger->certificate().c_str(), 1);
  // The same state fetched the list successfully before, and expectProxyRefusals has put the valid
  // token back, so the trusted root is all that has changed. TearDown restores the variable.
  const FetchResult unverified = fetchList(state);
  EXPECT_FALSE(unverified.ok);
  EXPECT_NE(utf8(unverified.errorText).find("certificate verify failed"), std::string::npos)
      << utf8(unverified.errorText);
}

TEST(Proxy, WithoutAuthenticationNeedsNoCredentials) {
  TemporaryFolder files;
  const PublishedFiles published(files);
  // Empty names start the proxy without authentication; the empty token that earns a 407 elsewhere
  // has to be enough here.
  TinyProxy proxy(files.path(), "", "");
  UpdateServerProcess server(published.root());
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());
  useProxy(state, proxy.port(), "");
  expectListAndDownloads(state, published);
}

// Whether a request head carries a Proxy-Authorization line, in any letter case.
bool carriesProxyAuthorization(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\nproxy-authorization:") != std::string::npos;
}

// An update server that answers 407 as a proxy would: through a proxy that relays its
// answers and the loader's headers alike, whatever the loader sent for the proxy would
// reach it.
std::string serverAsking(const std::string& challenges) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges +
         "Content-Length: 0\r\n\r\n";
}

const std::pair<const char*, std::string> serverChallenges[] = {
    {"Basic", "Proxy-Authenticate: Basic realm=\"updates\"\r\n"},
    {"Negotiate, NTLM and Basic",
     "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
     "Proxy-Authenticate: Basic realm=x\r\n"},
    {"no scheme named", ""},
};

// Through the proxy on `proxyPort`, a server answering 407 with each of serverChallenges:
// the list request fails with `expected`, and the one request that reached the server
// carries nothing for the proxy.
void expectEachServer407Refused(uint16_t proxyPort, const Text& expected) {
  for (const auto& [label, challenges] : serverChallenges) {
    SCOPED_TRACE(label);
    FakeServer server({serverAsking(challenges)});
    LoaderState state(u"unused.ini");
    pointAt(state, "http", "127.0.0.1", server.port());
    useProxy(state, proxyPort, proxyToken);
    const FetchResult refused = fetchList(state);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorText, expected) << utf8(refused.errorText);
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(carriesProxyAuthorization(received.front())) << received.front();
  }
}

TEST(Proxy, AServersOwn407NeverGetsTheProxysCredentials) {
  TemporaryFolder files;
  TinyProxy proxy(files.path(), "", "");
  {
    // tinyproxy passes Proxy-Authorization on to the server: a leak would show.
    FakeServer server({serverAsking("")});
    const UniqueFd client = connectTo(proxy.port());
    const std::string request = "GET http://127.0.0.1:" + std::to_string(server.port()) +
                                "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Proxy-Authorization: Basic dGVzdGVyOnNlY3JldA==\r\n\r\n";
    ASSERT_EQ(send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char answer[512];
    ASSERT_GT(recv(client.get(), answer, sizeof answer, 0), 0);
    ASSERT_EQ(server.received().size(), 1u);
    ASSERT_TRUE(carriesProxyAuthorization(server.received().front()))
        << "tinyproxy no longer passes the header on; this test would prove nothing";
  }
  expectEachServer407Refused(proxy.port(),
                             u"HTTP Result (407) Вход на прокси-сервер требует сервер обновлений, "
                             u"а не прокси-сервер: имя и пароль ему не отправляются");
}

TEST(Proxy, SignedOnToAProxyTheServersOwn407GetsNothingMore) {
  TemporaryFolder files;
  TinyProxy proxy(files.path(), proxyUser, proxyPassword);
  // tinyproxy refuses the request without credentials itself; the one with the credentials
  // it asked for on the probe reaches the server once, without them (tinyproxy takes out
  // what it checked), and no further leg follows.
  expectEachServer407Refused(proxy.port(),
                             u"HTTP Result (407) Вход на прокси-сервер не удался. Basic: "
                             u"прокси-сервер принял вход, но снова ответил 407");
}

}  // namespace
}  // namespace loader::e2e
