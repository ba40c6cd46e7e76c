#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/connect_race.h"
#include "platform/system_message.h"

namespace loader::platform {

namespace {

SOCKET handle(NativeSocket native) { return static_cast<SOCKET>(native); }

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// Every address of `host` in the resolver's order, both families; 0 or a WinSock error code.
// No AI_ADDRCONFIG: it ignores loopback addresses, so a name of ::1 would not resolve on a
// host without another IPv6 address; an address the host cannot reach fails its attempt at
// once and the next one starts.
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
  const unsigned long dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    in_addr address{};
    address.s_addr = dotted;
    hints.ai_flags = AI_NUMERICHOST;
    const char* text = inet_ntoa(address);
    if (text != nullptr && getaddrinfo(text, service.c_str(), &hints, &list) == 0 &&
        list != nullptr) {
      found.reset(list);
      return 0;
    }
  }
  return resolverError(result == 0 ? WSAHOST_NOT_FOUND : result);
}

bool setBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// A socket of the connect race, closed unless handed on.
class RaceSocket {
 public:
  explicit RaceSocket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  ~RaceSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  RaceSocket(RaceSocket&& other) noexcept
      : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  RaceSocket& operator=(RaceSocket&& other) noexcept {
    std::swap(socket_, other.socket_);
    return *this;
  }
  RaceSocket(const RaceSocket&) = delete;
  RaceSocket& operator=(const RaceSocket&) = delete;
  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

using Attempt = RaceAttempt<RaceSocket>;

// Starts a non-blocking connect to `address`: the socket when it connected at once
// (`connected` set) or is connecting, else none with `error` set.
RaceSocket startAttempt(const addrinfo& address, bool& connected, int32_t& error) {
  RaceSocket socket(::socket(address.ai_family, SOCK_STREAM, IPPROTO_TCP));
  if (!socket.valid()) {
    error = WSAGetLastError();
    return socket;
  }
  // A process the loader starts must not inherit the connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0);
  if (!setBlocking(socket.get(), false)) {
    error = WSAGetLastError();
    return RaceSocket();
  }
  connected = ::connect(socket.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0;
  if (!connected && WSAGetLastError() != WSAEWOULDBLOCK) {
    error = WSAGetLastError();
    return RaceSocket();
  }
  return socket;
}

// Waits at most `waitMs` (-1: without a limit) for the attempts. The first one that
// connected, if any, goes to `winner`; the ones that failed are told to the race and closed.
// 0, or the error of a failed wait. select rather than WSAPoll: WSAPoll of older Windows
// versions never reports a refused connect. The race keeps far fewer attempts open than an
// fd_set holds.
int32_t collectAttempts(std::vector<Attempt>& attempts, ConnectRace& race, int64_t waitMs,
                        Attempt& winner) {
  static_assert(ConnectRace::attemptsAtOnce <= FD_SETSIZE);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const Attempt& attempt : attempts) {
    FD_SET(attempt.socket.get(), &writable);
    FD_SET(attempt.socket.get(), &failed);
  }
  timeval wait{};
  if (waitMs >= 0) {
    const int64_t bounded = waitMs > 0x7FFFFFFF ? 0x7FFFFFFF : waitMs;
    wait.tv_sec = static_cast<long>(bounded / 1000);
    wait.tv_usec = static_cast<long>((bounded % 1000) * 1000);
  }
  // WinSock refuses sets without any socket; the race never waits with none under way.
  if (attempts.empty()) return 0;
  if (select(0, nullptr, &writable, &failed, waitMs < 0 ? nullptr : &wait) == SOCKET_ERROR) {
    return WSAGetLastError();
  }
  std::vector<Attempt> open;
  for (Attempt& attempt : attempts) {
    const SOCKET socket = attempt.socket.get();
    const bool done = FD_ISSET(socket, &writable) || FD_ISSET(socket, &failed);
    if (!done || winner.socket.valid()) {
      open.push_back(std::move(attempt));
      continue;
    }
    if (!FD_ISSET(socket, &failed)) {
      winner = std::move(attempt);
      continue;
    }
    int connectError = 0;
    int length = sizeof connectError;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&connectError),
                   &length) != 0) {
      connectError = WSAGetLastError();
    }
    race.failed(attempt.index, connectError != 0 ? connectError : WSAECONNREFUSED);
  }
  attempts.swap(open);
  return 0;
}

}  // namespace

int connectErrorRank(int32_t error) {
  if (error == WSAECONNREFUSED || error == WSAECONNRESET) return 3;
  if (error == WSAEHOSTUNREACH || error == WSAETIMEDOUT || error == timedOutError()) return 2;
  return 1;
}

void startSocketLayer() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

void stopSocketLayer() { WSACleanup(); }

int32_t lastSocketError() { return WSAGetLastError(); }

TcpSocket TcpSocket::create() {
  const SOCKET created = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) return TcpSocket();
  // A process the loader starts must not inherit the connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
  return TcpSocket(static_cast<NativeSocket>(created));
}

void TcpSocket::close() {
  if (!valid()) return;
  // The caller may still want the error of the call that failed before the cleanup.
  const int keep = WSAGetLastError();
  ::shutdown(handle(native_), SD_BOTH);
  ::closesocket(handle(native_));
  WSASetLastError(keep);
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
  const ULONGLONG begun = GetTickCount64();
  const auto elapsedMs = [begun] { return static_cast<int64_t>(GetTickCount64() - begun); };
  Attempt winner{0, RaceSocket()};
  const int32_t raceResult =
      runConnectRace(race, addresses, elapsedMs, startAttempt, collectAttempts, winner);
  if (raceResult != 0) return raceResult;
  if (reached != nullptr) {
    const addrinfo& won = *addresses[winner.index];
    reached->assign(reinterpret_cast<const char*>(won.ai_addr), won.ai_addrlen);
  }
  // The winner goes back to blocking mode.
  TcpSocket connected(static_cast<NativeSocket>(winner.socket.release()));
  const SOCKET socket = handle(connected.native_);
  if (!setBlocking(socket, true)) return WSAGetLastError();

  // WinSock takes the limit as a DWORD of milliseconds; 0 waits without a limit.
  const DWORD idle = limits.idleMs > 0 ? static_cast<DWORD>(limits.idleMs) : 0;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&idle),
                 sizeof idle) != 0 ||
      setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&idle),
                 sizeof idle) != 0) {
    return WSAGetLastError();
  }
  *this = std::move(connected);
  return 0;
}

int32_t TcpSocket::sendAll(const uint8_t* bytes, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const size_t left = length - sent;
    const int chunk = left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left);
    const int result = ::send(handle(native_), reinterpret_cast<const char*>(bytes + sent), chunk, 0);
    if (result == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      return code == WSAETIMEDOUT ? timedOutError() : code;
    }
    sent += static_cast<size_t>(result);
  }
  return 0;
}

int32_t TcpSocket::receive(uint8_t* destination, uint32_t maximum, int32_t& error) {
  for (;;) {
    const int bounded = maximum > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(maximum);
    const int result = ::recv(handle(native_), reinterpret_cast<char*>(destination), bounded, 0);
    if (result != SOCKET_ERROR) return result;
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    error = code == WSAETIMEDOUT ? timedOutError() : code;
    return -1;
  }
}

bool TcpSocket::lastCallTimedOut() { return WSAGetLastError() == WSAETIMEDOUT; }

int32_t TcpSocket::limitWaits(int32_t ms) {
  // A DWORD of milliseconds; 0 waits without a limit.
  const DWORD limit = ms > 0 ? static_cast<DWORD>(ms) : 0;
  const SOCKET socket = handle(native_);
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit) != 0 ||
      setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

}  // namespace loader::platform
