// The WinSock transport against a listener of the test's own on 127.0.0.1.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <memory>

#include "platform/socket.h"
#include "platform/system_message.h"

namespace loader::platform {
namespace {

// The listener's side of one accepted connection.
class Accepted {
 public:
  explicit Accepted(SOCKET socket) : socket_(socket) {}
  ~Accepted() { reset(); }
  Accepted(const Accepted&) = delete;
  Accepted& operator=(const Accepted&) = delete;
  SOCKET get() const { return socket_; }
  void reset() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_;
};

// A listening socket on an unused loopback port.
class Listener {
 public:
  Listener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(socket_, 4) == 0 &&
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { closeListener(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  SOCKET accept() const { return ::accept(socket_, nullptr, nullptr); }
  void closeListener() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

class Win32TcpSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSocketLayer(); }
  static void TearDownTestSuite() { stopSocketLayer(); }
};

TEST_F(Win32TcpSocket, ExchangesBytesBothWaysAndSeesThePeerClose) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  TcpSocket client = TcpSocket::create();
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(client.connect("127.0.0.1", listener.port(), SocketTimeLimits{2000, 2000}), 0);
  Accepted server(listener.accept());
  ASSERT_NE(server.get(), INVALID_SOCKET);

  const uint8_t request[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(client.sendAll(request, sizeof request - 1), 0);
  char got[64] = {};
  int total = 0;
  while (total < static_cast<int>(sizeof request - 1)) {
    const int part = recv(server.get(), got + total, sizeof got - total, 0);
    ASSERT_GT(part, 0);
    total += part;
  }
  EXPECT_EQ(std::string(got, total), std::string(reinterpret_cast<const char*>(request)));

  ASSERT_EQ(send(server.get(), "ok", 2, 0), 2);
  server.reset();
  uint8_t answer[16];
  int32_t error = 0;
  std::string received;
  for (int32_t part; (part = client.receive(answer, sizeof answer, error)) != 0;) {
    ASSERT_GT(part, 0) << "error " << error;
    received.append(reinterpret_cast<char*>(answer), part);
  }
  EXPECT_EQ(received, "ok");
}

TEST_F(Win32TcpSocket, ASilentPeerEndsAReceiveAfterTheIdleLimit) {
  Listener listener;
  TcpSocket client = TcpSocket::create();
  ASSERT_EQ(client.connect("localhost", listener.port(), SocketTimeLimits{2000, 300}), 0);
  Accepted server(listener.accept());
  uint8_t answer[16];
  int32_t error = 0;
  EXPECT_EQ(client.receive(answer, sizeof answer, error), -1);
  EXPECT_EQ(error, timedOutError());
  EXPECT_TRUE(TcpSocket::lastCallTimedOut());
}

TEST_F(Win32TcpSocket, ARefusedConnectionGivesTheSystemsCodeAndKeepsItThroughClose) {
  uint16_t port;
  {
    Listener gone;
    port = gone.port();
  }
  TcpSocket client = TcpSocket::create();
  const int32_t error = client.connect("127.0.0.1", port, SocketTimeLimits{2000, 2000});
  EXPECT_EQ(error, WSAECONNREFUSED);
  EXPECT_FALSE(systemMessage(error).empty());
  WSASetLastError(WSAECONNREFUSED);
  client.close();
  EXPECT_FALSE(client.valid());
  EXPECT_EQ(lastSocketError(), WSAECONNREFUSED);
}

}  // namespace
}  // namespace loader::platform
