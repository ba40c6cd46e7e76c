// Connection races over a name of several addresses on real sockets, in a mount and network
// namespace of the test's own (CMake starts it under `unshare --mount --net`): its own
// /etc/hosts, bound over the machine's in that namespace only, and a loopback of its own, so
// an address without a route fails at once and nothing ever leaves the namespace.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/http_connection.h"
#include "platform/system_message.h"

namespace loader {
namespace {

bool inPrivateNamespaces() {
  const std::string parent = "/proc/" + std::to_string(getppid()) + "/ns/";
  for (const char* kind : {"mnt", "net"}) {
    if (std::filesystem::read_symlink(std::string("/proc/self/ns/") + kind) ==
        std::filesystem::read_symlink(parent + kind)) {
      return false;
    }
  }
  return true;
}

class PrivateNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The hosts file is bound over the machine's: never outside a namespace of our own.
    ASSERT_TRUE(inPrivateNamespaces()) << "run under `unshare --mount --net`";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    const std::string hosts = std::filesystem::temp_directory_path() /
                              ("private-hosts-" + std::to_string(getpid()));
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                            "2001:db8::1 mixed.test\n"
                            "127.0.0.1 mixed.test\n";
    ASSERT_EQ(std::system(("mount --bind " + hosts + " /etc/hosts").c_str()), 0);
  }
  void SetUp() override { HttpConnection::setTimeLimits({3000, 3000}); }
  void TearDown() override { HttpConnection::setTimeLimits({}); }
};

// A port on 127.0.0.1 that refuses: nothing listens there.
uint16_t refusingPort() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return 0;
  }
  close(listener);
  return ntohs(address.sin_port);
}

// The socket address of a numeric host and port as the resolver gives it, as bytes.
Bytes socketAddress(const char* host, uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return Bytes();
  Bytes bytes(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen);
  freeaddrinfo(found);
  return bytes;
}

// A name whose IPv6 address has no route (it fails at once) and whose IPv4 address refuses
// (the refusal comes back while connecting): the user learns of the refusal, whichever address
// is tried first.
TEST_F(PrivateNetwork, ALostRaceReportsTheRefusalNotTheMissingRoute) {
  const uint16_t port = refusingPort();
  ASSERT_NE(port, 0);
  struct Case {
    const char* label;
    Bytes firstAddress;
  };
  const Case cases[] = {
      {"in the resolver's order", Bytes()},
      {"the address without a route first", socketAddress("2001:db8::1", port)},
      {"the refusing address first", socketAddress("127.0.0.1", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection connection;
    EXPECT_FALSE(connection.connectTo(HostAddress{HostKind::name, u"mixed.test", u""}, port,
                                      c.firstAddress));
    EXPECT_EQ(connection.systemError, ECONNREFUSED)
        << toUtf8(platform::systemMessage(connection.systemError));
    EXPECT_TRUE(connection.reachedAddress().empty());
  }
}

}  // namespace
}  // namespace loader
