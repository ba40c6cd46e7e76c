// Applying a patch: a data file with 1 % of it changed in scattered places, the patch made by
// `zstd -19 --long --patch-from`, applied by PatchDecoder with the mapped base as reference,
// in 64 KiB blocks as a download hands them over: into memory (the decoder alone) and into a
// StagedFile (what the loader does). Baseline: the zstd command line applying the same patch.
// Prints sizes, times and MiB/s of output; asserts nothing.
// Usage: patch_apply_bench [megabytes=200] [rounds=3] [directory=$TMPDIR or /tmp]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "update/patch_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using loader::PatchDecoder;
using loader::PatchProblem;
using loader::PatchSink;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file is closed even after a short write, and a failing fclose counts as a failure too, since
// the last buffered bytes may reach the disk only then.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// A data file of records: numbers and words, so that it compresses about as a real one does.
std::vector<uint8_t> dataFile(size_t size, std::mt19937_64& random) {
  static const char* const words[] = {"price", "volume", "station", "sensor", "reading",
                                      "north", "south", "value", "total", "batch"};
  std::vector<uint8_t> bytes;
  // The last record starts below size and adds fewer than 128 bytes, so the vector never has to
  // grow while it is filled.
  bytes.reserve(size + 128);
  char record[128];
  while (bytes.size() < size) {
    // The longest record at ordinary sizes is about 47 characters (an 8-digit number, two 7-letter
    // words, 99999.999000, -1000000 and the separators), so length is what really stands in the
    // buffer and the insert stays inside it.
    const int length = std::snprintf(record, sizeof record, "%08llu;%s;%s;%.6f;%lld\n",
                                     static_cast<unsigned long long>(bytes.size() / 50),
                                     words[random() % 10], words[random() % 10],
                                     static_cast<double>(random() % 100000000) / 1000.0,
                                     static_cast<long long>(random() % 2000000) - 1000000);
    bytes.insert(bytes.end(), record, record + length);
  }
  // Cuts the last record short so that the file has exactly the size asked for.
  bytes.resize(size);
  return bytes;
}

// Accepts every block and does next to nothing with it, so the time measured with it is the
// decoder's.
class Counted final : public PatchSink {
 public:
  bool writeDecoded(const uint8_t*, size_t length) override {
    bytes += length;
    return true;
  }
  uint64_t bytes = 0;
};

// Checks the output piece by piece against the expected bytes, without keeping a second copy. A
// mismatch is remembered and decoding goes on. Output that merely stops early leaves same true, so
// the result of apply() has to be looked at as well.
class Compared final : public PatchSink {
 public:
  explicit Compared(const std::vector<uint8_t>& expected) : expected_(expected) {}
  bool writeDecoded(const uint8_t* bytes, size_t length) override {
    // The length test comes before memcmp, which would otherwise read past the end of the expected
    // bytes.
    same = same && at_ + length <= expected_.size() &&
           std::memcmp(expected_.data() + at_, bytes, length) == 0;
    at_ += length;
    return true;
  }
  bool same = true;

 private:
  const std::vector<uint8_t>& expected_;
  size_t at_ = 0;
};

// Hands a failed write back to the decoder as false. The file is only referenced and must outlive
// this sink.
class Staged final : public PatchSink {
 public:
  explicit Staged(loader::platform::StagedFile& file) : file_(file) {}
  bool writeDecoded(const uint8_t* bytes, size_t length) override {
    return file_.write(bytes, length);
  }

 private:
  loader::platform::StagedFile& file_;
};

// A patch of 150000 bytes goes in as blocks of 65536, 65536 and 18928. When take() refuses a block
// the rest is not offered, but finish() is still called because it is what names the problem.
PatchProblem apply(const std::vector<uint8_t>& patch, std::span<const uint8_t> base,
                   uint64_t length, PatchSink& sink) {
  PatchDecoder decoder(base, length, sink);
  constexpr size_t block = 64 << 10;
  for (size_t at = 0; at < patch.size(); at += block) {
    if (!decoder.take(patch.data() + at, std::min(block, patch.size() - at))) break;
  }
  return decoder.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = argc > 3 ? argv[3] : (tmp ? tmp : "/tmp");
  const std::string directory = root + "/patch-apply-bench";
  std::filesystem::create_directories(directory);
  const std::string basePath = directory + "/base.dat";
  const std::string newPath = directory + "/new.dat";
  const std::string patchPath = directory + "/new.dat.patch";

  // The fixed seed gives the same base and the same changes on each run of one build with the same
  // size, so runs can be compared.
  std::mt19937_64 random(32);
  const std::vector<uint8_t> base = dataFile(megabytes << 20, random);
  std::vector<uint8_t> next = base;
  // 1 % of the bytes, in runs of 16 to 256 bytes at random places.
  size_t changed = 0;
  // For 200 MiB the goal is 2097152 bytes, about 15400 runs averaging 136. Overlapping runs are
  // counted twice, so the number is the sum of run lengths, not of distinct bytes.
  while (changed < next.size() / 100) {
    const size_t run = 16 + random() % 241;
    // The run must be shorter than the file or the subtraction wraps; 1 MiB is already ample, and
    // an empty file never enters the loop.
    const size_t at = random() % (next.size() - run);
    for (size_t i = 0; i < run; ++i) next[at + i] = static_cast<uint8_t>(random());
    changed += run;
  }
  if (!writeFile(basePath, base) || !writeFile(newPath, next)) {
    std::fprintf(stderr, "cannot write the files in %s\n", directory.c_str());
    return 1;
  }
  std::printf("file: %zu MiB, %zu bytes changed in scattered runs of 16-256 bytes\n", megabytes,
              changed);

  auto start = Clock::now();
  const std::string make = "zstd -q -q -f -19 --long --patch-from='" + basePath + "' '" + newPath +
                           "' -o '" + patchPath + "'";
  // Nonzero also covers a shell that finds no zstd program.
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "zstd failed: %s\n", make.c_str());
    return 1;
  }
  const double makeSeconds = secondsSince(start);
  const uint64_t patchSize = std::filesystem::file_size(patchPath);
  std::printf("patch (zstd -19 --long --patch-from): %llu bytes, %.2f %% of the file, made in %.1f s\n",
              static_cast<unsigned long long>(patchSize), 100.0 * static_cast<double>(patchSize) /
              static_cast<double>(next.size()), makeSeconds);

  loader::Bytes patchBytes;
  if (!loader::platform::readWholeFile(loader::fromUtf8(patchPath), patchBytes)) return 1;
  const std::vector<uint8_t> patch(patchBytes.begin(), patchBytes.end());
  // apply() gets only a view of these bytes, so the mapping has to stay until the last round is
  // over.
  loader::platform::FileMapping mapping;
  if (mapping.map(loader::fromUtf8(basePath)) != loader::platform::MapOutcome::mapped) {
    std::fprintf(stderr, "cannot map %s\n", basePath.c_str());
    return 1;
  }
  // Rates are per MiB of output, not of patch: 200 MiB rebuilt in 0.5 s counts as 400 MiB/s.
  const double mebibytes = static_cast<double>(next.size()) / (1 << 20);

  // One untimed pass proves the content, so the timed rounds need to check only the reported
  // problem.
  Compared compared(next);
  const PatchProblem checked = apply(patch, mapping.bytes(), next.size(), compared);
  if (checked != PatchProblem::none || !compared.same) {
    std::fprintf(stderr, "the patch did not give the file: %s\n",
                 std::string(loader::patchProblemText(checked)).c_str());
    return 1;
  }

  for (int round = 0; round < rounds; ++round) {
    // The baseline includes starting a shell and zstd, and zstd's own reading and writing of
    // files.
    start = Clock::now();
    const std::string command = "zstd -q -d -f --patch-from='" + basePath + "' '" + patchPath +
                              "' -o '" + directory + "/cli-out.dat'";
    if (std::system(command.c_str()) != 0) return 1;
    const double cli = secondsSince(start);

    Counted counted;
    start = Clock::now();
    if (apply(patch, mapping.bytes(), next.size(), counted) != PatchProblem::none) return 1;
    const double memory = secondsSince(start);

    loader::platform::StagedFile file;
    // Creating the file at its full size is part of the staged time.
    start = Clock::now();
    if (!file.create(loader::fromUtf8(directory + "/applied.dat"), next.size())) return 1;
    Staged staged(file);
    if (apply(patch, mapping.bytes(), next.size(), staged) != PatchProblem::none) return 1;
    const double stagedSeconds = secondsSince(start);
    // Called after the time is taken, so dropping the file is not measured.
    file.discard();

    std::printf("round %d: PatchDecoder into memory %.0f MiB/s (%.2f s), into a staged file "
                "%.0f MiB/s (%.2f s); baseline zstd -d --patch-from to a file %.0f MiB/s (%.2f s)\n",
                round + 1, mebibytes / memory, memory, mebibytes / stagedSeconds, stagedSeconds,
                mebibytes / cli, cli);
  }
  // The base is unmapped before its folder is deleted.
  mapping.reset();
  std::filesystem::remove_all(directory);
  return 0;
}
