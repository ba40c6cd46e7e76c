#pragma once
// One request's connection: a TCP socket, optionally TLS 1.2 over it, the bytes sent and the
// reply received. Built, used and destroyed within one request; only the legs of a proxy's
// sign-on send more than one request on it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/text.h"
#include "http/reply_reader.h"
#include "http/server_address.h"
#include "platform/socket.h"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

namespace loader {

struct TlsDeleter {
  void operator()(ssl_st* tls) const;
};
struct TlsContextDeleter {
  void operator()(ssl_ctx_st* context) const;
};

class HttpConnection final : public ConnectionRecord, public ByteSource {
 public:
  // Creates the socket at once; socketCreated() tells whether that worked.
  HttpConnection();
  // Closes in order: TLS shutdown alert, TLS objects, then the socket.
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool socketCreated() const { return socket_.valid(); }

  // Connects to `host` at `port` (8080 when it is 0), trying `firstAddress` (an earlier
  // connection's reachedAddress(); empty for none) first. False records systemError.
  bool connectTo(const HostAddress& host, uint16_t port, BytesView firstAddress = {});

  // The address (the system's socket address as bytes) that connectTo reached; empty before.
  const Bytes& reachedAddress() const { return reachedAddress_; }

  // Asks an HTTP proxy, over the connected socket, for a tunnel with `connectRequest` (a
  // complete CONNECT request). True on a 2xx answer, after which the connection is as if
  // freshly connected to the far end. Otherwise the answer's status and reason phrase, or
  // systemError, stay recorded, the head stays in `reply`, and a refusal with a length is
  // read to its end (wholeReplyRead) so that the request may be sent again on the connection.
  // May be called again after a refusal.
  bool openTunnel(TextView connectRequest);

  // Prepares TLS 1.2 with verification of the server's certificate against the trusted
  // roots and `host`: a name against the certificate's DNS names, an IP address against its
  // IP addresses (HostAddress::forCertificate: an absolute name without its final dot). The
  // handshake itself runs in sendRequest. False records the TLS error lines in reasonText.
  bool startTls(const HostAddress& host);

  // Sends the request, one byte per UTF-16 unit (after the handshake on a TLS connection).
  bool sendRequest(TextView request);

  // One receive: > 0 bytes placed, 0 or less when reading must end.
  int32_t receiveSome(uint8_t* destination, uint32_t maximum) override;

  bool usesTls() const { return tls_ != nullptr; }

  // A peer that sends a byte now and then never lets a single wait run out. From the first
  // byte of the reply on, at least this many bytes must arrive over every span of the idle
  // limit, or the reading ends as timed out: no real connection is that slow, and a
  // trickling peer is ended within two spans.
  static constexpr uint64_t minimumBytesPerIdleSpan = 1024;

  // A proxy's answer to CONNECT, the TLS handshake and the reply's head must each be
  // complete within this many milliseconds, however steadily they trickle in: they are a few
  // hundred bytes to a few kilobytes, and a peer that drips them holds the loader and its
  // user. A body held whole gets it as a grace beside its own rate (heldBodyDeadlineMs); a
  // download's body has no deadline and runs as long as it needs.
  static constexpr int32_t defaultDeadlineMs = 60000;

  // How long connecting and each wait for data may take, and the deadline of each of the
  // steps above (0 or less: none), for every connection made after the call. Tests shorten
  // them; the loader keeps the defaults.
  static void setTimeLimits(const platform::SocketTimeLimits& limits,
                            int32_t deadlineMs = defaultDeadlineMs);
  static platform::SocketTimeLimits timeLimits();

 private:
  // Reads the body of a refused CONNECT into `reply` up to `expected` bytes in all.
  bool receiveRefusalBody(uint32_t received, uint32_t expected);
  // Records a failed TLS call: a time-out as such, anything else as the TLS error lines.
  void recordTlsFailure(int result);

  platform::TcpSocket socket_;
  Bytes reachedAddress_;
  std::unique_ptr<ssl_st, TlsDeleter> tls_;
  // This connection's reference to the process's client context.
  std::unique_ptr<ssl_ctx_st, TlsContextDeleter> tlsContext_;
  bool handshakeDone_ = false;
  // Bytes received in the span of the idle limit that started at spanStart_ (the first
  // byte received, then the end of each span that kept pace).
  std::chrono::steady_clock::time_point spanStart_{};
  uint64_t spanBytes_ = 0;
  bool spanStarted_ = false;
  // False when the span just closed had too few bytes (see minimumBytesPerIdleSpan).
  bool keptPace(int32_t received);
  // One receive on the socket or the TLS session.
  int32_t receiveOnce(uint8_t* destination, uint32_t maximum);

  void headEnded() override;
  void heldBodyBegins(uint32_t length) override;

  // The deadline of the step under way (see defaultDeadlineMs, or `limitMs`), if any.
  void startDeadline(int64_t limitMs);
  void startDeadline() { startDeadline(deadlineLimitMs()); }
  static int32_t deadlineLimitMs();
  void endDeadline();
  // Before each wait while a deadline runs: narrows the wait to the time left. False when
  // none is left (deadlinePassed_ then tells) or the limit cannot be set.
  bool waitWithinDeadline();
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool deadlinePassed_ = false;
  // The socket's waits are narrowed below the idle limit.
  bool narrowed_ = false;
  // Calls waitWithinDeadline() before each read and write the TLS library makes on the
  // socket during the handshake and the reply's head.
  static long tlsSocketCallback(bio_st* socketBio, int operation, const char* data,
                                size_t length, int argument, long longArgument, int result,
                                size_t* processed);
};

// The calling thread's queued TLS errors, oldest first, one line each ending in a line
// feed; the queue is empty afterwards.
Bytes tlsErrorText();

}  // namespace loader
