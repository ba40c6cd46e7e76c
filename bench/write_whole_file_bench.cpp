// Writing a downloaded file: writeWholeFile (reserve, write into a staged file, sync,
// rename) beside a baseline of write() into a temporary file, fsync and rename, both on the
// same content in the same directory. Prints time and throughput; asserts nothing.
// Usage: write_whole_file_bench [megabytes=64] [rounds=5] [directory=$TMPDIR or /tmp]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

bool baselineWrite(const std::string& target, const std::vector<uint8_t>& content) {
  const std::string temporary = target + ".baseline-tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  const bool ok = done == content.size() && fsync(fd) == 0;
  close(fd);
  return ok && rename(temporary.c_str(), target.c_str()) == 0;
}

template <typename Write>
double secondsFor(int rounds, Write write) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!write()) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const std::string directory = argc > 3 ? argv[3] : (tmp ? tmp : "/tmp");

  std::vector<uint8_t> content(megabytes << 20);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string target = directory + "/write-whole-file-bench.bin";
  const loader::Text targetText = loader::fromUtf8(target);

  const double baseline = secondsFor(rounds, [&] { return baselineWrite(target, content); });
  const double whole = secondsFor(rounds, [&] {
    return loader::platform::writeWholeFile(targetText, content.data(),
                                            static_cast<int64_t>(content.size()));
  });
  unlink(target.c_str());

  const double total = static_cast<double>(megabytes) * rounds;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu MiB x %d rounds in %s\n", megabytes, rounds, directory.c_str());
  std::printf("%-28s %8.3f s %9.1f MiB/s\n", "baseline write()+fsync", baseline, total / baseline);
  std::printf("%-28s %8.3f s %9.1f MiB/s\n", "writeWholeFile (staged)", whole, total / whole);
  std::printf("peak resident memory %ld MiB (content buffer %zu MiB)\n", usage.ru_maxrss / 1024,
              megabytes);
  return 0;
}
