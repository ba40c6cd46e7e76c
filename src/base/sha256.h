#pragma once
// SHA-256, for the digests a publisher signs: of every file it publishes, and of its keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/text.h"

namespace loader {

using Sha256Digest = std::array<uint8_t, 32>;

// A digest fed piece by piece, so a file is hashed as it streams in.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const uint8_t* bytes, size_t length);
  // The digest of everything fed since construction or the last reset(); the state is reset.
  Sha256Digest finish();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256Of(std::span<const uint8_t> bytes);
Sha256Digest sha256Of(BytesView bytes);

// 64 lowercase hexadecimal digits.
Bytes hexText(std::span<const uint8_t> bytes);
// The digest of exactly 64 hexadecimal digits (either case); none for anything else.
bool parseSha256Hex(BytesView text, Sha256Digest& digest);

}  // namespace loader
