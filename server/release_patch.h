#pragma once
// Patches between contents of a client file: zstd frames in the form `zstd --patch-from=BASE`
// writes (the base's bytes as the reference prefix, long-distance matching on, its window),
// with the content size and a checksum in every frame.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/sha256.h"

namespace loader::server {

// How `record` offers patches; every value has a command-line option.
struct PatchSettings {
  // Patches from each of this many releases before the new one; 0: no patches at all.
  unsigned releases = 3;
  int level = 19;  // zstd's compression level, 1 to 22
  // A patch is offered only when it is smaller than this share of its file, in percent.
  unsigned sharePercent = 50;
  // Neither a file nor a base above this many bytes takes part in a patch. The window of a
  // patch grows with the larger of the two; just under this bound it is 512 MiB (window
  // log 29).
  uint64_t fileLimit = uint64_t{512} << 20;
};

inline constexpr uint64_t largestPatchFileLimit = uint64_t{512} << 20;
// The largest window log the loader decodes; a patch that needs more (a file or base of
// exactly 512 MiB) would only cost a download before the loader takes the whole file.
inline constexpr unsigned largestLoaderWindowLog = 29;

struct MadePatch {
  uint64_t length = 0;
  Sha256Digest sha256{};
};

enum class PatchOutcome {
  made,      // written to the descriptor
  tooLarge,  // it would not have been smaller than `under` bytes: nothing usable written
  failed,    // with the reason
};

// The window log a patch of `target` from `base` is made with, zstd's for --patch-from: one
// above the highest bit of the larger length (so the window holds it, and a byte of the base
// is in reach from the same place in the file), at least zstd's smallest.
unsigned patchWindowLog(uint64_t baseLength, uint64_t targetLength);

// Writes the patch that turns `base` (empty: from nothing) into `target` to `out` (from its
// current position), stopping as soon as it reaches `under` bytes. The inputs are read in
// place (the caller maps them). The compressor's memory is its match tables for `level`
// and, with a base, its worker's buffer of one window of the file and three sections (64 MiB
// each at level 19) and a long-distance table of a sixteenth of the window.
PatchOutcome makePatch(std::span<const uint8_t> base, std::span<const uint8_t> target, int level,
                       uint64_t under, int out, MadePatch& made, std::string& error);

// A read-only mapping of a whole file, for patching it in place.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // The file's `length` bytes (0: no mapping, an empty span); none with the reason when it
  // cannot be mapped or is not that long.
  static std::optional<MappedFile> open(const std::string& path, uint64_t length,
                                        std::string& error);
  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(address_), static_cast<size_t>(length_)};
  }

 private:
  void* address_ = nullptr;
  uint64_t length_ = 0;
};

}  // namespace loader::server
