// What a staged file says of its own bytes, the same on every system: the platform files
// give it only reads at an offset through the handle held.
#include "platform/files.h"

#include <algorithm>
#include <vector>

namespace loader::platform {

namespace {

// Kept bytes are read back in blocks of this size: large enough that the system calls cost
// nothing beside the hashing, small enough for thousands of downloads at once.
constexpr size_t readBackBlock = 256 * 1024;

}  // namespace

std::optional<Bytes> StagedFile::head(size_t count) const {
  Bytes bytes(static_cast<size_t>(std::min<uint64_t>(count, written_)), '\0');
  if (!readAt(0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())) return std::nullopt;
  return bytes;
}

void StagedFile::restartDigest() {
  sealedDigest_.reset();
  if (digestKind_ == StagedDigest::none) return;
  if (digest_) {
    digest_->reset();
  } else {
    digest_.emplace();
  }
}

bool StagedFile::digestKeptBytes(uint64_t kept) {
  restartDigest();
  if (!digest_) return true;
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(kept, readBackBlock)));
  for (uint64_t at = 0; at < kept;) {
    const auto part = static_cast<size_t>(std::min<uint64_t>(kept - at, block.size()));
    if (!readAt(at, block.data(), part)) return false;
    digest_->update(block.data(), part);
    at += part;
  }
  return true;
}

std::optional<Sha256Digest> StagedFile::contentDigest() {
  // A file that went (discarded, kept or installed) has no bytes of its own any more.
  if (handle_ == -1) return std::nullopt;
  if (digest_) {
    sealedDigest_ = digest_->finish();
    digest_.reset();
  }
  return sealedDigest_;
}

}  // namespace loader::platform
