#pragma once
// Decoder of a patch as it arrives: one zstd frame made with the base file's bytes as its
// reference (what `zstd --patch-from=BASE` writes; the patch from nothing is the same frame
// made without a reference). The decoded bytes go to a sink block by block and must come to
// exactly the length the file is known to have. Pure: bytes in, calls on the sink, a result
// out.
//
// Memory: the decoder keeps the last window of output, at most the smaller of the length and
// the frame's window. A frame that declares its length (zstd does for every patch it makes
// from files) is judged by it before any byte is decoded; one that does not may ask for a
// window of up to the base and the file together, rounded up to a power of two, and never
// more than 2^maxWindowLog bytes.
//
// The frame's checksum covers the decoded bytes and is read at its end: bytes the sink was
// given before a failure are no part of any file and go with the staged file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct ZSTD_DCtx_s;

namespace loader {

// Where the decoded bytes go.
class PatchSink {
 public:
  virtual ~PatchSink() = default;
  // The next decoded bytes, in order; false when they cannot be kept.
  virtual bool writeDecoded(const uint8_t* bytes, size_t length) = 0;
};

enum class PatchProblem {
  none,
  // Not one zstd frame (another format, a skippable frame).
  notAPatch,
  // Made against a dictionary: no patch of ours is.
  otherReference,
  // The frame asks for more memory than a patch of this file can need.
  windowTooLarge,
  // More bytes than the file has, said by the frame or decoded.
  longerThanFile,
  // Fewer bytes than the file has, said by the frame or found at its end.
  shorterThanFile,
  // The frame's data is damaged, or refers to bytes that are not there.
  corrupt,
  // The decoded bytes are not those the patch was made to give: another base, or damage.
  checksumMismatch,
  // The patch ended before its frame did.
  cutShort,
  // Bytes after the frame (a second frame or anything else).
  trailingBytes,
  // The sink refused bytes.
  sinkRefused,
  outOfMemory,
};

// A few words for the log, in its language (English).
std::string_view patchProblemText(PatchProblem problem);

class PatchDecoder {
 public:
  // The largest window a frame may ask for: 2^29 bytes, what zstd --patch-from gives a file of
  // 256 to 512 MiB.
  static constexpr unsigned maxWindowLog = 29;

  // `reference` stays in place, unchanged, as long as the decoder exists; `length` is the
  // exact number of bytes the patch must decode to.
  PatchDecoder(std::span<const uint8_t> reference, uint64_t length, PatchSink& sink);
  ~PatchDecoder();
  PatchDecoder(const PatchDecoder&) = delete;
  PatchDecoder& operator=(const PatchDecoder&) = delete;

  // The next bytes of the patch, in blocks of any sizes. False once the patch has failed
  // (problem() tells); the sink is not called again after that.
  bool take(const uint8_t* bytes, size_t length);
  // After the last byte: none when the whole frame came, decoded to exactly `length` bytes
  // and matched its checksum.
  PatchProblem finish();

  PatchProblem problem() const { return problem_; }
  // Decoded bytes the sink took.
  uint64_t written() const { return written_; }

 private:
  struct FreeContext {
    void operator()(ZSTD_DCtx_s* context) const;
  };

  bool fail(PatchProblem problem);
  // Reads the frame header from what arrived so far; false when the patch fails on it.
  bool judgeHeader(const uint8_t*& bytes, size_t& length);
  bool decode(const uint8_t* bytes, size_t length);

  std::span<const uint8_t> reference_;
  uint64_t length_;
  PatchSink& sink_;
  std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
  unsigned windowLog_ = 0;
  // The frame header's bytes until it is complete.
  std::vector<uint8_t> header_;
  bool headerJudged_ = false;
  bool frameEnded_ = false;
  std::vector<uint8_t> output_;
  uint64_t written_ = 0;
  PatchProblem problem_ = PatchProblem::none;
};

}  // namespace loader
