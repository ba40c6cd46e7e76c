#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "platform/system_message.h"

namespace loader::platform {

namespace {

SOCKET handle(NativeSocket native) { return static_cast<SOCKET>(native); }

// The first IPv4 address of `host`, or the dotted form; 0 or a WinSock error code.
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
  const unsigned long dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    address.s_addr = dotted;
    return 0;
  }
  return resolverError(result == 0 ? WSAHOST_NOT_FOUND : result);
}

bool setBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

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

int32_t TcpSocket::connect(BytesView host, uint16_t port, const SocketTimeLimits& limits) {
  const Bytes hostText(untilNul(host));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (const int32_t failed = resolve(hostText.c_str(), target.sin_addr); failed != 0) {
    return failed;
  }

  // Connect without blocking so that the wait can be bounded, then go back to blocking mode.
  const SOCKET socket = handle(native_);
  if (!setBlocking(socket, false)) return WSAGetLastError();
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return WSAGetLastError();
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{};
    wait.tv_sec = limits.connectMs / 1000;
    wait.tv_usec = (limits.connectMs % 1000) * 1000;
    // The first argument is ignored by WinSock.
    const int ready = select(0, nullptr, &writable, &failed,
                             limits.connectMs > 0 ? &wait : nullptr);
    if (ready == SOCKET_ERROR) return WSAGetLastError();
    if (ready == 0) return timedOutError();
    if (FD_ISSET(socket, &failed)) {
      int connectError = 0;
      int length = sizeof connectError;
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&connectError),
                     &length) != 0) {
        return WSAGetLastError();
      }
      return connectError != 0 ? connectError : WSAECONNREFUSED;
    }
  }
  if (!setBlocking(socket, true)) return WSAGetLastError();

  // WinSock takes the limit as a DWORD of milliseconds; 0 waits without a limit.
  const DWORD idle = limits.idleMs > 0 ? static_cast<DWORD>(limits.idleMs) : 0;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&idle),
                 sizeof idle) != 0 ||
      setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&idle),
                 sizeof idle) != 0) {
    return WSAGetLastError();
  }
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
