#include "update/patch_decoder.h"

// The frame header's fields (ZSTD_getFrameHeader) are of the library's advanced interface;
// both builds link the library statically or at the version they were built against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>

namespace loader {

namespace {

// The smallest window a frame can have.
constexpr unsigned minWindowLog = 10;

// The window a patch of `total` bytes of base and file together can need: zstd sizes a
// patch's window to cover them, rounded up to a power of two.
unsigned windowLogFor(uint64_t total) {
  const unsigned log = total <= 1 ? 0 : static_cast<unsigned>(std::bit_width(total - 1));
  return std::clamp(log, minWindowLog, PatchDecoder::maxWindowLog);
}

PatchProblem problemOf(size_t result) {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
      return PatchProblem::checksumMismatch;
    case ZSTD_error_memory_allocation:
      return PatchProblem::outOfMemory;
    case ZSTD_error_frameParameter_windowTooLarge:
      return PatchProblem::windowTooLarge;
    case ZSTD_error_dictionary_wrong:
      return PatchProblem::otherReference;
    case ZSTD_error_prefix_unknown:
      return PatchProblem::notAPatch;
    default:
      return PatchProblem::corrupt;
  }
}

}  // namespace

std::string_view patchProblemText(PatchProblem problem) {
  switch (problem) {
    case PatchProblem::none:
      return "applied";
    case PatchProblem::notAPatch:
      return "the patch is not a zstd frame";
    case PatchProblem::otherReference:
      return "the patch was made against a dictionary, not against the file";
    case PatchProblem::windowTooLarge:
      return "the patch asks for more memory than the file can need";
    case PatchProblem::longerThanFile:
      return "the patch decodes to more bytes than the file has";
    case PatchProblem::shorterThanFile:
      return "the patch decodes to fewer bytes than the file has";
    case PatchProblem::corrupt:
      return "the patch is damaged or does not fit the local file";
    case PatchProblem::checksumMismatch:
      return "the patched bytes fail the patch's checksum: another base, or damage";
    case PatchProblem::cutShort:
      return "the patch ended before its frame";
    case PatchProblem::trailingBytes:
      return "bytes follow the patch's frame";
    case PatchProblem::sinkRefused:
      return "the patched bytes could not be written";
    case PatchProblem::outOfMemory:
      return "not enough memory to apply the patch";
  }
  return "unknown patch problem";
}

void PatchDecoder::FreeContext::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

PatchDecoder::PatchDecoder(std::span<const uint8_t> reference, uint64_t length, PatchSink& sink)
    : reference_(reference), length_(length), sink_(sink), context_(ZSTD_createDCtx()) {
  const uint64_t total = reference.size() > UINT64_MAX - length ? UINT64_MAX
                                                                 : reference.size() + length;
  windowLog_ = windowLogFor(total);
  if (!context_) {
    fail(PatchProblem::outOfMemory);
    return;
  }
  // The library's own bound, for frames whose window the header check lets through because
  // their declared length keeps the memory small.
  const size_t set = ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax,
                                            static_cast<int>(maxWindowLog));
  // The base is referred to where it lies, read as plain bytes: a base that happens to begin
  // like a zstd dictionary is not taken for one.
  const size_t referred = ZSTD_DCtx_refPrefix(context_.get(), reference.data(), reference.size());
  if (ZSTD_isError(set) || ZSTD_isError(referred)) {
    fail(PatchProblem::outOfMemory);
    return;
  }
  output_.resize(ZSTD_DStreamOutSize());
}

PatchDecoder::~PatchDecoder() = default;

bool PatchDecoder::fail(PatchProblem problem) {
  if (problem_ == PatchProblem::none) problem_ = problem;
  return false;
}

bool PatchDecoder::take(const uint8_t* bytes, size_t length) {
  if (problem_ != PatchProblem::none) return false;
  if (length == 0) return true;
  if (!headerJudged_) {
    if (!judgeHeader(bytes, length)) return false;
    if (!headerJudged_ || length == 0) return true;
  }
  // A frame short enough to end among the header's bytes has ended before the rest.
  if (frameEnded_) return fail(PatchProblem::trailingBytes);
  return decode(bytes, length);
}

bool PatchDecoder::judgeHeader(const uint8_t*& bytes, size_t& length) {
  const size_t copied = std::min(length, size_t{ZSTD_FRAMEHEADERSIZE_MAX} - header_.size());
  header_.insert(header_.end(), bytes, bytes + copied);
  bytes += copied;
  length -= copied;
  ZSTD_frameHeader header{};
  const size_t needed = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
  if (ZSTD_isError(needed)) return fail(PatchProblem::notAPatch);
  // More bytes to come: everything that arrived is held.
  if (needed != 0) return true;
  if (header.frameType != ZSTD_frame) return fail(PatchProblem::notAPatch);
  if (header.dictID != 0) return fail(PatchProblem::otherReference);
  uint64_t memory = header.windowSize;
  const uint64_t declared = header.frameContentSize;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > length_) return fail(PatchProblem::longerThanFile);
    if (declared < length_) return fail(PatchProblem::shorterThanFile);
    memory = std::min(memory, declared);
  }
  if (memory > (uint64_t{1} << windowLog_)) return fail(PatchProblem::windowTooLarge);
  headerJudged_ = true;
  std::vector<uint8_t> held;
  held.swap(header_);
  return decode(held.data(), held.size());
}

bool PatchDecoder::decode(const uint8_t* bytes, size_t length) {
  ZSTD_inBuffer input{bytes, length, 0};
  for (;;) {
    ZSTD_outBuffer output{output_.data(), output_.size(), 0};
    const size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
    if (ZSTD_isError(result)) return fail(problemOf(result));
    if (output.pos > 0) {
      if (output.pos > length_ - written_) return fail(PatchProblem::longerThanFile);
      if (!sink_.writeDecoded(output_.data(), output.pos)) return fail(PatchProblem::sinkRefused);
      written_ += output.pos;
    }
    if (result == 0) {
      // The frame is complete and everything it holds was handed over; the stream would
      // begin a new frame with whatever follows.
      frameEnded_ = true;
      return input.pos == input.size || fail(PatchProblem::trailingBytes);
    }
    // A full output buffer may leave decoded bytes behind: only a partly filled one shows that
    // the decoder needs more input.
    if (input.pos == input.size && output.pos < output.size) return true;
  }
}

PatchProblem PatchDecoder::finish() {
  if (problem_ != PatchProblem::none) return problem_;
  if (!frameEnded_) {
    fail(PatchProblem::cutShort);
  } else if (written_ < length_) {
    fail(PatchProblem::shorterThanFile);
  }
  return problem_;
}

}  // namespace loader
