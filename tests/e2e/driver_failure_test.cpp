// The request driver against peers that misbehave: every row of the failure tables, the
// time limits, and what the transport puts on the wire.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "http/http_connection.h"
#include "http/request_driver.h"
#include "network_fixture.h"
#include "platform/system_message.h"
#include "test_support.h"
#include "base/manifest_encoder.h"

namespace loader::e2e {
namespace {

std::string asString(const ManifestBody& body) { return std::string(body.begin(), body.end()); }

std::string reply(const std::string& statusLine, const std::string& headers,
                  const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "\r\n" + body;
}

std::string rawXml(const std::string& body) {
  return reply("200 OK",
               "Content-Type: rawxml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
               body);
}

std::string fileListBody() {
  const FileListEntry entries[] = {{"a.dll", "0", "0", "01.01.2024 00:00:00", "3"}};
  return asString(encodeFileList(entries));
}

// A reply whose last node is named `name` and which has a node with attributes before it.
std::string errorNamed(const std::string& name, const std::string& message) {
  ManifestTree root;
  root.children.push_back(ManifestTree{"File", "", "", {"FileName=a.dll"}, {}});
  root.children.push_back(ManifestTree{name, message, "", {}, {}});
  return asString(encodeManifest(root));
}

// The same without any node that carries attributes: no content for the loader.
std::string bareError(const std::string& message) {
  return asString(encodeManifest(ManifestTree{"error", message, "", {}, {}}));
}

struct FailureCase {
  const char* label;
  std::string reply;
  bool succeeds;
  std::u16string errorText;  // for failures
};

TEST(DriverAgainstFakeServer, JudgesEveryKindOfReply) {
  const std::u16string ok200 = u"HTTP Result (200)  OK";
  const FailureCase cases[] = {
      {"a good file list", rawXml(fileListBody()), true, u""},
      {"closed before a status line", "HTTP/1.1 2", false, u"HTTP Result (0) "},
      {"closed without a word", "", false, u"HTTP Result (0) "},
      {"closed inside the body",
       reply("200 OK", "Content-Type: rawxml\r\nContent-Length: 500\r\n", fileListBody()), false,
       ok200},
      {"more bytes than Content-Length",
       reply("200 OK", "Content-Type: rawxml\r\nContent-Length: 5\r\n", fileListBody()), false,
       ok200},
      {"no Content-Length", reply("200 OK", "Content-Type: rawxml\r\n", fileListBody()), false,
       ok200},
      {"chunked",
       reply("200 OK", "Content-Type: rawxml\r\nTransfer-Encoding: chunked\r\n",
             "5\r\nabcde\r\n0\r\n\r\n"),
       false, ok200},
      {"404 with a body", reply("404 Not Found", "Content-Length: 9\r\n", "not here!"), false,
       u"HTTP Result (404)  Not Found"},
      {"500 with its own phrase", reply("500 Broken Today", "Content-Length: 0\r\n", ""), false,
       u"HTTP Result (500)  Broken Today"},
      {"401", reply("401 Unauthorized", "Content-Length: 0\r\n", ""), false,
       u"HTTP Result (401) Требуется авторизация"},
      {"407", reply("407 Proxy Authentication Required", "Content-Length: 0\r\n", ""), false,
       u"HTTP Result (407) Не верно указаны имя пользователя или пароль, проверьте настройки "
       u"прокси - сервера"},
      {"another content type",
       reply("200 OK", "Content-Type: text/html\r\nContent-Length: 6\r\n", "<html>"), false, ok200},
      {"rawxml with a parameter",
       reply("200 OK",
             "Content-Type: rawxml; charset=cp1251\r\nContent-Length: " +
                 std::to_string(fileListBody().size()) + "\r\n",
             fileListBody()),
       false, ok200},
      {"rawxml in capitals",
       reply("200 OK",
             "Content-Type: RAWXML\r\nContent-Length: " + std::to_string(fileListBody().size()) +
                 "\r\n",
             fileListBody()),
       false, ok200},
      {"empty rawxml body", rawXml(""), false, ok200},
      {"body that decodes to nothing", rawXml(std::string(40, '\0')), false, ok200},
      {"error reply", rawXml(errorNamed("error", "Сервер на обслуживании")), false,
       u"Сервер на обслуживании"},
      {"error reply in capitals", rawXml(errorNamed("ERROR", "down")), false, u"down"},
      {"error reply in mixed case", rawXml(errorNamed("eRrOr", "down")), false, u"down"},
      {"error reply without content", rawXml(bareError("down")), false, ok200},
      {"the update-server's error reply", rawXml(asString(encodeError("gone"))), false, u"gone"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer server({c.reply});
    LoaderState state(u"unused.ini");
    pointAt(state, "http", "127.0.0.1", server.port());
    FetchResult result;
    result.errorText = u"untouched";
    result.ok =
        fetchFromServer(state.route(), result.document, fileListPath(state.route()), result.errorText, nullptr);
    EXPECT_EQ(result.ok, c.succeeds);
    EXPECT_EQ(result.errorText, c.succeeds ? u"untouched" : c.errorText) << utf8(result.errorText);
  }
}

TEST(DriverAgainstFakeServer, SendsExactlyTheRequestText) {
  struct Case {
    const char* label;
    const char* serverPath;
    bool proxy;
    const char* token;
    std::string expectedStart;  // %s stands for the peer's port
  };
  const Case cases[] = {
      // Latin-1 letters in a file name travel as single raw bytes.
      {"direct with a path, credentials never sent", "/app", false,
       "bm90OnNlbnQ=", "GET /app~project/downloadFile?LicGUID="},
      {"proxy, absolute target, credentials held back", "", true,
       "dXNlcjpwdw==", "GET http://127.0.0.1:%s/project~downloadFile?LicGUID="},
      {"proxy with a path: the absolute URL of the address as read", "/app", true, "",
       "GET http://127.0.0.1:%s/app~project/downloadFile?LicGUID="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer peer({rawXml(fileListBody())});
    LoaderState state(u"unused.ini");
    // Through the proxy the server's own port is never connected to.
    pointAt(state, "http", "127.0.0.1", c.proxy ? 9 : peer.port(), c.serverPath);
    state.proxyCredentials = asciiText(c.token);
    if (c.proxy) useProxy(state, peer.port(), c.token);
    const Text path = downloadPath(state.route(), u"caf\u00e9 & cr\u00e8me.dll");
    FetchResult result;
    EXPECT_TRUE(fetchFromServer(state.route(), result.document, path, result.errorText, nullptr))
        << utf8(result.errorText);
    ASSERT_EQ(peer.received().size(), 1u);
    Bytes expected;
    Text ignored;
    ASSERT_TRUE(toRequestBytes(buildRequest(state.route(), path), expected, ignored));
    // n characters of request text are n bytes on the wire, and nothing else.
    EXPECT_EQ(peer.received()[0], expected);

    std::string start = c.expectedStart;
    if (const size_t at = start.find("%s"); at != std::string::npos) start.replace(at, 2, "9");
    EXPECT_EQ(expected.rfind(start, 0), 0u) << expected;
    EXPECT_NE(expected.find("&FileName=caf\xE9%20%26%20cr\xE8me.dll HTTP/1.1\r\nHost: 127.0.0.1:"),
              std::string::npos);
    // Credentials wait for the proxy's 407, which says which scheme it takes.
    EXPECT_EQ(expected.find("Proxy-Authorization"), std::string::npos);
  }
}

TEST(DriverAgainstFakeServer, RefusesNamesTheWireCannotCarry) {
  FakeServer server({rawXml(fileListBody())});
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());
  const FetchResult result = fetchFile(state, u"отчёт.dll");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.errorText.find(u"U+043E"), Text::npos) << utf8(result.errorText);
  // Nothing was sent in place of the name (the connection itself may have been made).
  for (const std::string& received : server.received()) EXPECT_EQ(received, "");
}

class ObserverThatStops final : public ReceiveProgress {
 public:
  bool onReceived(int32_t bytes) override {
    seen += bytes;
    return true;
  }
  int64_t seen = 0;
};

TEST(DriverAgainstFakeServer, AnObserverStopsTheDownload) {
  const std::string content(4 * 1024 * 1024, 'x');
  FakeServer server({rawXml(asString(encodeFileContent(
      std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()))))});
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());
  ObserverThatStops observer;
  const FetchResult result = fetchFile(state, u"big.bin", &observer);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errorText, u"HTTP Result (200)  OK");
  EXPECT_GT(observer.seen, 0);
  EXPECT_LT(observer.seen, static_cast<int64_t>(content.size()));
}

TEST(DriverConnect, FailuresBeforeAnyReply) {
  const HeldPort closed = unreachablePort();
  struct Case {
    const char* label;
    std::u16string address;
    std::u16string errorText;  // empty: any system text that is not an HTTP result line
  };
  const Case cases[] = {
      {"nothing listens", asciiText("127.0.0.1:" + std::to_string(closed.port)),
       platform::systemMessage(ECONNREFUSED)},
      {"empty address", u"", u"Не указан адрес сервера обновлений."},
      {"name that does not resolve", u"no-such-host.invalid:80", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoaderState state(u"unused.ini");
    state.parseServerAddress(c.address);
    const FetchResult result = fetchList(state);
    EXPECT_FALSE(result.ok);
    if (!c.errorText.empty()) {
      EXPECT_EQ(result.errorText, c.errorText);
    } else {
      EXPECT_FALSE(result.errorText.empty());
      EXPECT_EQ(result.errorText.find(u"HTTP Result"), Text::npos) << utf8(result.errorText);
    }
  }
}

// A port that does not fit, or is followed by anything, is refused, never wrapped or cut to
// a port that happens to reach this server.
TEST(DriverConnect, RefusedAddressReachesNothing) {
  FakeServer server({rawXml(fileListBody())});
  const std::string port = std::to_string(server.port());
  const std::string wrapped = std::to_string(server.port() + 65536u);
  for (const std::string& address :
       {"127.0.0.1:" + wrapped, "127.0.0.1:" + port + "x", "http://127.0.0.1:" + wrapped + "/",
        "http://127.0.0.1:" + port + "x/", "http:127.0.0.1:" + port}) {
    SCOPED_TRACE(address);
    LoaderState state(u"unused.ini");
    state.parseServerAddress(asciiText(address));
    ASSERT_FALSE(state.serverRefusal.empty());
    const FetchResult result = fetchList(state);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorText, state.serverRefusal);
  }
  // A proxy setting in use is held to the same reading.
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", server.port());
  useProxy(state, 0, "");
  state.setProxyServer(asciiText("127.0.0.1:" + wrapped));
  const FetchResult result = fetchList(state);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errorText, state.proxyRefusal);
  EXPECT_EQ(server.received(), std::vector<std::string>{});
}

TEST(DriverConnect, NoPortMeans8080) {
  std::optional<FakeServer> server;
  // Only when 8080 is free here; another program on it would answer in our place.
  const UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    GTEST_SKIP() << "port 8080 is in use on this machine";
  }
  listen(probe.get(), 4);
  for (const char16_t* text : {u"127.0.0.1", u"127.0.0.1:"}) {
    SCOPED_TRACE(utf8(text));
    LoaderState state(u"unused.ini");
    state.parseServerAddress(text);
    // The listener accepts but never answers; a time limit ends the wait.
    HttpConnection::setTimeLimits({2000, 300});
    const FetchResult result = fetchList(state);
    HttpConnection::setTimeLimits({});
    EXPECT_EQ(result.errorText, platform::systemMessage(platform::timedOutError()));
  }
}

// Short limits so that a silent peer ends the request in about a second. The deadlines of
// the steps are far longer: each wait within them is still bounded by the idle limit.
class TimeLimits : public ::testing::Test {
 protected:
  static constexpr int32_t idleMs = 1000;
  static constexpr int32_t deadlineMs = 20000;
  void SetUp() override { HttpConnection::setTimeLimits({1000, idleMs}, deadlineMs); }
  void TearDown() override { HttpConnection::setTimeLimits({}); }
  const Text timedOut = platform::systemMessage(platform::timedOutError());
};

TEST_F(TimeLimits, SilentPeersFailTheRequestWithATimeOut) {
  struct Case {
    const char* label;
    std::string reply;
    const char* scheme;
  };
  const Case cases[] = {
      {"never answers", "", "http"},
      {"stops inside the head", "HTTP/1.1 200 OK\r\nContent-", "http"},
      {"stops inside the body",
       reply("200 OK", "Content-Type: rawxml\r\nContent-Length: 100\r\n", "0123456789"), "http"},
      {"never answers a TLS handshake", "", "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer server({c.reply, true});
    LoaderState state(u"unused.ini");
    pointAt(state, c.scheme, "localhost", server.port());
    const auto started = std::chrono::steady_clock::now();
    const FetchResult result = fetchList(state);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorText, timedOut) << utf8(result.errorText);
    // One idle limit, not the step's deadline.
    EXPECT_LT(took, std::chrono::milliseconds(deadlineMs / 2));
  }
}

// A peer that sends one byte every 100 ms never lets a single wait run out, yet falls far
// short of what must arrive in a span of the idle limit: it is ended like a silent one,
// long before its reply could be complete.
TEST_F(TimeLimits, ATricklingPeerIsEndedLikeASilentOne) {
  const std::string whole = rawXml(fileListBody() + std::string(3000, '\0'));
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<size_t> sent{0};
  std::thread trickler([&] {
    const UniqueFd client(accept(listener.get(), nullptr, nullptr));
    for (char byte : whole) {
      if (send(client.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", ntohs(address.sin_port));
  const FetchResult result = fetchList(state);
  shutdown(listener.get(), SHUT_RDWR);
  trickler.join();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errorText, timedOut) << utf8(result.errorText);
  EXPECT_LT(sent.load(), whole.size() / 2);
}

TEST_F(TimeLimits, AProxyThatNeverAnswersTheTunnelRequest) {
  FakeServer proxy({"", true});
  LoaderState state(u"unused.ini");
  pointAt(state, "https", "localhost", 443);
  useProxy(state, proxy.port(), "");
  const auto started = std::chrono::steady_clock::now();
  const FetchResult result = fetchList(state);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errorText, timedOut);
  EXPECT_LT(took, std::chrono::milliseconds(deadlineMs / 2));
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(proxy.received()[0], "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n");
}

TEST_F(TimeLimits, AConnectThatIsNeverAcceptedEndsInTime) {
  // A listener whose queue is full: the system drops further connection requests, so a
  // connect waits for an answer that never comes.
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  LoaderState state(u"unused.ini");
  pointAt(state, "http", "127.0.0.1", ntohs(address.sin_port));
  const FetchResult result = fetchList(state);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errorText, timedOut);
}

// An idle limit well above the deadline: what ends these runs in time is the deadline.
class Deadlines : public ::testing::Test {
 protected:
  static constexpr int32_t deadlineMs = 2000;
  void SetUp() override { HttpConnection::setTimeLimits({2000, 10000}, deadlineMs); }
  void TearDown() override { HttpConnection::setTimeLimits({}); }
  const Text timedOut = platform::systemMessage(platform::timedOutError());
};

TEST_F(Deadlines, APeerThatDripsAHeadOrAHandshakeIsEndedAtTheDeadline) {
  using std::chrono::milliseconds;
  // Each peer drips for ten seconds and then holds the connection open: without the
  // deadline a run would last until the idle limit, long after the bound below.
  const std::string headerLines = [] {
    std::string lines;
    while (lines.size() < 500) lines += "X-Padding: aaaaaaaaaaaaaaaaaaaa\r\n";
    return lines.substr(0, 500);
  }();
  struct Case {
    const char* label;
    bool throughProxy;
    const char* scheme;
    FakeServer::Script script;
  };
  const Case cases[] = {
      {"a reply head at 50 bytes a second", false, "http",
       {"HTTP/1.1 200 OK\r\n", true, true, headerLines, 5, milliseconds(100)}},
      {"a proxy's answer to CONNECT at a byte a second", true, "https",
       {"HTTP/1.1 200 Connection established\r\n", true, true, headerLines.substr(0, 10), 1,
        milliseconds(1000)}},
      // A handshake record announcing 16 KiB, whose bytes then come one a second.
      {"a TLS handshake at a byte a second", false, "https",
       {std::string("\x16\x03\x03\x40\x00", 5), true, false, std::string(10, 'x'), 1,
        milliseconds(1000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer peer(c.script);
    LoaderState state(u"unused.ini");
    if (c.throughProxy) {
      pointAt(state, c.scheme, "localhost", 443);
      useProxy(state, peer.port(), "");
    } else {
      pointAt(state, c.scheme, "localhost", peer.port());
    }
    const auto started = std::chrono::steady_clock::now();
    const FetchResult result = fetchList(state);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorText, timedOut) << utf8(result.errorText);
    // Generous bounds, both far from the ten seconds of dripping and the idle limit.
    EXPECT_GE(took, milliseconds(deadlineMs - 100));
    EXPECT_LT(took, milliseconds(deadlineMs * 3));
  }
}

// A reply held whole (the file list, an error reply) that trickles in steadily enough for
// the idle limit is ended at its deadline: the grace of the steps plus its length at the
// held rate.
TEST_F(Deadlines, AHeldReplyThatTricklesIsEndedAtItsDeadline) {
  using std::chrono::milliseconds;
  constexpr size_t length = 3000;
  const int64_t bodyDeadlineMs = heldBodyDeadlineMs(length, deadlineMs);
  // 300 bytes a second: ten seconds for the whole body, and thrice what the idle limit asks.
  const std::string body(length, '\0');
  struct Case {
    const char* label;
    std::string head;
  };
  const Case cases[] = {
      {"a file list",
       "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 3000\r\n\r\n"},
      {"an error reply", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer peer({c.head, true, true, body, 30, milliseconds(100)});
    LoaderState state(u"unused.ini");
    pointAt(state, "http", "localhost", peer.port());
    const auto started = std::chrono::steady_clock::now();
    const FetchResult result = fetchList(state);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorText, timedOut) << utf8(result.errorText);
    EXPECT_GE(took, milliseconds(bodyDeadlineMs - 100));
    EXPECT_LT(took, milliseconds(bodyDeadlineMs * 2));
  }
}

// Takes a body as it arrives, as a download going into its file does.
class CollectedBody final : public BodySink {
 public:
  bool beginBody(const ConnectionRecord&, uint32_t) override { return true; }
  bool takeBody(const uint8_t* bytes, uint32_t length) override {
    body.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  std::string body;
};

// The same trickle, at a pace the idle limit takes, lasting twice the held deadline: a body
// taken as it arrives has no deadline, held whole it is ended at its deadline.
TEST_F(Deadlines, ABodyTakenAsItArrivesKeepsNoDeadline) {
  using std::chrono::milliseconds;
  const std::string body(1200, 'b');
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 1200\r\n\r\n";
  ASSERT_GT(milliseconds(body.size() / 30 * 100),
            milliseconds(heldBodyDeadlineMs(1200, deadlineMs)) * 3 / 2);
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "taken as it arrives" : "held whole");
    FakeServer peer({head, true, true, body, 30, milliseconds(100)});
    LoaderState state(u"unused.ini");
    pointAt(state, "http", "localhost", peer.port());
    CollectedBody sink;
    const ServerReply reply =
        requestFromServer(state.route(), u"project~downloadFile?FileName=a", nullptr,
                          streamed ? &sink : nullptr);
    EXPECT_EQ(reply.complete, streamed) << utf8(reply.errorText);
    if (streamed) {
      EXPECT_EQ(sink.body, body);
    } else {
      EXPECT_EQ(reply.errorText, timedOut) << utf8(reply.errorText);
    }
  }
}

// The held rate's figures: a grace, and a second more per 16 KiB announced.
TEST(HeldBodyDeadline, GraceAndASecondPerSixteenKibibytes) {
  struct Case {
    uint32_t length;
    int32_t graceMs;
    int64_t deadlineMs;
  };
  const Case cases[] = {
      {0, 60000, 60000},
      {1, 60000, 60001},
      {16 * 1024, 60000, 61000},
      {16 * 1024 + 1, 60000, 61001},
      {1 << 20, 60000, 124000},
      {heldReplyLimit, 60000, 60000 + 4096 * 1000},
      {3000, 2000, 2184},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(heldBodyDeadlineMs(c.length, c.graceMs), c.deadlineMs);
  }
}

TEST(TlsErrorText, OneLinePerQueuedErrorOldestFirst) {
  ERR_clear_error();
  EXPECT_EQ(tlsErrorText(), "");
  ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
  ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
  const Bytes text = tlsErrorText();
  const size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, Bytes::npos) << text;
  EXPECT_NE(text.substr(0, firstEnd).find("certificate verify failed"), Bytes::npos) << text;
  EXPECT_NE(text.substr(firstEnd + 1).find("wrong version number"), Bytes::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(ERR_peek_error(), 0u);  // the queue is empty afterwards
}

}  // namespace
}  // namespace loader::e2e
