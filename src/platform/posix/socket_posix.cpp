#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/connect_race.h"
#include "platform/posix/unique_fd.h"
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

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// Every address of `host` in the resolver's order, both families; 0 or a resolver error
// code. No AI_ADDRCONFIG: the C library ignores loopback addresses for it, so on a host
// whose only IPv6 address is ::1 a name of ::1 would not resolve; an address of a family
// the host cannot reach fails its attempt at once and the next one starts.
int32_t resolve(const char* host, uint16_t port, AddressList& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  const int result = getaddrinfo(host, service.c_str(), &hints, &list);
  found.reset(list);
  if (result == 0 && list != nullptr) return 0;
  found.reset();
  // The resolver refuses some forms inet_addr still reads (a number with fewer dots).
  const in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    hints.ai_flags = AI_NUMERICHOST;
    char text[INET_ADDRSTRLEN];
    in_addr address{};
    address.s_addr = dotted;
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr &&
        getaddrinfo(text, service.c_str(), &hints, &list) == 0 && list != nullptr) {
      found.reset(list);
      return 0;
    }
  }
  if (result == EAI_SYSTEM && errno != 0) return errno;
  return resolverError(result == 0 ? EAI_NONAME : result);
}

using Attempt = RaceAttempt<UniqueFd>;

// Starts a non-blocking connect to `address`: the socket when it connected at once
// (`connected` set) or is connecting, else none with `error` set.
UniqueFd startAttempt(const addrinfo& address, bool& connected, int32_t& error) {
  UniqueFd socket(::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             address.ai_protocol));
  if (!socket.valid()) {
    error = errno;
    return socket;
  }
  connected = ::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno != EINPROGRESS) {
    error = errno;
    return UniqueFd();
  }
  return socket;
}

// Waits at most `waitMs` (-1: without a limit) for the attempts. The first one that
// connected, if any, goes to `winner`; the ones that failed are told to the race and closed.
// 0, or the error of a failed wait.
int32_t collectAttempts(std::vector<Attempt>& attempts, ConnectRace& race, int64_t waitMs,
                        Attempt& winner) {
  std::vector<pollfd> waits;
  waits.reserve(attempts.size());
  for (const Attempt& attempt : attempts) waits.push_back({attempt.socket.get(), POLLOUT, 0});
  const int timeout = waitMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(waitMs, 1 << 30));
  if (poll(waits.data(), waits.size(), timeout) < 0) return errno == EINTR ? 0 : errno;
  std::vector<Attempt> open;
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (waits[i].revents == 0 || winner.socket.valid()) {
      open.push_back(std::move(attempts[i]));
      continue;
    }
    int connectError = 0;
    socklen_t length = sizeof connectError;
    if (getsockopt(attempts[i].socket.get(), SOL_SOCKET, SO_ERROR, &connectError, &length) != 0) {
      connectError = errno;
    }
    if (connectError == 0) {
      winner = std::move(attempts[i]);
    } else {
      race.failed(attempts[i].index, connectError);
    }
  }
  attempts.swap(open);
  return 0;
}

}  // namespace

int connectErrorRank(int32_t error) {
  if (error == ECONNREFUSED || error == ECONNRESET) return 3;
  if (error == EHOSTUNREACH || error == ETIMEDOUT || error == timedOutError()) return 2;
  return 1;
}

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

int32_t TcpSocket::connect(BytesView host, uint16_t port, const SocketTimeLimits& limits,
                           BytesView firstAddress, Bytes* reached) {
  const Bytes hostText(untilNul(host));
  AddressList found;
  if (const int32_t failed = resolve(hostText.c_str(), port, found); failed != 0) return failed;
  std::vector<BytesView> resolved;
  std::vector<const addrinfo*> entries;
  for (const addrinfo* address = found.get(); address != nullptr; address = address->ai_next) {
    resolved.emplace_back(reinterpret_cast<const char*>(address->ai_addr), address->ai_addrlen);
    entries.push_back(address);
  }
  std::vector<const addrinfo*> addresses;
  for (const size_t i : raceOrder(resolved, firstAddress)) addresses.push_back(entries[i]);

  // Every attempt connects without blocking so that the race and its time limit can be kept.
  ConnectRace race(addresses.size(), limits.connectMs, timedOutError(), connectErrorRank);
  const auto begun = std::chrono::steady_clock::now();
  const auto elapsedMs = [begun] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - begun)
        .count();
  };
  Attempt winner{0, UniqueFd()};
  const int32_t raceResult =
      runConnectRace(race, addresses, elapsedMs, startAttempt, collectAttempts, winner);
  if (raceResult != 0) return raceResult;
  if (reached != nullptr) {
    const addrinfo& won = *addresses[winner.index];
    reached->assign(reinterpret_cast<const char*>(won.ai_addr), won.ai_addrlen);
  }
  // The winner goes back to blocking mode.
  TcpSocket connected(static_cast<NativeSocket>(winner.socket.release()));
  const int socketFd = fd(connected.native_);
  const int flags = fcntl(socketFd, F_GETFL);
  if (flags < 0 || fcntl(socketFd, F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;

  const timeval idle = toTimeval(limits.idleMs);
  if (setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
      setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle) != 0) {
    return errno;
  }
  *this = std::move(connected);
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
