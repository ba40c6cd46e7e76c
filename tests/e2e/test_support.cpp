#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace loader::e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> argumentPointers(const std::vector<std::string>& arguments) {
  std::vector<char*> pointers;
  for (const std::string& argument : arguments) {
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

UniqueFd loopbackListener(uint16_t port, int backlog) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw std::runtime_error("socket failed");
  const int reuse = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), backlog) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  return listener;
}

uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

int runCommand(const std::vector<std::string>& arguments, std::string* output) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  std::vector<char*> argv = argumentPointers(arguments);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (failed != 0) return -1;
  std::string collected;
  char block[4096];
  ssize_t got;
  while ((got = read(readEnd.get(), block, sizeof block)) > 0) {
    collected.append(block, static_cast<size_t>(got));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HeldPort reservedPort() {
  UniqueFd held(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int no = 0;
  const int yes = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  if (!held.valid() || setsockopt(held.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0 ||
      setsockopt(held.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin6_port);
  return {std::move(held), port};
}

HeldPort unreachablePort() {
  UniqueFd bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound.valid() ||
      bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("cannot bind a port: ") + std::strerror(errno));
  }
  const uint16_t port = portOf(bound.get());
  return {std::move(bound), port};
}

UniqueFd connectTo(uint16_t port, int receiveBuffer) {
  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer != 0) {
    setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return client;
}

bool waitForListener(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (connectTo(port).valid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
constexpr char copyMarker[] = "LOADER_TEST_RUN_IN_COPY";
}  // namespace

bool runningInCopy() { return std::getenv(copyMarker) != nullptr; }

void runInCopy(const char* test) {
  TemporaryFolder folder;
  const std::string copy = folder.path() + "/loader_copy";
  std::filesystem::copy_file("/proc/self/exe", copy);
  ChildProcess child({copy, std::string("--gtest_filter=") + test}, {}, {{copyMarker, "1"}});
  std::string output;
  while (const auto line = child.readLine(std::chrono::seconds(60))) output += *line + "\n";
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

std::string copyFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string updateServerPath() { return UPDATE_SERVER_PATH; }

UpdateServerProcess::UpdateServerProcess(const std::string& root,
                                         const std::vector<std::string>& extra)
    : process_([&] {
        std::vector<std::string> arguments{updateServerPath(), "--root", root, "--listen",
                                           "127.0.0.1:0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
      }()) {
  const std::optional<std::string> line = process_.readLine(std::chrono::seconds(10));
  const std::string expected = "listening on 127.0.0.1:";
  if (!line || line->compare(0, expected.size(), expected) != 0) {
    throw std::runtime_error("update-server did not start: " + line.value_or("<no output>"));
  }
  port_ = static_cast<uint16_t>(std::stoi(line->substr(expected.size())));
}

TestAuthority::TestAuthority(const std::string& directory, const std::string& name)
    : directory_(directory),
      certificate_(directory + "/" + name + ".crt"),
      key_(directory + "/" + name + ".key") {
  std::string output;
  if (runCommand({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:P-256",
                  "-nodes",
                  "-keyout",
                  key_,
                  "-out",
                  certificate_,
                  "-days",
                  "2",
                  "-subj",
                  "/CN=" + name,
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 &output) != 0) {
    throw std::runtime_error("openssl could not make the test authority: " + output);
  }
}

TestAuthority::Issued TestAuthority::issue(const std::string& fileStem, const std::string& host,
                                           bool withLoopbackAddress) {
  const std::string stem = directory_ + "/" + fileStem;
  Issued issued{stem + ".crt", stem + ".key"};
  const std::string extensions = directory_ + "/" + fileStem + ".ext";
  std::ofstream(extensions) << "subjectAltName=DNS:" << host
                            << (withLoopbackAddress ? ",IP:127.0.0.1" : "") << "\n"
                            << "extendedKeyUsage=serverAuth\n";
  std::string output;
  if (runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", issued.key, "-out", stem + ".csr", "-subj", "/CN=" + host},
                 &output) != 0 ||
      runCommand(
          {"openssl", "x509", "-req", "-in", stem + ".csr", "-CA", certificate_, "-CAkey", key_,
           "-CAcreateserial", "-out", issued.certificate, "-days", "2", "-extfile", extensions},
          &output) != 0) {
    throw std::runtime_error("openssl could not issue a certificate: " + output);
  }
  return issued;
}

TinyProxy::TinyProxy(const std::string& directory, const std::string& user,
                     const std::string& password) {
  // tinyproxy takes no port 0: one held for it for as long as it runs.
  held_ = reservedPort();
  const uint16_t port = held_.port;
  const std::string config = directory + "/tinyproxy.conf";
  std::ofstream out(config);
  out << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 60\n"
      << "MaxClients 200\n"
      << "Allow 127.0.0.1\n"
      << "LogLevel Warning\n"
      << "DisableViaHeader Yes\n";
  if (getuid() == 0) out << "User nobody\nGroup nogroup\n";
  if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
  out.close();
  process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
  if (!waitForListener(port, std::chrono::seconds(10))) {
    throw std::runtime_error("tinyproxy did not start on port " + std::to_string(port));
  }
}

AcceptLoop::AcceptLoop(std::function<void(UniqueFd)> serve) : serve_(std::move(serve)) {
  listener_ = loopbackListener(0, 16);
  port_ = portOf(listener_.get());
  wake_.reset(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() {
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) std::abort();
  thread_.join();
}

void AcceptLoop::run() {
  for (;;) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    if (waits[0].revents != 0) {
      UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) serve_(std::move(client));
    }
  }
}

FakeServer::FakeServer(Script script)
    : script_(std::move(script)),
      connections_([this](UniqueFd client) { serve(std::move(client)); }) {}

std::vector<std::string> FakeServer::received() {
  std::lock_guard guard(lock_);
  return received_;
}

void FakeServer::serve(UniqueFd client) {
  std::string request;
  if (script_.readRequest) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{client.get(), POLLIN, 0};
      if (poll(&waiting, 1, millisecondsLeft(deadline)) <= 0) break;
      char block[4096];
      const ssize_t got = recv(client.get(), block, sizeof block, 0);
      if (got <= 0) break;
      request.append(block, static_cast<size_t>(got));
    }
  }
  {
    std::lock_guard guard(lock_);
    received_.push_back(request);
  }
  size_t sent = 0;
  while (sent < script_.reply.size()) {
    const ssize_t result =
        send(client.get(), script_.reply.data() + sent, script_.reply.size() - sent, MSG_NOSIGNAL);
    if (result <= 0) break;
    sent += static_cast<size_t>(result);
  }
  for (size_t at = 0; sent == script_.reply.size() && at < script_.trickle.size();
       at += script_.tricklePiece) {
    // The pause is a wait for the destructor's wake-up, which it leaves for run() to see.
    pollfd waiting{connections_.stopping(), POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(script_.tricklePause.count())) != 0) break;
    const size_t length = std::min(script_.tricklePiece, script_.trickle.size() - at);
    if (send(client.get(), script_.trickle.data() + at, length, MSG_NOSIGNAL) <= 0) break;
  }
  if (script_.holdOpen) {
    held_.push_back(std::move(client));
  } else {
    shutdown(client.get(), SHUT_WR);
  }
}

SlowRelay::SlowRelay(uint16_t upstreamPort, size_t piece, std::chrono::milliseconds pause)
    : upstreamPort_(upstreamPort),
      piece_(piece),
      pause_(pause),
      connections_([this](UniqueFd client) { relay(std::move(client)); }) {}

void SlowRelay::relay(UniqueFd client) {
  const UniqueFd upstream = connectTo(upstreamPort_);
  if (!upstream.valid()) return;
  std::vector<char> block(std::max<size_t>(piece_, 4096));
  for (;;) {
    pollfd waits[3] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0},
                       {connections_.stopping(), POLLIN, 0}};
    if (poll(waits, 3, -1) < 0 && errno != EINTR) return;
    if (waits[2].revents != 0) return;
    if (waits[0].revents != 0) {
      const ssize_t got = recv(client.get(), block.data(), block.size(), 0);
      if (got <= 0 || send(upstream.get(), block.data(), static_cast<size_t>(got),
                           MSG_NOSIGNAL) != got) {
        return;
      }
    }
    if (waits[1].revents != 0) {
      const ssize_t got = recv(upstream.get(), block.data(), piece_, 0);
      if (got <= 0 || send(client.get(), block.data(), static_cast<size_t>(got),
                           MSG_NOSIGNAL) != got) {
        return;
      }
      pollfd pausing{connections_.stopping(), POLLIN, 0};
      if (poll(&pausing, 1, static_cast<int>(pause_.count())) != 0) return;
    }
  }
}

}  // namespace loader::e2e
