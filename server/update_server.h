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
#include <vector>

#include "file_catalog.h"
#include "platform/thread.h"

struct ssl_ctx_st;

namespace loader::server {

struct ServerTlsContextDeleter {
  void operator()(ssl_ctx_st* context) const;
};

struct ServerOptions {
  std::string root;
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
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
  // The port actually listened on (the chosen one when 0 was asked for).
  uint16_t port() const { return port_; }

  // Serves until stop(); returns after every connection thread has finished.
  void run();
  // Ends run(): no further connections are accepted and open ones are cut. Safe from any
  // thread.
  void stop();

 private:
  void serve(FileHandle client, const std::string& peer);
  void recordHead(std::string_view head);

  ServerOptions options_;
  std::optional<FileCatalog> catalog_;
  FileHandle listenSocket_;
  FileHandle wake_;   // an eventfd that stop() signals
  FileHandle ended_;  // an eventfd that every ending connection signals, to free its slot
  uint16_t port_ = 0;
  std::unique_ptr<ssl_ctx_st, ServerTlsContextDeleter> tlsContext_;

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
