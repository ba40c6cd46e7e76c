#pragma once
// The socket calls of the transport: one blocking TCP connection per request, over IPv4 or
// IPv6, with time limits so that a silent peer cannot hold a thread for ever.
#include <cstdint>

#include "base/text.h"

namespace loader::platform {

// Process-wide start and end of the socket layer. On Windows WinSock 2.2; on Linux the
// start makes a write to a connection the peer has closed an error instead of SIGPIPE
// (the TLS library writes to the socket itself, so a per-call flag is not enough).
void startSocketLayer();
void stopSocketLayer();

// How long one connection may wait, in milliseconds; 0 or less waits without a limit.
struct SocketTimeLimits {
  int32_t connectMs = 30000;
  // Without a single byte moving in either direction on one send or receive.
  int32_t idleMs = 60000;
};

// The error code of the calling thread's last failed socket call. Error codes here follow
// platform/system_message.h.
int32_t lastSocketError();

// The native socket (a file descriptor, or a WinSock SOCKET) in a form both fit.
using NativeSocket = uintptr_t;
inline constexpr NativeSocket invalidNativeSocket = ~NativeSocket{0};

// One stream socket, closed by its destructor.
class TcpSocket {
 public:
  // socket(AF_INET, SOCK_STREAM, 0); check valid() for the result. It tells whether the
  // system gives sockets at all: connect() replaces it by the one that reached the host.
  static TcpSocket create();

  TcpSocket() = default;
  ~TcpSocket() { close(); }
  TcpSocket(TcpSocket&& other) noexcept : native_(other.native_) {
    other.native_ = invalidNativeSocket;
  }
  TcpSocket& operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.native_;
      other.native_ = invalidNativeSocket;
    }
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool valid() const { return native_ != invalidNativeSocket; }
  NativeSocket native() const { return native_; }

  // Resolves `host` (a name, or an IPv4 or IPv6 address without brackets) to all its
  // addresses of both families and connects to `port` (host order) by the race of
  // platform/connect_race.h: each address once, `firstAddress` (the system's socket address
  // as bytes, as `reached` gives it; empty for none) first when the name still has it; the
  // first address that answers wins, within `limits.connectMs` for the whole race. Afterwards
  // every send and receive on the socket waits at most `limits.idleMs`. Returns 0 with the
  // address that won in `reached` (may be null), or the error code: a resolver failure, the
  // most telling connect error when every address failed (ConnectRace::lostError), or
  // timedOutError().
  int32_t connect(BytesView host, uint16_t port, const SocketTimeLimits& limits,
                  BytesView firstAddress = {}, Bytes* reached = nullptr);

  // Sends every byte; returns 0 or the error code (timedOutError() when the peer stopped
  // taking data for the idle limit).
  int32_t sendAll(const uint8_t* bytes, size_t length);

  // One receive of at most `maximum` bytes. Returns the count (> 0), 0 when the peer closed,
  // or -1 with `error` set (timedOutError() when nothing arrived within the idle limit).
  int32_t receive(uint8_t* destination, uint32_t maximum, int32_t& error);

  // From now on each single send and receive waits at most `ms` (0 or less: without a
  // limit), until changed again; the transport narrows it while a deadline runs. Returns 0
  // or the error code.
  int32_t limitWaits(int32_t ms);

  // Whether the last receive or send that failed on this thread ran out of time; for the
  // TLS layer, which calls the system itself.
  static bool lastCallTimedOut();

  // shutdown() both directions, then close. The destructor does the same.
  void close();

 private:
  explicit TcpSocket(NativeSocket native) : native_(native) {}
  NativeSocket native_ = invalidNativeSocket;
};

}  // namespace loader::platform
