#pragma once
// A program started by a test, with pipes to its standard input and output; killed and
// reaped when the object goes away, so no test leaves a process behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace loader::testing {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with its standard input and output on pipes. When
  // `passFd` is set, the write end of one more pipe becomes that descriptor in the child and
  // its read end is readable through readExtraLine.
  explicit ChildProcess(const std::vector<std::string>& argv, std::optional<int> passFd = {},
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2], out[2], extra[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    if (passFd && pipe2(extra, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (passFd) {
        // dup2 onto itself keeps close-on-exec set; clear it by hand then.
        if (extra[1] == *passFd) {
          fcntl(extra[1], F_SETFD, 0);
        } else {
          dup2(extra[1], *passFd);
        }
      }
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          unsetenv(name.c_str());
        } else {
          setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (passFd) {
      close(extra[1]);
      extra_ = extra[0];
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (extra_ >= 0) close(extra_);
  }

  bool started() const { return pid_ > 0; }

  // One line of the child's standard output (without its line end), or nothing when none
  // came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    return readLineFrom(stdout_, timeout);
  }
  std::optional<std::string> readExtraLine(std::chrono::milliseconds timeout) {
    return readLineFrom(extra_, timeout);
  }

  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Exit status after the child ended by itself within `timeout`, or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      usleep(10000);
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> readLineFrom(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (fd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char ch = 0;
      if (read(fd, &ch, 1) != 1) return std::nullopt;
      if (ch == '\n') return line;
      line += ch;
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int extra_ = -1;
};

}  // namespace loader::testing
