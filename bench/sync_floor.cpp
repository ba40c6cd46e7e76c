// What 2,000 small durable installs cost the file system alone, without the loader: every
// file is created under a temporary name beside its target, written (4 KiB), synced and
// renamed into place, and one sync of the folder follows; printed for one thread per file
// (all at once, at most `--turns` syncs at a time, 0 for no limit), for one thread doing all
// files in turn, and for the same without any sync. Asserts nothing.
// Usage: sync_floor FOLDER MODE [TURNS]   (MODE: threads, serial, threads-nosync, tmpfile)
// `tmpfile` syncs each file before it has a name (O_TMPFILE) and names it afterwards: not a
// safe install (ext4 without a journal then need not have written the file's link count),
// only a measure of what the folder's writes inside each file's sync cost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int fileCount = 2000;
std::string folder;
bool syncs = true;
bool anonymous = false;
int turnLimit = 0;

// At most turnLimit threads inside fsync at once (no limit for 0).
class SyncTurns {
 public:
  void take() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return turnLimit == 0 || inside_ < turnLimit; });
    ++inside_;
  }
  void give() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --inside_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int inside_ = 0;
} turns;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void installOne(int index) {
  static const std::vector<char> content(4096, 'x');
  const std::string temporary = folder + "/.file" + std::to_string(index) + ".tmp";
  const std::string target = folder + "/file" + std::to_string(index);
  const int fd = anonymous ? open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600)
                           : open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("open");
  if (pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    fail("pwrite");
  }
  if (syncs) {
    turns.take();
    if (fsync(fd) != 0) fail("fsync");
    turns.give();
  }
  if (anonymous) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      fail("linkat");
    }
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) fail("rename");
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER threads|serial|threads-nosync|tmpfile [TURNS]\n",
                 argv[0]);
    return 2;
  }
  folder = argv[1];
  const std::string mode = argv[2];
  turnLimit = argc > 3 ? std::atoi(argv[3]) : 0;
  syncs = mode != "threads-nosync";
  anonymous = mode == "tmpfile";
  const auto start = std::chrono::steady_clock::now();
  if (mode == "serial") {
    for (int i = 0; i < fileCount; ++i) installOne(i);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(fileCount);
    for (int i = 0; i < fileCount; ++i) threads.emplace_back(installOne, i);
    for (std::thread& thread : threads) thread.join();
  }
  if (syncs) {
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || fsync(directory) != 0) fail("folder fsync");
    close(directory);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", seconds);
  return 0;
}
