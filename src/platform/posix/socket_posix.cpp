#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"
#include "platform/system_message.h"

namespace loader::platform {

namespace {

int fd(NativeSocket native) { return static_cast<int>(native); }

timeval toTimeval(int32_t ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return tv;
}

bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// The first IPv4 address of `host`, or the dotted form; 0 or a resolver error code.
int32_t resolve(const char* host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host, nullptr, &hints, &found);
  if (result == 0 && found != nullptr) {
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
  }
  if (found != nullptr) freeaddrinfo(found);
  // The resolver refuses some forms inet_addr still reads (a number with fewer dots).
  const in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    address.s_addr = dotted;
    return 0;
  }
  if (result == EAI_SYSTEM && errno != 0) return errno;
  return resolverError(result == 0 ? EAI_NONAME : result);
}

}  // namespace

void startSocketLayer() { signal(SIGPIPE, SIG_IGN); }

void stopSocketLayer() {}

int32_t lastSocketError() { return errno; }

TcpSocket TcpSocket::create() {
  const int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (created < 0) return TcpSocket();
  return TcpSocket(static_cast<NativeSocket>(created));
}

void TcpSocket::close() {
  if (!valid()) return;
  ::shutdown(fd(native_), SHUT_RDWR);
  ::close(fd(native_));
  native_ = invalidNativeSocket;
}

int32_t TcpSocket::connect(BytesView host, uint16_t port, const SocketTimeLimits& limits) {
  const Bytes hostText(untilNul(host));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (const int32_t failed = resolve(hostText.c_str(), target.sin_addr); failed != 0) {
    return failed;
  }

  // Connect without blocking so that the wait can be bounded, then go back to blocking mode.
  const int socketFd = fd(native_);
  const int flags = fcntl(socketFd, F_GETFL);
  if (flags < 0 || fcntl(socketFd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd waiting{socketFd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&waiting, 1, limits.connectMs > 0 ? limits.connectMs : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return timedOutError();
    int connectError = 0;
    socklen_t length = sizeof connectError;
    if (getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &connectError, &length) != 0) return errno;
    if (connectError != 0) return connectError;
  }
  if (fcntl(socketFd, F_SETFL, flags) < 0) return errno;

  const timeval idle = toTimeval(limits.idleMs);
  if (setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
      setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle) != 0) {
    return errno;
  }
  return 0;
}

int32_t TcpSocket::sendAll(const uint8_t* bytes, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t result = ::send(fd(native_), bytes + sent, length - sent, MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      return isWouldBlock(errno) ? timedOutError() : errno;
    }
    sent += static_cast<size_t>(result);
  }
  return 0;
}

int32_t TcpSocket::receive(uint8_t* destination, uint32_t maximum, int32_t& error) {
  for (;;) {
    const size_t bounded = maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum;
    const ssize_t result = ::recv(fd(native_), destination, bounded, 0);
    if (result >= 0) return static_cast<int32_t>(result);
    if (errno == EINTR) continue;
    error = isWouldBlock(errno) ? timedOutError() : errno;
    return -1;
  }
}

bool TcpSocket::lastCallTimedOut() { return isWouldBlock(errno); }

int32_t TcpSocket::limitWaits(int32_t ms) {
  const timeval limit = toTimeval(ms);
  if (setsockopt(fd(native_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(fd(native_), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace loader::platform
