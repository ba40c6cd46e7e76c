// update-server against clients that would hold it: more connections than it serves at
// once, heads and TLS handshakes that trickle in, clients that go on sending after their
// answer, and a TLS client asking to renegotiate; and a slow reader that must not be cut off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "test_support.h"

namespace loader::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Whether something (an answer or the close) arrives within `limit`.
bool answersWithin(const UniqueFd& client, std::chrono::milliseconds limit) {
  pollfd waiting{client.get(), POLLIN, 0};
  return poll(&waiting, 1, static_cast<int>(limit.count())) > 0;
}

// Sends `bytes` one every 200 ms until the server answers or closes, at most `limit`; what
// it answered (empty when it only closed), or none when it never did.
std::optional<std::string> trickleUntilAnswered(const UniqueFd& client, const std::string& bytes,
                                                std::chrono::seconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  for (size_t sent = 0; Clock::now() < end; ++sent) {
    if (sent < bytes.size()) send(client.get(), &bytes[sent], 1, MSG_NOSIGNAL);
    if (answersWithin(client, std::chrono::milliseconds(200))) {
      char block[1024];
      const ssize_t got = recv(client.get(), block, sizeof block, 0);
      return std::string(block, got > 0 ? static_cast<size_t>(got) : 0);
    }
  }
  return std::nullopt;
}

const std::string listRequest = "GET /project~ClientFiles HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServerLimits, ConnectionsOverTheLimitWaitUntilAServedOneEnds) {
  TemporaryFolder directory;
  directory.write("root/a.txt", "a");
  UpdateServerProcess server(directory.path() + "/root", {"--max-connections", "2"});
  UniqueFd first = connectTo(server.port());
  const UniqueFd second = connectTo(server.port());
  // Both are being served (waiting for their heads) before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const UniqueFd third = connectTo(server.port());
  ASSERT_TRUE(third.valid());
  send(third.get(), listRequest.data(), listRequest.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(answersWithin(third, std::chrono::milliseconds(1500)))
      << "a third connection was served beside two silent ones";
  first = UniqueFd();
  ASSERT_TRUE(answersWithin(third, std::chrono::seconds(10))) << "the freed slot was not used";
  char block[64];
  const ssize_t got = recv(third.get(), block, sizeof block, 0);
  EXPECT_EQ(std::string(block, got > 0 ? static_cast<size_t>(got) : 0).rfind("HTTP/1.1 200 OK", 0),
            0u);
}

TEST(ServerLimits, AHeadThatTricklesInIsEndedAtItsDeadline) {
  TemporaryFolder directory;
  directory.write("root/a.txt", "a");
  UpdateServerProcess server(directory.path() + "/root", {"--head-timeout", "1"});
  const UniqueFd client = connectTo(server.port());
  // A byte every 200 ms never lets a per-receive limit run out; only the deadline ends it.
  const std::string endless = "GET /project~ClientFiles HTTP/1.1\r\n" + std::string(200, 'X');
  const Clock::time_point started = Clock::now();
  const std::optional<std::string> answer =
      trickleUntilAnswered(client, endless, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << "still reading the head after 10 s";
  EXPECT_EQ(answer->rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << *answer;
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
}

// After its answer the server reads what the client still sends for a moment, so that
// closing does not reset the reply in flight; a client that keeps that going with a byte
// now and then must not keep its slot.
TEST(ServerLimits, AClientTricklingAfterItsAnswerLosesItsSlot) {
  struct Case {
    const char* label;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"after a reply", listRequest, "HTTP/1.1 200 OK\r\n"},
      {"after a head refused at its deadline", "GET /project~ClientFiles HTTP/1.1\r\nX-A: ",
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryFolder directory;
    directory.write("root/a.txt", "a");
    UpdateServerProcess server(directory.path() + "/root",
                               {"--max-connections", "1", "--head-timeout", "1"});
    const UniqueFd trickler = connectTo(server.port());
    ASSERT_TRUE(trickler.valid());
    send(trickler.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(answersWithin(trickler, std::chrono::seconds(10))) << "no answer";
    char block[1024];
    const ssize_t got = recv(trickler.get(), block, sizeof block, 0);
    ASSERT_EQ(std::string(block, got > 0 ? static_cast<size_t>(got) : 0).rfind(c.answer, 0), 0u);

    const UniqueFd next = connectTo(server.port());
    ASSERT_TRUE(next.valid());
    send(next.get(), listRequest.data(), listRequest.size(), MSG_NOSIGNAL);
    // A byte every half second, never a second of silence, until the next client is served.
    const Clock::time_point started = Clock::now();
    bool served = false;
    while (!served && Clock::now() - started < std::chrono::seconds(15)) {
      send(trickler.get(), "x", 1, MSG_NOSIGNAL);  // fails once the server has closed
      served = answersWithin(next, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(served) << "the trickling client kept the only slot for 15 s";
    if (!served) continue;
    const ssize_t answered = recv(next.get(), block, sizeof block, 0);
    EXPECT_EQ(std::string(block, answered > 0 ? static_cast<size_t>(answered) : 0)
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
  }
}

// The head's deadline bounds the request, not the answer: a loader that stops reading for
// longer than it (a busy disk, a slow link) still gets the whole file.
TEST(ServerLimits, AReaderPausingLongerThanTheHeadDeadlineGetsTheWholeFile) {
  TemporaryFolder directory;
  std::string content(16 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 4093);
  directory.write("root/big.bin", content);
  UpdateServerProcess server(directory.path() + "/root", {"--head-timeout", "1"});
  // Takes in little at a time, so that the large reply waits on it.
  const UniqueFd client = connectTo(server.port(), 16 * 1024);
  ASSERT_TRUE(client.valid());
  const std::string request =
      "GET /project~downloadFile?LicGUID=Vantrel-0&FileName=big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);

  std::string reply;
  std::vector<char> block(64 * 1024);
  const auto receive = [&] {
    if (!answersWithin(client, std::chrono::seconds(10))) return false;
    const ssize_t got = recv(client.get(), block.data(), block.size(), 0);
    if (got <= 0) return false;
    reply.append(block.data(), static_cast<size_t>(got));
    return true;
  };
  ASSERT_TRUE(receive()) << "no answer";
  // Twice the head's deadline without reading, while the server has most of the file to go.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  while (receive()) {
  }
  const size_t headEnd = reply.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string lengthField = "Content-Length: ";
  const size_t length = reply.find(lengthField);
  ASSERT_LT(length, headEnd);
  const uint64_t announced = std::stoull(reply.substr(length + lengthField.size()));
  EXPECT_GT(announced, content.size());
  EXPECT_EQ(reply.size() - headEnd - 4, announced) << "the reply was cut off";
  // The file's bytes, then the data node's two counts.
  ASSERT_GE(reply.size(), headEnd + 4 + content.size() + 8);
  EXPECT_EQ(reply.compare(reply.size() - 8 - content.size(), content.size(), content), 0);
}

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* tls) const { SSL_free(tls); }
};

class ServerLimitsOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    directory.write("root/a.txt", "a");
    authority.emplace(directory.path(), "Limits Test Root");
    issued = authority->issue("localhost", "localhost", true);
  }
  std::vector<std::string> tlsArguments() const {
    return {"--tls-cert", issued.certificate, "--tls-key", issued.key};
  }

  TemporaryFolder directory;
  std::optional<TestAuthority> authority;
  TestAuthority::Issued issued;
};

TEST_F(ServerLimitsOverTls, AHandshakeThatTricklesInIsEndedAtItsDeadline) {
  std::vector<std::string> arguments = tlsArguments();
  arguments.insert(arguments.end(), {"--head-timeout", "1"});
  UpdateServerProcess server(directory.path() + "/root", arguments);
  const UniqueFd client = connectTo(server.port());
  // The start of a ClientHello record announcing 512 bytes, sent a byte at a time.
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  hello += std::string(60, '\x42');
  const std::optional<std::string> answer =
      trickleUntilAnswered(client, hello, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << "still in the handshake after 10 s";
  // And a well-behaved client is served afterwards.
  const UniqueFd next = connectTo(server.port());
  EXPECT_TRUE(next.valid());
}

// OpenSSL 3 already refuses a client's renegotiation unless the server allows it; this holds
// the server to that whatever a library version or its configuration file defaults to.
TEST_F(ServerLimitsOverTls, RenegotiationIsRefused) {
  UpdateServerProcess server(directory.path() + "/root", tlsArguments());
  const UniqueFd client = connectTo(server.port());
  ASSERT_TRUE(client.valid());
  const std::unique_ptr<SSL_CTX, SslContextDeleter> context(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(context);
  // Only TLS 1.2 has renegotiation; the server's certificate is beside the point here.
  SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  const std::unique_ptr<SSL, SslDeleter> tls(SSL_new(context.get()));
  ASSERT_EQ(SSL_set_fd(tls.get(), client.get()), 1);
  ASSERT_EQ(SSL_connect(tls.get()), 1);
  ASSERT_EQ(SSL_renegotiate(tls.get()), 1);
  EXPECT_NE(SSL_do_handshake(tls.get()), 1) << "the server renegotiated";
  ERR_clear_error();
}

}  // namespace
}  // namespace loader::e2e
