#include "release_patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer: the input is used in place
#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace loader::server {

namespace {

struct ContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

unsigned patchWindowLog(uint64_t baseLength, uint64_t targetLength) {
  // zstd's own rule for --patch-from: one above the highest bit of the larger of the two, so
  // more than the larger length and at most twice it.
  const uint64_t larger = std::max(baseLength, targetLength);
  unsigned highestBit = 0;
  while (highestBit < 63 && (larger >> (highestBit + 1)) != 0) ++highestBit;
  return std::max<unsigned>(ZSTD_WINDOWLOG_MIN, highestBit + 1);
}

PatchOutcome makePatch(std::span<const uint8_t> base, std::span<const uint8_t> target, int level,
                       uint64_t under, int out, MadePatch& made, std::string& error) {
  const std::unique_ptr<ZSTD_CCtx, ContextDeleter> context(ZSTD_createCCtx());
  if (!context) {
    error = "cannot make a zstd compressor";
    return PatchOutcome::failed;
  }
  ZSTD_CCtx* c = context.get();
  const auto set = [c](ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(c, parameter, value));
  };
  // The frame names its content size and carries a checksum, so that a decoder bounds its
  // output and notices damage before the loader's own check of the result.
  bool ready = set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_contentSizeFlag, 1) &&
               set(ZSTD_c_checksumFlag, 1) && set(ZSTD_c_stableInBuffer, 1) &&
               !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, target.size()));
  if (ready && !base.empty()) {
    // As `zstd --patch-from` does: its window, long-distance matching (which finds the
    // base's runs however far back they lie), and a worker thread. zstd 1.5.4 compressing on
    // the calling thread at the optimal parser's levels (16 and up) finds none of a base of
    // 100 MiB or more, and the patch comes out as large as the file (`zstd --single-thread`
    // does the same). The output is the same for any number of workers.
    const unsigned windowLog = patchWindowLog(base.size(), target.size());
    ready = windowLog <= static_cast<unsigned>(ZSTD_WINDOWLOG_MAX) &&
            set(ZSTD_c_windowLog, static_cast<int>(windowLog)) &&
            set(ZSTD_c_enableLongDistanceMatching, 1) && set(ZSTD_c_nbWorkers, 1) &&
            !ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
  }
  if (!ready) {
    error = "zstd refused the patch's parameters";
    return PatchOutcome::failed;
  }
  Sha256 hash;
  std::vector<uint8_t> block(ZSTD_CStreamOutSize() * 8);
  ZSTD_inBuffer input{target.data(), target.size(), 0};
  uint64_t written = 0;
  for (;;) {
    ZSTD_outBuffer output{block.data(), block.size(), 0};
    const size_t left = ZSTD_compressStream2(c, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      error = std::string("zstd: ") + ZSTD_getErrorName(left);
      return PatchOutcome::failed;
    }
    written += output.pos;
    if (written >= under) return PatchOutcome::tooLarge;
    hash.update(block.data(), output.pos);
    if (!writeAll(out, block.data(), output.pos)) {
      error = std::string("cannot write a patch: ") + std::strerror(errno);
      return PatchOutcome::failed;
    }
    if (left == 0) break;
  }
  made.length = written;
  made.sha256 = hash.finish();
  return PatchOutcome::made;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(other.address_), length_(other.length_) {
  other.address_ = nullptr;
  other.length_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) munmap(address_, static_cast<size_t>(length_));
    address_ = other.address_;
    length_ = other.length_;
    other.address_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) munmap(address_, static_cast<size_t>(length_));
}

std::optional<MappedFile> MappedFile::open(const std::string& path, uint64_t length,
                                           std::string& error) {
  MappedFile mapped;
  if (length == 0) return mapped;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat facts {};
  if (fd < 0 || fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) ||
      static_cast<uint64_t>(facts.st_size) != length) {
    error = "cannot read " + path + " whole" + (fd < 0 ? ": " + std::string(std::strerror(errno)) : "");
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  void* address = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) {
    error = "cannot map " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  mapped.address_ = address;
  mapped.length_ = length;
  return mapped;
}

}  // namespace loader::server
