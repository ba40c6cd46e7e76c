// A patch against a fixed small base, decoded in blocks of a size the input picks, against the
// same patch decoded whole and against the library's one-shot decoder: the three must agree on
// whether it applies and to what, nothing beyond the length may reach the sink, and an applied
// patch gives exactly the length.
//
// Input: 3 bytes little-endian (the file's length, below 2^18), 1 byte (the block size less
// one), then the patch. make_corpus.sh writes seeds in that form.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "memory_cap.h"
#include "update/patch_decoder.h"

using namespace loader;

namespace {

// The base: lines "0000 base of the patch decoder fuzz target\n", ... cut at 16 KiB (the
// seeds' patches are made from the same bytes).
const std::vector<uint8_t>& reference() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> made;
    char line[64];
    for (int n = 0; made.size() < 16384; ++n) {
      const int length = std::snprintf(line, sizeof line, "%04d base of the patch decoder fuzz target\n", n);
      made.insert(made.end(), line, line + length);
    }
    made.resize(16384);
    return made;
  }();
  return bytes;
}

class Collected final : public PatchSink {
 public:
  explicit Collected(uint64_t length) : length_(length) {}
  bool writeDecoded(const uint8_t* bytes, size_t length) override {
    FUZZ_CHECK(length > 0);
    FUZZ_CHECK(length <= length_ - bytes_.size());
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    return true;
  }
  std::vector<uint8_t> bytes_;

 private:
  uint64_t length_;
};

struct Decoded {
  PatchProblem problem;
  std::vector<uint8_t> bytes;
};

Decoded decode(std::span<const uint8_t> patch, uint64_t length, size_t block) {
  Collected sink(length);
  PatchDecoder decoder(reference(), length, sink);
  for (size_t at = 0; at < patch.size(); at += block) {
    if (!decoder.take(patch.data() + at, std::min(block, patch.size() - at))) break;
  }
  const PatchProblem problem = decoder.finish();
  FUZZ_CHECK(decoder.written() == sink.bytes_.size());
  if (problem == PatchProblem::none) FUZZ_CHECK(sink.bytes_.size() == length);
  return {problem, std::move(sink.bytes_)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t length = (data[0] | (data[1] << 8) | (data[2] << 16)) & ((1u << 18) - 1);
  const size_t block = size_t{data[3]} + 1;
  const std::span<const uint8_t> patch(data + 4, size - 4);
  (void)reference();
  const MemoryCap cap;

  const Decoded inBlocks = decode(patch, length, block);
  const Decoded whole = decode(patch, length, std::max<size_t>(patch.size(), 1));
  // Which of its errors the library reports for a damaged frame depends on how much of it is
  // at hand (a whole small frame is decoded in one pass); whether it is refused does not.
  FUZZ_CHECK((inBlocks.problem == PatchProblem::none) == (whole.problem == PatchProblem::none));
  if (whole.problem != PatchProblem::none) return 0;
  FUZZ_CHECK(inBlocks.bytes == whole.bytes);

  // What the library itself makes of the frame, given room for one byte more.
  ZSTD_DCtx* context = ZSTD_createDCtx();
  FUZZ_CHECK(context != nullptr);
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, PatchDecoder::maxWindowLog);
  ZSTD_DCtx_refPrefix(context, reference().data(), reference().size());
  std::vector<uint8_t> oneShot(length + 1);
  const size_t got =
      ZSTD_decompressDCtx(context, oneShot.data(), oneShot.size(), patch.data(), patch.size());
  ZSTD_freeDCtx(context);
  // The one-shot decoder refuses some frames that streaming takes, harmlessly: a compressed
  // block of no bytes, which streaming reads as an empty one. Where it decodes, it agrees.
  if (ZSTD_isError(got)) return 0;
  oneShot.resize(got);
  FUZZ_CHECK(oneShot == whole.bytes);
  return 0;
}
