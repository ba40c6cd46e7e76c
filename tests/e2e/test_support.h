#pragma once
// Peers for end-to-end tests, all on 127.0.0.1 and all stopped by their destructors: our
// update-server, tinyproxy, a test certificate authority made with the openssl command, and
// a scripted fake server for replies no good server sends.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/temporary_folder.h"

namespace loader::e2e {

// The helpers all tests share (tests/support), under the names used here.
using platform::UniqueFd;
using testing::ChildProcess;
using testing::readFile;
using testing::TemporaryFolder;

// Runs a command to its end; its exit status (-1 when it could not run). Output is dropped
// unless `output` is given.
int runCommand(const std::vector<std::string>& arguments, std::string* output = nullptr);

// A port kept from other programs for as long as `socket` lives: bound, never listening.
struct HeldPort {
  UniqueFd socket;
  uint16_t port = 0;
};

// A port for a program that takes no port 0 (tinyproxy). A port that was merely free a
// moment ago can be taken meanwhile: the machine's next outgoing connection may get it as its
// own end. This one is bound on every address of both families with SO_REUSEADDR; no
// connection is given a port bound so, and only a socket that asks to reuse the address, as
// the program's listener does, may bind it as well.
HeldPort reservedPort();

// A port on 127.0.0.1 that refuses connections, since no other program can listen there
// while it is held.
HeldPort unreachablePort();

// A connection to 127.0.0.1:port; not valid when nothing accepted it.
// `receiveBuffer`, when not 0, is set before connecting, so that it also bounds the window
// the peer sees.
UniqueFd connectTo(uint16_t port, int receiveBuffer = 0);

// Waits until something accepts connections on 127.0.0.1:port, at most `limit`.
bool waitForListener(uint16_t port, std::chrono::milliseconds limit);

// The update-server binary started on a free port.
class UpdateServerProcess {
 public:
  // `extra` are further arguments (--prefix, --tls-cert, ...).
  UpdateServerProcess(const std::string& root, const std::vector<std::string>& extra = {});
  uint16_t port() const { return port_; }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  uint16_t port_ = 0;
};

// A certificate authority and certificates made with the openssl command.
class TestAuthority {
 public:
  // Creates the authority's key and self-signed certificate in `directory`.
  TestAuthority(const std::string& directory, const std::string& name);
  const std::string& certificate() const { return certificate_; }

  struct Issued {
    std::string certificate;  // the leaf followed by nothing else
    std::string key;
  };
  // A server certificate for the DNS name `host` (and the address 127.0.0.1 when asked).
  Issued issue(const std::string& fileStem, const std::string& host, bool withLoopbackAddress);

 private:
  std::string directory_;
  std::string certificate_;
  std::string key_;
};

// tinyproxy on a free port, with Basic authentication when a user is given.
class TinyProxy {
 public:
  TinyProxy(const std::string& directory, const std::string& user, const std::string& password);
  uint16_t port() const { return held_.port; }

 private:
  HeldPort held_;
  std::optional<ChildProcess> process_;
};

// A listener on 127.0.0.1 whose thread hands each connection to `serve`, one after the
// other, until the loop is destroyed. `stopping()` becomes readable then, so that a wait
// inside `serve` can end early.
class AcceptLoop {
 public:
  explicit AcceptLoop(std::function<void(UniqueFd)> serve);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  uint16_t port() const { return port_; }
  int stopping() const { return wake_.get(); }

 private:
  void run();

  std::function<void(UniqueFd)> serve_;
  UniqueFd listener_;
  UniqueFd wake_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A server in this process that answers every connection with a script: what arrived is
// kept, then `reply` is sent, then the connection is closed or held open until the server
// is destroyed.
class FakeServer {
 public:
  struct Script {
    std::string reply;
    bool holdOpen = false;
    // Read the request head before replying (otherwise reply at once).
    bool readRequest = true;
    // Sent after `reply`, `tricklePiece` bytes at a time with `tricklePause` before each
    // piece, as a peer that drips its answer; stops when the server is destroyed.
    std::string trickle{};
    size_t tricklePiece = 1;
    std::chrono::milliseconds tricklePause{0};
  };
  explicit FakeServer(Script script);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return connections_.port(); }
  // Everything received on the connections so far, in arrival order of connections.
  std::vector<std::string> received();

 private:
  void serve(UniqueFd client);

  Script script_;
  std::vector<UniqueFd> held_;
  std::mutex lock_;
  std::vector<std::string> received_;
  // Last: its thread starts once the rest is built and is joined before the rest goes.
  AcceptLoop connections_;
};

// Relays connections on 127.0.0.1 to `upstreamPort`: what the client sends passes at once,
// what comes back passes in pieces of `piece` bytes with `pause` after each, a steady but
// slow line.
class SlowRelay {
 public:
  SlowRelay(uint16_t upstreamPort, size_t piece, std::chrono::milliseconds pause);
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  uint16_t port() const { return connections_.port(); }

 private:
  // Relays one connection until either side closes or the relay is destroyed.
  void relay(UniqueFd client);

  uint16_t upstreamPort_;
  size_t piece_;
  std::chrono::milliseconds pause_;
  AcceptLoop connections_;
};

// Downloads write beside the running executable, so tests that run them run in a copy of
// this test program in a folder of its own. True inside such a copy.
bool runningInCopy();
// Copies this program into a fresh folder and runs the GoogleTest case `test` there (a full
// name, "Suite.Case"), expecting it to pass.
void runInCopy(const char* test);
// The folder of the running copy, where its downloads go.
std::string copyFolder();

// The path of the update-server binary under test.
std::string updateServerPath();

}  // namespace loader::e2e
