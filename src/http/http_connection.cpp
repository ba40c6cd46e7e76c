#include "http/http_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/system_message.h"
#include "platform/server_trust.h"

namespace loader {

namespace {

// The socket layer and the TLS library live from before the entry point until process exit.
struct TransportLifetime {
  TransportLifetime() {
    platform::startSocketLayer();
    // No configuration file: the one the library would read is named by the environment or
    // lies in a folder of the build machine, and either can name a module that is then loaded
    // into the loader. Being the first call, this also keeps every later implicit
    // initialisation from reading one.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
  }
  ~TransportLifetime() { platform::stopSocketLayer(); }
};
const TransportLifetime transportLifetime;

std::atomic<int32_t> connectLimitMs{platform::SocketTimeLimits{}.connectMs};
std::atomic<int32_t> idleLimitMs{platform::SocketTimeLimits{}.idleMs};
std::atomic<int32_t> stepDeadlineMs{HttpConnection::defaultDeadlineMs};

// A CONNECT answer is a status line and a few headers; anything longer is not a proxy.
constexpr size_t maximumTunnelHead = 16 * 1024;
// A refused CONNECT comes with the proxy's error page, a few kilobytes; one announcing more
// is not read, and the connection is not asked again.
constexpr uint32_t maximumRefusalBody = 64 * 1024;

// One client context for the process. Loading the trusted roots into a context parses the
// whole system bundle on Linux, which costs far more than a handshake (see
// docs/benchmarks.md), and every download thread would pay it. Connections hold a reference
// each, so a context that is replaced stays alive until its last connection ends. It is
// rebuilt only when the trusted-root locations named by the environment change, which tests
// do; Windows trust does not depend on them.
class ClientContextCache {
 public:
  // A new reference to the context, or null with the TLS errors queued.
  ssl_ctx_st* acquire() {
    const std::string file = environment(X509_get_default_cert_file_env());
    const std::string directory = environment(X509_get_default_cert_dir_env());
    std::lock_guard guard(lock_);
    if (!context_ || file != file_ || directory != directory_) {
      std::unique_ptr<SSL_CTX, TlsContextDeleter> fresh(SSL_CTX_new(TLS_client_method()));
      // TLS 1.2 only, with the library's default cipher list; no fallback to older versions.
      if (!fresh || !SSL_CTX_set_min_proto_version(fresh.get(), TLS1_2_VERSION) ||
          !SSL_CTX_set_max_proto_version(fresh.get(), TLS1_2_VERSION) ||
          !platform::prepareServerTrust(fresh.get())) {
        return nullptr;
      }
      context_ = std::move(fresh);
      file_ = file;
      directory_ = directory;
    }
    SSL_CTX_up_ref(context_.get());
    return context_.get();
  }

 private:
  static std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }

  std::mutex lock_;
  std::unique_ptr<SSL_CTX, TlsContextDeleter> context_;
  std::string file_;
  std::string directory_;
};

ClientContextCache& clientContexts() {
  static ClientContextCache cache;
  return cache;
}

}  // namespace

void TlsDeleter::operator()(ssl_st* tls) const { SSL_free(tls); }
void TlsContextDeleter::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

Bytes tlsErrorText() {
  Bytes text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += line;
    text += '\n';
  }
  return text;
}

void HttpConnection::setTimeLimits(const platform::SocketTimeLimits& limits,
                                   int32_t deadlineMs) {
  connectLimitMs.store(limits.connectMs);
  idleLimitMs.store(limits.idleMs);
  stepDeadlineMs.store(deadlineMs);
}

platform::SocketTimeLimits HttpConnection::timeLimits() {
  return platform::SocketTimeLimits{connectLimitMs.load(), idleLimitMs.load()};
}

HttpConnection::HttpConnection() : socket_(platform::TcpSocket::create()) {}

HttpConnection::~HttpConnection() {
  if (tls_) {
    // Sends our closing alert only; the peer's is not awaited.
    SSL_shutdown(tls_.get());
    tls_.reset();
    tlsContext_.reset();
    // A shutdown of a connection that never finished its handshake queues an error; it
    // must not show up in a later connection's error text on this thread.
    ERR_clear_error();
  }
  socket_.close();
}

bool HttpConnection::connectTo(const HostAddress& host, uint16_t port, BytesView firstAddress) {
  Bytes name;
  // A name the wire cannot carry reaches no host.
  if (!toSingleBytes(host.forResolver(), name) || name.empty()) return false;
  const int32_t failed = socket_.connect(name, port != 0 ? port : defaultServerPort, timeLimits(),
                                         firstAddress, &reachedAddress_);
  if (failed != 0) {
    systemError = failed;
    return false;
  }
  return true;
}

int32_t HttpConnection::deadlineLimitMs() { return stepDeadlineMs.load(); }

void HttpConnection::startDeadline(int64_t limitMs) {
  deadlinePassed_ = false;
  if (limitMs <= 0) {
    deadline_.reset();
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
}

// The next wait widens the socket's limit to the idle limit again.
void HttpConnection::endDeadline() { deadline_.reset(); }

void HttpConnection::headEnded() { endDeadline(); }

void HttpConnection::heldBodyBegins(uint32_t length) {
  const int32_t graceMs = deadlineLimitMs();
  if (graceMs > 0) startDeadline(heldBodyDeadlineMs(length, graceMs));
}

bool HttpConnection::waitWithinDeadline() {
  int64_t waitMs = idleLimitMs.load();
  if (deadline_) {
    const int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               *deadline_ - std::chrono::steady_clock::now())
                               .count();
    if (leftMs <= 0) {
      deadlinePassed_ = true;
      systemError = platform::timedOutError();
      return false;
    }
    if (waitMs <= 0 || leftMs < waitMs) waitMs = leftMs;
  } else if (!narrowed_) {
    return true;
  }
  if (const int32_t failed = socket_.limitWaits(static_cast<int32_t>(waitMs)); failed != 0) {
    systemError = failed;
    return false;
  }
  narrowed_ = deadline_.has_value();
  return true;
}

long HttpConnection::tlsSocketCallback(bio_st* socketBio, int operation, const char*, size_t,
                                       int, long, int result, size_t*) {
  auto* connection = reinterpret_cast<HttpConnection*>(BIO_get_callback_arg(socketBio));
  // Before the library reads or writes; a result of -1 keeps it from doing so.
  if ((operation == BIO_CB_READ || operation == BIO_CB_WRITE) && connection != nullptr &&
      !connection->waitWithinDeadline()) {
    return -1;
  }
  return result;
}

bool HttpConnection::openTunnel(TextView connectRequest) {
  wholeReplyRead = false;
  statusCode = 0;
  reasonText.clear();
  contentType.clear();
  Bytes bytes;
  if (!socket_.valid() || !toSingleBytes(connectRequest, bytes)) return false;
  startDeadline();
  if (!waitWithinDeadline()) return false;
  if (const int32_t failed =
          socket_.sendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      failed != 0) {
    systemError = failed;
    return false;
  }

  // Byte by byte, so that nothing of what the far end sends through the tunnel is taken
  // with the proxy's answer.
  Bytes head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= maximumTunnelHead) return false;
    if (!waitWithinDeadline()) return false;
    uint8_t byte = 0;
    int32_t error = 0;
    const int32_t received = socket_.receive(&byte, 1, error);
    if (received < 0 && error == platform::timedOutError()) systemError = error;
    if (received <= 0) return false;
    head.push_back(static_cast<char>(byte));
  }

  reply.bytes.assign(head.begin(), head.end());
  reply.position = 0;
  uint32_t expected = static_cast<uint32_t>(head.size());
  const uint32_t headEnd = expected - 4;
  // Only the status matters: a 2xx answer to CONNECT has neither body nor Content-Length,
  // which the reply reader would hold against an ordinary reply. A head without a status
  // code leaves statusCode 0.
  bool lengthGiven = false;
  parseHead(*this, headEnd, expected, &lengthGiven);
  if (statusCode < 200 || statusCode > 299) {
    // Read to its end, a refusal leaves the connection ready for the proxy's sign-on.
    if (statusCode != 0 && lengthGiven && expected - head.size() <= maximumRefusalBody) {
      wholeReplyRead = receiveRefusalBody(static_cast<uint32_t>(head.size()), expected);
    }
    return false;
  }
  endDeadline();

  reply = ReplyBuffer();
  statusCode = 0;
  reasonText.clear();
  contentType.clear();
  return true;
}

bool HttpConnection::receiveRefusalBody(uint32_t received, uint32_t expected) {
  reply.bytes.resize(expected);
  while (received < expected) {
    if (!waitWithinDeadline()) return false;
    int32_t error = 0;
    const int32_t got = socket_.receive(reply.bytes.data() + received, expected - received, error);
    if (got < 0 && error == platform::timedOutError()) systemError = error;
    if (got <= 0) return false;
    received += static_cast<uint32_t>(got);
  }
  return true;
}

bool HttpConnection::startTls(const HostAddress& hostAddress) {
  ERR_clear_error();
  Bytes host;
  // Without a name to check the certificate against, the check would be skipped.
  if (!toSingleBytes(hostAddress.forCertificate(), host) || host.empty()) return false;

  tlsContext_.reset(clientContexts().acquire());
  if (!tlsContext_) {
    reasonText = tlsErrorText();
    return false;
  }

  tls_.reset(SSL_new(tlsContext_.get()));
  if (!tls_) {
    reasonText = tlsErrorText();
    tlsContext_.reset();
    return false;
  }
  // A certificate names an address in its IP entries, a host in its DNS entries; the
  // server name indication carries host names only.
  bool named;
  if (hostAddress.isIpAddress()) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_.get()), host.c_str()) == 1;
  } else {
    named = SSL_set1_host(tls_.get(), host.c_str()) == 1 &&
            SSL_set_tlsext_host_name(tls_.get(), host.c_str()) == 1;
  }
  if (!named) {
    reasonText = tlsErrorText();
    return false;
  }
  return true;
}

void HttpConnection::recordTlsFailure(int result) {
  // The deadline ran out, or the wait could not be narrowed to it: already recorded.
  if (systemError != 0) {
    ERR_clear_error();
    return;
  }
  const int reason = SSL_get_error(tls_.get(), result);
  // On a blocking socket a "try again" only comes from the idle limit running out.
  const bool timedOut = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ||
                        (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
                         platform::TcpSocket::lastCallTimedOut());
  if (timedOut) {
    ERR_clear_error();
    systemError = platform::timedOutError();
    return;
  }
  // When the system refused the server's certificate, its own words lead the lines.
  const Text refusal = platform::serverTrustRefusal(tls_.get());
  reasonText = refusal.empty() ? tlsErrorText() : toUtf8(refusal) + "\n" + tlsErrorText();
}

bool HttpConnection::sendRequest(TextView request) {
  if (!socket_.valid()) return false;
  Bytes bytes;
  if (!toSingleBytes(request, bytes)) return false;

  if (tls_) {
    if (!handshakeDone_) {
      ERR_clear_error();
      if (SSL_set_fd(tls_.get(), static_cast<int>(socket_.native())) != 1) {
        reasonText = tlsErrorText();
        return false;
      }
      // The library waits on the socket itself; the callback bounds each of its waits.
      BIO* const socketBio = SSL_get_rbio(tls_.get());
      BIO_set_callback_arg(socketBio, reinterpret_cast<char*>(this));
      BIO_set_callback_ex(socketBio, tlsSocketCallback);
      startDeadline();
      const int connected = SSL_connect(tls_.get());
      if (connected < 1) {
        recordTlsFailure(connected);
        return false;
      }
      endDeadline();
      handshakeDone_ = true;
    }
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
    const int written = SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (written <= 0) {
      recordTlsFailure(written);
      return false;
    }
    startDeadline();
    return true;
  }

  if (!waitWithinDeadline()) return false;
  if (const int32_t failed =
          socket_.sendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      failed != 0) {
    systemError = failed;
    return false;
  }
  // From here on the reply's head is awaited.
  startDeadline();
  return true;
}

bool HttpConnection::keptPace(int32_t received) {
  const int32_t idleMs = idleLimitMs.load();
  if (idleMs <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!spanStarted_) {
    spanStarted_ = true;
    spanStart_ = now;
  }
  spanBytes_ += static_cast<uint64_t>(received);
  if (now - spanStart_ < std::chrono::milliseconds(idleMs)) return true;
  if (spanBytes_ < minimumBytesPerIdleSpan) return false;
  spanStart_ = now;
  spanBytes_ = 0;
  return true;
}

int32_t HttpConnection::receiveSome(uint8_t* destination, uint32_t maximum) {
  if (!socket_.valid() || maximum == 0) return 0;
  const int32_t received = receiveOnce(destination, maximum);
  if (received > 0 && !keptPace(received)) {
    systemError = platform::timedOutError();
    return 0;
  }
  return received;
}

int32_t HttpConnection::receiveOnce(uint8_t* destination, uint32_t maximum) {
  if (tls_) {
    if (!handshakeDone_) return 0;
    const int bounded =
        maximum > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(maximum);
    const int received = SSL_read(tls_.get(), destination, bounded);
    if (received <= 0) {
      const int reason = SSL_get_error(tls_.get(), received);
      if (systemError == 0 &&
          (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ||
           (reason == SSL_ERROR_SYSCALL && platform::TcpSocket::lastCallTimedOut()))) {
        systemError = platform::timedOutError();
      }
      // A cut-short reply is judged by the reader; its TLS errors say nothing more.
      ERR_clear_error();
    }
    return received;
  }
  if (!waitWithinDeadline()) return -1;
  int32_t error = 0;
  const int32_t received = socket_.receive(destination, maximum, error);
  if (received < 0 && error == platform::timedOutError()) systemError = error;
  return received;
}

}  // namespace loader
