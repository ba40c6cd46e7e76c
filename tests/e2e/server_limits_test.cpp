// update-server against clients that would hold it: more connections than it serves at
// once, heads and TLS handshakes that trickle in, and a TLS client asking to renegotiate.
#include <gtest/gtest.h>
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
  TempDirectory directory;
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
  TempDirectory directory;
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

  TempDirectory directory;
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
