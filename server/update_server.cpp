#include "update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "http_request.h"
#include "openssl_errors.h"
#include "reply_body.h"
#include "request_route.h"

namespace loader::server {

namespace {

// A request head is a line and a few headers; a client that sends more is not the loader.
constexpr size_t maximumHeadLength = 16 * 1024;

// A connection needs as little stack as a download of the loader (a TLS handshake, one
// 4 KiB block). With the default 8 MiB the C library cannot keep ended threads' stacks for
// reuse, and mapping and unmapping one per connection cost more than serving it.
constexpr size_t connectionThreadStack = platform::downloadThreadStack;

// Connections beyond the served ones wait here, already accepted by the system: a morning's
// crowd of loaders queues instead of being refused (the system caps it at somaxconn).
constexpr int listenQueueLength = 4096;

// How long a connection lingers after its answer to read what the client still sends.
constexpr int32_t drainLimitMs = 1000;

struct TlsDeleter {
  void operator()(SSL* tls) const { SSL_free(tls); }
};

using Clock = std::chrono::steady_clock;

// One client connection's byte stream, plain or TLS, on a non-blocking socket: every wait
// goes through poll, so that it ends at the idle limit or at the connection's deadline,
// whichever comes first. A time-out reads like a failure.
class Channel {
 public:
  Channel(int fd, int32_t idleLimitMs) : fd_(fd), idleLimit_(std::chrono::milliseconds(idleLimitMs)) {}

  void useTls(SSL* tls) { tls_ = tls; }
  // Bounds every following wait; none lifts the bound again.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  bool timedOut() const { return timedOut_; }

  // Completes the server side of the TLS handshake.
  bool accept() {
    for (;;) {
      const int result = SSL_accept(tls_);
      if (result == 1) return true;
      if (!waitForTls(result)) return false;
    }
  }

  // > 0 bytes read, 0 at the end, < 0 on failure or time-out.
  ssize_t read(char* destination, size_t maximum) {
    if (tls_ != nullptr) {
      const int bounded = maximum > 1u << 30 ? 1 << 30 : static_cast<int>(maximum);
      for (;;) {
        const int result = SSL_read(tls_, destination, bounded);
        if (result > 0) return result;
        if (SSL_get_error(tls_, result) == SSL_ERROR_ZERO_RETURN) return 0;
        if (!waitForTls(result)) return -1;
      }
    }
    for (;;) {
      const ssize_t result = recv(fd_, destination, maximum, 0);
      if (result >= 0) return result;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN)) return -1;
    }
  }

  bool writeAll(std::string_view bytes, bool more) {
    while (!bytes.empty()) {
      if (tls_ != nullptr) {
        // A retried SSL_write must repeat the same arguments, which this loop does.
        const int chunk = bytes.size() > 1u << 30 ? 1 << 30 : static_cast<int>(bytes.size());
        const int written = SSL_write(tls_, bytes.data(), chunk);
        if (written > 0) {
          bytes.remove_prefix(static_cast<size_t>(written));
        } else if (!waitForTls(written)) {
          return false;
        }
        continue;
      }
      const ssize_t sent =
          send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLOUT)) return false;
    }
    return true;
  }

  // `size` bytes of the file from `start` on, straight from the page cache when the channel
  // is plain.
  bool sendFile(int fileFd, uint64_t start, uint64_t size) {
    const uint64_t end = start + size;
    if (tls_ == nullptr) {
      auto offset = static_cast<off_t>(start);
      while (static_cast<uint64_t>(offset) < end) {
        const size_t chunk =
            static_cast<size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(offset), 1u << 30));
        const ssize_t sent = sendfile(fd_, fileFd, &offset, chunk);
        if (sent > 0) continue;
        if (sent == 0) return false;  // the file shrank
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLOUT)) return false;
      }
      return true;
    }
    std::vector<char> buffer(256 * 1024);
    uint64_t done = start;
    while (done < end) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - done, buffer.size()));
      const ssize_t got = pread(fileFd, buffer.data(), chunk, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!writeAll(std::string_view(buffer.data(), static_cast<size_t>(got)), true)) return false;
      done += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  // After a TLS call that did not complete: waits for what the library needs next.
  bool waitForTls(int result) {
    switch (SSL_get_error(tls_, result)) {
      case SSL_ERROR_WANT_READ:
        return waitFor(POLLIN);
      case SSL_ERROR_WANT_WRITE:
        return waitFor(POLLOUT);
      default:
        return false;
    }
  }

  bool waitFor(short events) {
    for (;;) {
      Clock::time_point until = Clock::now() + idleLimit_;
      if (deadline_ && *deadline_ < until) until = *deadline_;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        timedOut_ = true;
        return false;
      }
      pollfd waiting{fd_, events, 0};
      const int ready = poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timedOut_ = true;
        return false;
      }
      // Errors and hang-ups show in the call that follows.
      return ready > 0;
    }
  }

  int fd_;
  SSL* tls_ = nullptr;
  Clock::duration idleLimit_;
  std::optional<Clock::time_point> deadline_;
  bool timedOut_ = false;
};

std::string statusLine(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 206:
      return "206 Partial Content";
    case 416:
      return "416 Range Not Satisfiable";
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 408:
      return "408 Request Timeout";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return std::to_string(status) + " Error";
  }
}

std::string replyHead(int status, std::string_view contentType, uint64_t contentLength,
                      bool allowGetOnly = false, std::string_view moreLines = {}) {
  std::string head = "HTTP/1.1 " + statusLine(status) + "\r\n";
  head += "Content-Type: ";
  head += contentType;
  head += "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n";
  if (allowGetOnly) head += "Allow: GET\r\n";
  head += moreLines;
  head += "Connection: close\r\n\r\n";
  return head;
}

// A failure the client sees as an HTTP status, with its reason as a line of plain text.
bool sendProblem(Channel& channel, int status) {
  const std::string body = statusLine(status) + "\n";
  return channel.writeAll(
      replyHead(status, "text/plain; charset=us-ascii", body.size(), status == 405) + body, false);
}

bool sendRawXml(Channel& channel, const std::string& body) {
  return channel.writeAll(replyHead(200, "rawxml", body.size()) + body, false);
}

// What names one version of a published file: a strong ETag made from the file's identity,
// its size and its change times (any write or replacement changes one of them), and its
// Last-Modified.
struct FileValidators {
  std::string entityTag;
  std::string lastModified;
};

std::string httpDate(time_t seconds) {
  struct tm fields {};
  gmtime_r(&seconds, &fields);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                days[fields.tm_wday % 7], fields.tm_mday, months[fields.tm_mon % 12],
                fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

// The tag is a digest of those facts, so that it tells a client nothing of the file system
// (the inode number, times to the nanosecond) and still changes whenever one of them does.
std::optional<FileValidators> validatorsOf(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::nullopt;
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  };
  const uint64_t facts[] = {static_cast<uint64_t>(status.st_ino),
                            static_cast<uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                            nanoseconds(status.st_ctim)};
  unsigned char bytes[sizeof facts];
  // In one byte order, so a tag means the same on every machine that serves the same file.
  for (size_t i = 0; i < std::size(facts); ++i) {
    for (size_t b = 0; b < 8; ++b) {
      bytes[i * 8 + b] = static_cast<unsigned char>(facts[i] >> (8 * b));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes, sizeof bytes, digest, &digestLength, EVP_sha256(), nullptr) != 1 ||
      digestLength < 16) {
    return std::nullopt;
  }
  // 128 bits: no two versions of one file meet by chance.
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 0xF];
  }
  tag += '"';
  return FileValidators{tag, httpDate(status.st_mtim.tv_sec)};
}

// A download reply: the data node around the file's content, or the part of it that a
// Range asks for while If-Range (if any) still names this version. The returned status is
// for the log.
int sendDownload(Channel& channel, const RequestHead& request, const OpenedFile& file) {
  const DataFraming framing = dataFraming(static_cast<uint32_t>(file.size));
  const uint64_t before = framing.before.size();
  const uint64_t length = before + file.size + framing.after.size();
  const std::optional<FileValidators> validators = validatorsOf(file.handle.get());
  if (!validators) {
    sendProblem(channel, 500);
    return 500;
  }
  std::string lines = "Accept-Ranges: bytes\r\nETag: " + validators->entityTag +
                      "\r\nLast-Modified: " + validators->lastModified + "\r\n";

  std::optional<ByteRangeChoice> range;
  if (const auto asked = request.header("Range")) {
    const auto ifRange = request.header("If-Range");
    // A range of another version would splice two files: the whole reply instead. Only the
    // entity tag names one version. A date does not: two versions written within one second
    // share it, and whether the client's copy is the earlier one cannot be told here, so a
    // date (or a weak tag) always gets the whole file.
    if (!ifRange || *ifRange == validators->entityTag) range = parseByteRange(*asked, length);
  }
  if (range && !range->satisfiable) {
    lines += "Content-Range: bytes */" + std::to_string(length) + "\r\n";
    const std::string body = statusLine(416) + "\n";
    channel.writeAll(replyHead(416, "text/plain; charset=us-ascii", body.size(), false, lines) +
                         body, false);
    return 416;
  }
  const uint64_t first = range ? range->first : 0;
  const uint64_t end = range ? range->last + 1 : length;
  const int status = range ? 206 : 200;
  if (range) {
    lines += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
             "/" + std::to_string(length) + "\r\n";
  }
  // The three pieces of the body, each cut to the part asked for.
  const auto piece = [first, end](uint64_t from, uint64_t size) {
    const uint64_t start = std::max(first, from);
    const uint64_t stop = std::min(end, from + size);
    if (stop <= start) return std::pair<uint64_t, uint64_t>(0, 0);
    return std::pair<uint64_t, uint64_t>(start - from, stop - start);
  };
  const auto [headStart, headSize] = piece(0, before);
  const auto [fileStart, fileSize] = piece(before, file.size);
  const auto [tailStart, tailSize] = piece(before + file.size, framing.after.size());
  if (channel.writeAll(replyHead(status, "rawxml", end - first, false, lines) +
                           framing.before.substr(headStart, headSize),
                       true) &&
      (fileSize == 0 || channel.sendFile(file.handle.get(), fileStart, fileSize))) {
    channel.writeAll(std::string_view(framing.after).substr(tailStart, tailSize), false);
  }
  return status;
}

// A server context for the certificate chain and key files, or none with the reason.
std::shared_ptr<SSL_CTX> loadTlsContext(const std::string& certificate, const std::string& key,
                                        std::string& error) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || !SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) ||
      SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    error = openSslErrors();
    return nullptr;
  }
  // A renegotiation would be a second handshake after the deadline that bounds the first,
  // and a cheap way for one client to make the server compute; the loader never asks.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  return context;
}

// A file of the store's newest release by its "FileName", with the messages a folder of
// files gives for a name it does not hold.
std::optional<OpenedFile> openStoredFile(const ReleaseStore& store, const std::string& name,
                                         std::string& problem) {
  if (!isConfinedName(name)) {
    problem = "Invalid file name: " + name;
    return std::nullopt;
  }
  const std::shared_ptr<const StoredRelease> release = store.newest(problem);
  if (!release) return std::nullopt;
  const ReleaseFile* file = release->find(name);
  if (file == nullptr) {
    problem = "No such file on the update server: " + name;
    return std::nullopt;
  }
  return store.openObject(*file, problem);
}

// A patch the store's newest release lists, by its SHA-256 in hexadecimal: nothing else is
// served, so that a patch of another release (or anything else in the store) never is.
std::optional<OpenedFile> openListedPatch(const ReleaseStore* store,
                                          const std::optional<std::string>& hex,
                                          std::string& problem) {
  problem = "No such patch on the update server";
  Sha256Digest digest{};
  if (store == nullptr || !hex || !parseSha256Hex(*hex, digest)) return std::nullopt;
  std::string failure;
  const std::shared_ptr<const StoredRelease> release = store->newest(failure);
  const ReleasePatch* patch = release ? release->findPatch(digest) : nullptr;
  if (patch == nullptr) return std::nullopt;
  std::optional<OpenedFile> opened = store->openPatch(*patch, problem);
  if (opened) problem.clear();
  return opened;
}

// The peer as the request log names it: "address:port", an IPv6 address in brackets, an
// IPv4 client of an IPv6 socket as the IPv4 address it is.
std::string peerText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer);
    const uint16_t port = ntohs(address.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
      inet_ntop(AF_INET, &address.sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  const std::string_view port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string hostText(host);
  in6_addr v6{};
  in_addr v4{};
  if (bracketed ? inet_pton(AF_INET6, hostText.c_str(), &v6) != 1
                : inet_pton(AF_INET, hostText.c_str(), &v4) != 1) {
    return std::nullopt;
  }
  return ListenAddress{hostText, static_cast<uint16_t>(number)};
}

std::string listenAddressText(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

UpdateServer::UpdateServer(ServerOptions options) : options_(std::move(options)) {}

UpdateServer::~UpdateServer() = default;

bool UpdateServer::start(std::string& error) {
  std::set<std::string> optionalNames;
  if (!options_.optionsFile.empty()) {
    std::ifstream file(options_.optionsFile, std::ios::binary);
    if (!file) {
      error = "cannot read the options file " + options_.optionsFile;
      return false;
    }
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    optionalNames = parseOptionalNames(text);
  }
  if (!options_.store.empty()) {
    // A store's releases carry their optional files in their signed lists.
    if (!options_.optionsFile.empty()) {
      error = "--options belongs to the recording of a release, not to serving a store";
      return false;
    }
    store_.emplace(options_.store);
    if (!store_->open(error)) return false;
  } else {
    catalog_.emplace(options_.root, std::move(optionalNames));
    if (!catalog_->open(error)) return false;
  }

  if (!options_.recordFile.empty()) {
    record_.open(options_.recordFile, std::ios::binary | std::ios::app);
    if (!record_) {
      error = "cannot open the record file " + options_.recordFile;
      return false;
    }
  }

  if (!options_.tlsCertificate.empty() || !options_.tlsKey.empty()) {
    std::string why;
    tlsContext_ = loadTlsContext(options_.tlsCertificate, options_.tlsKey, why);
    if (!tlsContext_) {
      error = "cannot set up TLS: " + why;
      return false;
    }
  }

  if (options_.listen.empty()) options_.listen.push_back(ListenAddress{});
  for (const ListenAddress& address : options_.listen) {
    if (!listenOn(address, error)) return false;
  }

  wake_ = FileHandle(eventfd(0, EFD_CLOEXEC));
  ended_ = FileHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid() || !ended_.valid()) {
    error = std::string("cannot create an event: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool UpdateServer::listenOn(const ListenAddress& wanted, std::string& error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  const bool v6 = wanted.host.find(':') != std::string::npos;
  if (v6) {
    auto& v6Address = reinterpret_cast<sockaddr_in6&>(address);
    v6Address.sin6_family = AF_INET6;
    v6Address.sin6_port = htons(wanted.port);
    if (inet_pton(AF_INET6, wanted.host.c_str(), &v6Address.sin6_addr) != 1) {
      error = "not an IPv6 address: " + wanted.host;
      return false;
    }
    length = sizeof v6Address;
  } else {
    auto& v4Address = reinterpret_cast<sockaddr_in&>(address);
    v4Address.sin_family = AF_INET;
    v4Address.sin_port = htons(wanted.port);
    if (inet_pton(AF_INET, wanted.host.c_str(), &v4Address.sin_addr) != 1) {
      error = "not an IPv4 address: " + wanted.host;
      return false;
    }
    length = sizeof v4Address;
  }
  FileHandle socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  // "::" serves IPv4 clients too (as mapped addresses) wherever the system allows it; any
  // other IPv6 address is of its family alone anyway.
  const int v6Only = 0;
  if (!socket.valid() ||
      setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      (v6 && setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) ||
      bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(socket.get(), listenQueueLength) != 0) {
    error = "cannot listen on " + listenAddressText(wanted) + ": " + std::strerror(errno);
    return false;
  }
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  ListenAddress chosen = wanted;
  chosen.port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                         : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  listenSockets_.push_back(std::move(socket));
  listening_.push_back(chosen);
  return true;
}

bool UpdateServer::reloadTls(std::string& error) {
  if (!usesTls()) return true;
  std::shared_ptr<SSL_CTX> fresh = loadTlsContext(options_.tlsCertificate, options_.tlsKey, error);
  if (!fresh) return false;
  std::lock_guard guard(tlsLock_);
  tlsContext_ = std::move(fresh);
  return true;
}

std::shared_ptr<SSL_CTX> UpdateServer::currentTlsContext() {
  std::lock_guard guard(tlsLock_);
  return tlsContext_;
}

void UpdateServer::stop() {
  std::lock_guard guard(lock_);
  stopping_ = true;
  const uint64_t one = 1;
  if (wake_.valid() && write(wake_.get(), &one, sizeof one) < 0) {
    // The counter cannot overflow with one write per stop; nothing else can fail here.
  }
  for (int fd : openConnections_) shutdown(fd, SHUT_RDWR);
}

void UpdateServer::run() {
  for (;;) {
    // A slot is free once its thread has ended and been joined, not when its socket closes:
    // counted by sockets, a new thread could start while the old one is still on its way out.
    joinFinished();
    bool full = false;
    {
      std::lock_guard guard(lock_);
      full = threads_.size() >= options_.maxConnections;
    }
    // At the limit the listeners are left alone, so that new connections wait in their
    // queues until a served one ends and says so through `ended_`.
    std::vector<pollfd> waits = {{wake_.get(), POLLIN, 0}, {ended_.get(), POLLIN, 0}};
    for (const FileHandle& listener : listenSockets_) {
      waits.push_back({full ? -1 : listener.get(), POLLIN, 0});
    }
    if (poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "update-server: poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      uint64_t count = 0;
      if (read(ended_.get(), &count, sizeof count) < 0) {
        // Already reset by an earlier read: nothing is lost, the count is read above anyway.
      }
      // The loop's next round joins the ended threads and frees their slots.
      continue;
    }
    size_t ready = 2;
    while (ready < waits.size() && waits[ready].revents == 0) ++ready;
    if (ready == waits.size()) continue;
    sockaddr_storage peerAddress{};
    socklen_t length = sizeof peerAddress;
    FileHandle client(accept4(waits[ready].fd, reinterpret_cast<sockaddr*>(&peerAddress),
                              &length, SOCK_CLOEXEC));
    if (!client.valid()) {
      // Out of descriptors, the listener stays readable: wait for connections to end
      // instead of spinning. Any other failure is the peer having given up already.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    std::string peer = peerText(peerAddress);

    std::lock_guard guard(lock_);
    if (stopping_) break;
    const int fd = client.get();
    const uint64_t serial = nextSerial_++;
    Connection& connection = threads_.emplace_back(Connection{serial, {}});
    // Held by the thread's work, which must be copyable; gone with it if the thread never
    // starts, and then the connection is closed.
    auto owned = std::make_shared<FileHandle>(std::move(client));
    const bool started = connection.thread.start(
        [this, owned, peer = std::move(peer), serial] {
          serve(std::move(*owned), peer);
          std::lock_guard ended(lock_);
          finished_.push_back(serial);
          const uint64_t one = 1;
          if (write(ended_.get(), &one, sizeof one) < 0) {
            // Only an overflowing counter fails, and then the loop is woken already.
          }
        },
        connectionThreadStack);
    if (started) {
      openConnections_.insert(fd);
    } else {
      threads_.pop_back();
      // Out of threads: this one connection is dropped (its socket closed with the work).
      std::fputs("update-server: cannot start a thread for a connection\n", stderr);
    }
  }
  stop();
  std::list<Connection> remaining;
  {
    std::lock_guard guard(lock_);
    remaining.swap(threads_);
    finished_.clear();
  }
  for (Connection& connection : remaining) connection.thread.join();
}

void UpdateServer::joinFinished() {
  std::list<Connection> done;
  {
    std::lock_guard guard(lock_);
    for (const uint64_t serial : finished_) {
      for (auto connection = threads_.begin(); connection != threads_.end(); ++connection) {
        if (connection->serial == serial) {
          done.splice(done.end(), threads_, connection);
          break;
        }
      }
    }
    finished_.clear();
  }
  for (Connection& connection : done) connection.thread.join();
}

void UpdateServer::recordHead(std::string_view head) {
  if (!record_.is_open()) return;
  std::lock_guard guard(recordLock_);
  record_.write(head.data(), static_cast<std::streamsize>(head.size()));
  record_.flush();
}

void UpdateServer::serve(FileHandle client, const std::string& peer) {
  const int fd = client.get();
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int noDelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

  Channel channel(fd, options_.idleLimitMs);
  channel.setDeadline(Clock::now() + std::chrono::milliseconds(options_.headLimitMs));
  const std::shared_ptr<SSL_CTX> tlsContext = currentTlsContext();
  std::unique_ptr<SSL, TlsDeleter> tls;
  int status = 0;
  std::string requestLine = "-";
  if (tlsContext) {
    tls.reset(SSL_new(tlsContext.get()));
    if (tls && SSL_set_fd(tls.get(), fd) == 1) channel.useTls(tls.get());
    if (!tls || !channel.accept()) {
      std::fprintf(stderr, "%s TLS handshake failed: %s\n", peer.c_str(),
                   channel.timedOut() ? "too slow" : openSslErrors().c_str());
      tls.reset();
      std::lock_guard guard(lock_);
      openConnections_.erase(fd);
      return;
    }
  }

  std::string received;
  size_t headEnd = 0;
  char block[4096];
  bool foreign = false;
  while (headEnd == 0 && received.size() <= maximumHeadLength) {
    const ssize_t got = channel.read(block, sizeof block);
    if (got <= 0) break;
    received.append(block, static_cast<size_t>(got));
    headEnd = headLength(received);
    if (headEnd == 0 && cannotStartRequest(received)) {
      foreign = true;
      break;
    }
  }

  if (headEnd == 0) {
    if (foreign) {
      status = 400;
      sendProblem(channel, status);
    } else if (received.size() > maximumHeadLength) {
      status = 431;
      sendProblem(channel, status);
    } else if (!received.empty()) {
      // The client stopped sending, or took too long, before its head was complete.
      status = channel.timedOut() ? 408 : 400;
      sendProblem(channel, status);
    }
  } else {
    channel.setDeadline(std::nullopt);
    const std::string_view head(received.data(), headEnd);
    recordHead(head);
    const std::optional<RequestHead> request = parseRequestHead(head);
    if (!request) {
      status = 400;
      sendProblem(channel, status);
    } else {
      requestLine = request->method + " " + request->target;
      std::optional<Route> route;
      if (request->method != "GET") {
        status = 405;
        sendProblem(channel, status);
      } else if (!(route = routeTarget(request->target, options_.prefix))) {
        status = 404;
        sendProblem(channel, status);
      } else if (route->kind == RequestKind::fileList) {
        status = 200;
        if (!store_) {
          sendRawXml(channel, fileListBody(catalog_->list()));
        } else {
          std::string problem;
          const std::shared_ptr<const StoredRelease> release = store_->newest(problem);
          sendRawXml(channel, release ? fileListBody(release->list.files) : errorBody(problem));
        }
      } else if (route->kind == RequestKind::releaseList) {
        status = 200;
        std::string problem = "No signed release on this server";
        const std::shared_ptr<const StoredRelease> release =
            store_ ? store_->newest(problem) : nullptr;
        sendRawXml(channel, release ? releaseListReply(release->listBytes) : errorBody(problem));
      } else if (route->kind == RequestKind::patch) {
        status = 200;
        std::string problem;
        const std::optional<OpenedFile> patch =
            openListedPatch(store_ ? &*store_ : nullptr, route->patch, problem);
        if (patch) {
          status = sendDownload(channel, *request, *patch);
        } else {
          sendRawXml(channel, errorBody(problem));
        }
      } else {
        status = 200;
        std::string problem;
        std::optional<OpenedFile> file;
        if (!route->fileName) {
          problem = "The request names no file";
        } else if (store_) {
          file = openStoredFile(*store_, *route->fileName, problem);
        } else if ((file = catalog_->openFile(*route->fileName, problem))) {
          problem = unsendableReason(*route->fileName, file->size);
        }
        if (!problem.empty()) {
          sendRawXml(channel, errorBody(problem));
        } else {
          status = sendDownload(channel, *request, *file);
        }
      }
    }
  }
  if (status != 0)
    std::fprintf(stderr, "%s \"%s\" %d\n", peer.c_str(), requestLine.c_str(), status);

  if (tls) SSL_shutdown(tls.get());
  // Half-close, then wait briefly for the client to close: closing a socket with unread
  // bytes in it resets the connection, which can destroy the end of the reply in flight.
  // The wait has a deadline of its own: a client that keeps sending a byte now and then
  // would otherwise hold its slot for as long as it likes.
  shutdown(fd, SHUT_WR);
  Channel draining(fd, drainLimitMs);
  draining.setDeadline(Clock::now() + std::chrono::milliseconds(drainLimitMs));
  for (size_t drained = 0; drained < 64 * 1024;) {
    const ssize_t got = draining.read(block, sizeof block);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
  {
    std::lock_guard guard(lock_);
    openConnections_.erase(fd);
  }
  ERR_clear_error();
}

}  // namespace loader::server
