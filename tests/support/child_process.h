#pragma once
// Processes a test starts: a program with pipes to its standard input and output, and a
// forked copy of the test that holds something (a lock, an open file) for as long as the test
// needs it. Each is stopped and reaped when its object goes away, so no test leaves a process
// behind. POSIX only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/unique_fd.h"

extern char** environ;

namespace loader::testing {

using platform::UniqueFd;

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with its standard input and output on pipes and the
  // environment changed by `env` (an empty value removes the variable). When `passFd` is
  // set, the write end of one more pipe becomes that descriptor in the child; readExtraLine
  // reads its other end. Throws when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, std::optional<int> passFd = {},
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto [inputRead, inputWrite] = makePipe();
    auto [outputRead, outputWrite] = makePipe();
    UniqueFd extraRead, extraWrite;
    if (passFd) {
      std::tie(extraRead, extraWrite) = makePipe();
      // Moved out of the way first: a descriptor dup2'ed onto itself would keep its
      // close-on-exec flag.
      if (extraWrite.get() == *passFd) {
        extraWrite = UniqueFd(fcntl(extraWrite.get(), F_DUPFD_CLOEXEC, *passFd + 1));
      }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    if (passFd) posix_spawn_file_actions_adddup2(&actions, extraWrite.get(), *passFd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables = environment(env);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    input_ = std::move(inputWrite);
    output_.fd = std::move(outputRead);
    extra_.fd = std::move(extraRead);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes its input and asks it to end (SIGTERM); SIGKILL when it has not within 10 s.
  ~ChildProcess() {
    closeInput();
    if (running() && !stop(SIGTERM, std::chrono::seconds(10))) {
      stop(SIGKILL, std::chrono::seconds(10));
    }
  }

  bool running() const { return pid_ > 0; }

  // The next line of its standard output (without its line end); nothing when none came
  // within `limit` or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    return output_.readLine(limit);
  }
  std::optional<std::string> readExtraLine(std::chrono::milliseconds limit) {
    return extra_.readLine(limit);
  }

  void closeInput() { input_.reset(); }

  // Its exit status once it ended by itself within `limit`; nothing otherwise.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Sends `signal` and waits at most `limit` for the exit; the exit status, nothing on
  // time-out.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit) {
    if (!running()) return std::nullopt;
    kill(pid_, signal);
    return wait(limit);
  }

 private:
  struct LineReader {
    UniqueFd fd;
    std::string pending;

    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (fd.valid()) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        char block[512];
        const ssize_t got = read(fd.get(), block, sizeof block);
        if (got <= 0) break;
        pending.append(block, static_cast<size_t>(got));
      }
      return std::nullopt;
    }
  };

  static std::pair<UniqueFd, UniqueFd> makePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }

  // This process's environment with `changes` applied.
  static std::vector<std::string> environment(
      const std::vector<std::pair<std::string, std::string>>& changes) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      const size_t equals = variable.find('=');
      if (equals != std::string::npos) {
        values[variable.substr(0, equals)] = variable.substr(equals + 1);
      }
    }
    for (const auto& [name, value] : changes) {
      if (value.empty()) {
        values.erase(name);
      } else {
        values[name] = value;
      }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : values) result.push_back(name + "=" + value);
    return result;
  }

  pid_t pid_ = -1;
  UniqueFd input_;
  LineReader output_;
  LineReader extra_;
};

// Runs `hold` in a forked child, which then keeps whatever it acquired (its open files,
// locks, its running program) until the object is destroyed. `hold` returns false when it
// could not acquire it; ready() tells the parent.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<bool()>& hold) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0) return;
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    if (pipe(release) != 0) return;
    UniqueFd releaseRead(release[0]);
    release_ = UniqueFd(release[1]);
    pid_ = fork();
    if (pid_ == 0) {
      readyRead.reset();
      release_.reset();
      const char answer = hold() ? '1' : '0';
      if (write(readyWrite.get(), &answer, 1) != 1) _exit(2);
      char ignored;
      while (read(releaseRead.get(), &ignored, 1) > 0) {
      }
      _exit(0);
    }
    readyWrite.reset();
    releaseRead.reset();
    char answer = '0';
    ready_ = pid_ > 0 && read(readyRead.get(), &answer, 1) == 1 && answer == '1';
  }
  ~HoldingChild() { finish(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool ready() const { return ready_; }
  // Lets the child end and waits for it; its exit status.
  int finish() {
    release_.reset();
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
  int status_ = -1;
  bool ready_ = false;
};

// Runs `body` in a forked child and returns its exit code (or -1 when it did not exit).
inline int runInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace loader::testing
