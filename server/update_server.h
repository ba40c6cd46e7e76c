#pragma once
// The update server's network side: a listening socket, one thread per connection up to a
// limit, one request per connection, optional TLS.
#include <cstdint>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_catalog.h"
#include "release_store.h"
#include "platform/thread.h"

struct ssl_ctx_st;

namespace loader::server {

// One address to listen on: an IPv4 address, or an IPv6 address without brackets.
struct ListenAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
};

// "HOST:PORT", or "[IPV6]:PORT" for an IPv6 address; none for anything else.
std::optional<ListenAddress> parseListenAddress(std::string_view text);
// The address as parseListenAddress reads it, brackets around an IPv6 host.
std::string listenAddressText(const ListenAddress& address);

struct ServerOptions {
  std::string root;   // the folder of client files, or:
  std::string store;  // a release store, whose newest release is served
  // Each gets a listening socket of its own; none listens on 127.0.0.1:8080. The IPv6 any
  // address "::" takes IPv4 connections too, where the system allows that.
  std::vector<ListenAddress> listen;
  std::string prefix;           // normalised, see normalizePrefix
  std::string tlsCertificate;   // certificate chain file (PEM); empty for plain HTTP
  std::string tlsKey;           // private key file (PEM)
  std::string optionsFile;      // names of optional files, see parseOptionalNames
  std::string recordFile;       // every request head is appended here when set
  int32_t idleLimitMs = 30000;  // a client that sends or takes nothing for this long is dropped
  // Connections served at once; further ones wait in the listen queue until one ends, so a
  // crowd of slow clients costs a fixed number of threads and descriptors.
  size_t maxConnections = 256;
  // The TLS handshake and the request head together must arrive within this time, however
  // steadily they trickle in: the loader sends its head in one piece at once.
  int32_t headLimitMs = 10000;
};

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Opens the root, loads the TLS files and starts listening; false with a message.
  bool start(std::string& error);
  // The addresses listened on, in the order asked for, with the ports actually chosen where
  // 0 was asked for.
  const std::vector<ListenAddress>& listening() const { return listening_; }
  // The first of them's port.
  uint16_t port() const { return listening_.empty() ? 0 : listening_.front().port; }

  // Loads the certificate chain and key files again, for connections accepted from now on;
  // connections in flight finish with the pair they began with. False with the reason when
  // the files do not make a usable pair, and then the pair in use stays. True without
  // effect when the server has no TLS.
  bool reloadTls(std::string& error);
  bool usesTls() const { return !options_.tlsCertificate.empty(); }

  // Serves until stop(); returns after every connection thread has finished.
  void run();
  // Ends run(): no further connections are accepted and open ones are cut. Safe from any
  // thread.
  void stop();

 private:
  void serve(FileHandle client, const std::string& peer);
  void recordHead(std::string_view head);

  bool listenOn(const ListenAddress& address, std::string& error);
  // The context for a connection that begins now; it holds the context for as long as it
  // runs, so a reload never pulls it from under a handshake.
  std::shared_ptr<ssl_ctx_st> currentTlsContext();

  ServerOptions options_;
  std::optional<FileCatalog> catalog_;
  std::optional<ReleaseStore> store_;
  std::vector<FileHandle> listenSockets_;
  std::vector<ListenAddress> listening_;
  FileHandle wake_;   // an eventfd that stop() signals
  FileHandle ended_;  // an eventfd that every ending connection signals, to free its slot
  std::mutex tlsLock_;
  std::shared_ptr<ssl_ctx_st> tlsContext_;

  // Joins the threads that have said they are finished.
  void joinFinished();

  std::mutex lock_;
  // Sockets of the connections being served, so that stop() can cut them; a thread removes
  // its socket before closing it, so every number here is still open.
  std::set<int> openConnections_;
  // Every connection thread is joined, so that none is still ending (its TLS library state,
  // for one, is released at its very end) when run() returns.
  struct Connection {
    uint64_t serial;
    platform::SmallStackThread thread;
  };
  std::list<Connection> threads_;
  std::vector<uint64_t> finished_;  // serials of connections whose thread has ended
  uint64_t nextSerial_ = 0;
  bool stopping_ = false;

  std::mutex recordLock_;
  std::ofstream record_;
};

}  // namespace loader::server
