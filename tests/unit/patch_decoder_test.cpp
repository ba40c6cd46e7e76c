// Patches made by the zstd command line (tests/support/make_patch_fixtures.py, at build time)
// applied block by block, and the ways a patch can be wrong.
#include "update/patch_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "../support/temporary_folder.h"

namespace loader {
namespace {

struct Fixture {
  Bytes base;
  Bytes next;
  Bytes patch;
};

Fixture fixture(const std::string& name) {
  const std::string stem = std::string(PATCH_FIXTURES_DIR) + "/" + name;
  Fixture made{testing::readFile(stem + ".base"), testing::readFile(stem + ".new"),
               testing::readFile(stem + ".zst")};
  if (made.patch.empty()) ADD_FAILURE() << "no patch fixture " << stem << ".zst";
  return made;
}

std::span<const uint8_t> bytesOf(BytesView bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

class Collected final : public PatchSink {
 public:
  explicit Collected(size_t refuseAfter = SIZE_MAX) : refuseAfter_(refuseAfter) {}
  bool writeDecoded(const uint8_t* bytes, size_t length) override {
    if (bytes_.size() + length > refuseAfter_) return false;
    bytes_.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  size_t refuseAfter_;
  Bytes bytes_;
};

struct Applied {
  PatchProblem problem;
  Bytes output;
};

// Gives the decoder the patch in blocks of `block` bytes, as a download hands them over.
Applied apply(BytesView patch, BytesView reference, uint64_t length, size_t block,
              size_t refuseAfter = SIZE_MAX) {
  Collected sink(refuseAfter);
  PatchDecoder decoder(bytesOf(reference), length, sink);
  for (size_t at = 0; at < patch.size(); at += block) {
    const BytesView part = patch.substr(at, block);
    if (!decoder.take(reinterpret_cast<const uint8_t*>(part.data()), part.size())) break;
  }
  const PatchProblem problem = decoder.finish();
  EXPECT_EQ(decoder.written(), sink.bytes().size());
  // Nothing beyond the length ever reaches the sink, however the patch is made.
  EXPECT_LE(sink.bytes().size(), length);
  return {problem, sink.bytes()};
}

TEST(PatchDecoder, AppliesPatchesMadeByZstdInBlocksOfAnySize) {
  // text: an edited text file, level 19 with long matching; binary: 1 % of random bytes
  // changed in scattered runs, the default level; shifted: the base moved by 100 KiB, so every
  // match reaches far back; nothing: the file compressed alone; unsized: a frame that does not
  // declare its length.
  const char* const cases[] = {"text", "binary", "shifted", "nothing", "small", "unsized"};
  for (const char* name : cases) {
    const Fixture made = fixture(name);
    for (size_t block : {size_t{1}, size_t{65536}, made.patch.size()}) {
      SCOPED_TRACE(std::string(name) + " in blocks of " + std::to_string(block));
      const Applied applied = apply(made.patch, made.base, made.next.size(), block);
      EXPECT_EQ(applied.problem, PatchProblem::none) << patchProblemText(applied.problem);
      EXPECT_TRUE(applied.output == made.next);
    }
  }
}

// The patch's frame with its header changed by `edit`, which gets the header's first bytes.
Bytes withHeader(Bytes patch, void (*edit)(Bytes& patch)) {
  edit(patch);
  return patch;
}

TEST(PatchDecoder, RefusesWhatIsNoPatchOfThisFileToThisLength) {
  const Fixture text = fixture("text");
  const Fixture nothing = fixture("nothing");
  const Fixture unsized = fixture("unsized");
  const Fixture binary = fixture("binary");
  Bytes otherBase = text.base;
  otherBase[otherBase.size() / 2] ^= 0x20;
  Bytes changed = binary.patch;
  changed[changed.size() / 2] ^= 0x01;
  const Bytes skippable = Bytes("\x50\x2A\x4D\x18\x04\x00\x00\x00skip", 12) + text.patch;

  struct Case {
    const char* label;
    Bytes patch;
    Bytes reference;
    uint64_t length;
    PatchProblem expected;
  };
  const uint64_t textLength = text.next.size();
  const Case cases[] = {
      {"no bytes at all", "", text.base, textLength, PatchProblem::cutShort},
      {"cut in the header", text.patch.substr(0, 3), text.base, textLength,
       PatchProblem::cutShort},
      {"cut in the middle", text.patch.substr(0, text.patch.size() / 2), text.base, textLength,
       PatchProblem::cutShort},
      {"its last byte missing", text.patch.substr(0, text.patch.size() - 1), text.base,
       textLength, PatchProblem::cutShort},
      {"a byte after the frame", text.patch + '\0', text.base, textLength,
       PatchProblem::trailingBytes},
      {"a second frame", text.patch + text.patch, text.base, textLength,
       PatchProblem::trailingBytes},
      {"one byte changed", changed, binary.base, binary.next.size(), PatchProblem::corrupt},
      {"a file one byte shorter than the frame says", text.patch, text.base, textLength - 1,
       PatchProblem::longerThanFile},
      {"a file one byte longer than the frame says", text.patch, text.base, textLength + 1,
       PatchProblem::shorterThanFile},
      {"no length in the frame, one byte more than the file", unsized.patch, unsized.base,
       unsized.next.size() - 1, PatchProblem::longerThanFile},
      {"no length in the frame, one byte less than the file", unsized.patch, unsized.base,
       unsized.next.size() + 1, PatchProblem::shorterThanFile},
      {"a base with one byte changed", text.patch, otherBase, textLength,
       PatchProblem::checksumMismatch},
      {"another file as the base", text.patch, binary.base, textLength,
       PatchProblem::checksumMismatch},
      {"no base for a patch that needs one", text.patch, "", textLength, PatchProblem::corrupt},
      {"made against a dictionary", withHeader(nothing.patch,
                                               [](Bytes& p) {
                                                 // Dictionary_ID_flag 1 and a one-byte ID,
                                                 // ahead of the content size.
                                                 p[4] = static_cast<char>(p[4] | 0x01);
                                                 p.insert(5, 1, '\x2A');
                                               }),
       "", nothing.next.size(), PatchProblem::otherReference},
      {"a window of 2^29 for a small file", withHeader(unsized.patch,
                                                      [](Bytes& p) {
                                                        p[5] = static_cast<char>((29 - 10) << 3);
                                                      }),
       unsized.base, unsized.next.size(), PatchProblem::windowTooLarge},
      // What a file of 1 GiB might need, and beyond what any patch is given.
      {"a window of 2^30 for a file of 1 GiB", withHeader(unsized.patch,
                                                         [](Bytes& p) {
                                                           p[5] = static_cast<char>((30 - 10) << 3);
                                                         }),
       unsized.base, uint64_t{1} << 30, PatchProblem::windowTooLarge},
      {"a skippable frame first", skippable, text.base, textLength, PatchProblem::notAPatch},
      {"not zstd at all", Bytes("PK\x03\x04 an archive of another kind", 30), text.base,
       textLength, PatchProblem::notAPatch},
  };
  for (const Case& c : cases) {
    for (size_t block : {size_t{1}, size_t{65536}}) {
      SCOPED_TRACE(std::string(c.label) + " in blocks of " + std::to_string(block));
      const Applied applied = apply(c.patch, c.reference, c.length, block);
      EXPECT_EQ(applied.problem, c.expected) << patchProblemText(applied.problem);
    }
  }
}

TEST(PatchDecoder, NoChangedByteOfAPatchGivesOtherBytes) {
  // Every byte of a small patch changed in turn: the decoder refuses it, or it still gives
  // the file exactly (a bit the format ignores).
  const Fixture small = fixture("small");
  for (size_t at = 0; at < small.patch.size(); ++at) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes patch = small.patch;
      patch[at] = static_cast<char>(patch[at] ^ flip);
      const Applied applied = apply(patch, small.base, small.next.size(), 7);
      if (applied.problem == PatchProblem::none) {
        EXPECT_TRUE(applied.output == small.next) << "byte " << at << " ^ " << int{flip};
      }
    }
  }
}

TEST(PatchDecoder, StopsAtTheFirstBlockTheSinkRefuses) {
  const Fixture binary = fixture("binary");
  Collected sink(100000);
  PatchDecoder decoder(bytesOf(binary.base), binary.next.size(), sink);
  const auto* bytes = reinterpret_cast<const uint8_t*>(binary.patch.data());
  EXPECT_FALSE(decoder.take(bytes, binary.patch.size()));
  EXPECT_EQ(decoder.problem(), PatchProblem::sinkRefused);
  const uint64_t taken = decoder.written();
  // Nothing more is decoded or written after the failure.
  EXPECT_FALSE(decoder.take(bytes, 1));
  EXPECT_EQ(decoder.finish(), PatchProblem::sinkRefused);
  EXPECT_EQ(decoder.written(), taken);
  EXPECT_EQ(sink.bytes(), binary.next.substr(0, sink.bytes().size()));
}

}  // namespace
}  // namespace loader
