#include "update/download_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tiny_pe.h"
#include "base/manifest_encoder.h"
#include "http/reply_reader.h"
#include "update/manifest_decoder.h"

namespace loader {
namespace {

// Keeps what arrives, and can refuse the content or a write as a full disk would.
class RecordingTarget final : public ContentTarget {
 public:
  bool beginContent(uint64_t length) override {
    ++begins;
    announced = length;
    return !refuseBegin;
  }
  bool writeContent(const uint8_t* bytes, size_t length) override {
    if (refuseWritesAfter != npos && content.size() + length > refuseWritesAfter) return false;
    content.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  static constexpr size_t npos = static_cast<size_t>(-1);
  int begins = 0;
  uint64_t announced = 0;
  Bytes content;
  bool refuseBegin = false;
  size_t refuseWritesAfter = npos;
};

Bytes asBytes(const ManifestBody& body) { return Bytes(body.begin(), body.end()); }

Bytes download(Bytes name, Bytes value, Bytes data) {
  return asBytes(encodeManifest(ManifestTree{std::move(name), std::move(value), std::move(data), {}, {}}));
}

Bytes dataBlockOf(const RawXmlDocument& document) {
  const auto block = document.dataBlock();
  return Bytes(block.begin(), block.end());
}

std::vector<std::pair<Bytes, Text>> attributesOf(const RawXmlDocument& document) {
  std::vector<std::pair<Bytes, Text>> all;
  for (const ManifestNode& node : document.nodes()) {
    for (const auto& [name, value] : node.attributes()) all.emplace_back(name, value);
    all.emplace_back("<end of node>", Text());
  }
  return all;
}

struct Outcome {
  bool taken = true;
  bool streamed = false;
  bool image = false;
  Bytes content;
  RawXmlDocument document;
};

// Feeds `body` in the blocks that the cut offsets give.
Outcome decodeInBlocks(const Bytes& body, const std::vector<size_t>& cuts) {
  Outcome outcome;
  RecordingTarget target;
  DownloadBodyDecoder decoder(static_cast<uint32_t>(body.size()), target);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (size_t end : ends) {
    if (end < from) continue;
    outcome.taken = outcome.taken &&
        decoder.take(reinterpret_cast<const uint8_t*>(body.data()) + from, end - from);
    from = end;
  }
  decoder.finish(outcome.document);
  outcome.streamed = decoder.streamed();
  const std::optional<DownloadBodyState> state = decoder.state();
  outcome.image = state && state->firstBytes[0] == 'M' && state->firstBytes[1] == 'Z';
  outcome.content = target.content;
  if (outcome.streamed) {
    EXPECT_EQ(target.announced, decoder.contentLength());
  }
  return outcome;
}

// Every way a peer may split a body must give what decoding the whole body at once gives:
// the same names, entries and data block, the data block's content (less the 8 bytes of
// counts) going to the file instead of memory whenever there is any, and the first bytes
// kept for the record (compared with the file when a later run continues it) as they came.
TEST(DownloadBodyDecoder, AnySplitGivesTheWholeBodysDocumentAndFile) {
  ManifestWriter refusedName;  // a name length reaching the end of the body is refused
  refusedName.writeZeros(4);
  refusedName.writeUint32(1000);
  refusedName.writeZeros(40);
  // A string may not end exactly at the end of the body: the length is refused and what it
  // claimed is read as the following fields, here an empty value and a data node.
  ManifestWriter nameToTheEnd;
  nameToTheEnd.writeZeros(4);
  nameToTheEnd.writeUint32(4 + 12 + 4 + 20 + 8);
  nameToTheEnd.writeString("");
  nameToTheEnd.writeZeros(12);
  nameToTheEnd.writeCount(20);
  nameToTheEnd.writeBytes(BytesView("twenty bytes of data"));
  nameToTheEnd.writeZeros(8);
  ManifestWriter negativeData;
  negativeData.beginNode("root", "", {}, {}, 0);
  ManifestWriter dataThenMore;  // bytes after the data node are part of the data block
  dataThenMore.beginNode("file", "v", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("MZ\x90"), 3), {}, 0);
  dataThenMore.writeBytes(BytesView("tail after the counts"));
  // A data block of its 8 count bytes alone holds no content: nothing to stream.
  ManifestWriter countsOnly;
  countsOnly.writeZeros(4);
  countsOnly.writeString("file");
  countsOnly.writeString("v");
  countsOnly.writeZeros(12);
  countsOnly.writeCount(8);
  countsOnly.writeCount(0);
  countsOnly.writeCount(0);
  const std::vector<uint8_t> pe = loader::testing::tinyPe();
  const Bytes unsignedImage(pe.begin(), pe.end());
  // What the check of a signed image reads at its end: a WIN_CERTIFICATE entry (length,
  // revision 2.0, PKCS #7 type) and its content.
  Bytes signedImage = unsignedImage + Bytes("\x18\0\0\0\0\x02\x02\0", 8) + Bytes(16, '\x30');
  Bytes bigContent(5000, '\0');
  for (size_t i = 0; i < bigContent.size(); ++i) bigContent[i] = static_cast<char>(i * 31 + 7);

  struct Case {
    const char* label;
    Bytes body;
    bool streamed;
    bool image;  // the first bytes kept for the record are those of an executable image
  };
  const std::vector<Case> cases = {
      {"file content", download("", "", "hello, world"), true, false},
      {"one byte of content", download("", "", "x"), true, false},
      {"just the M of an image", download("", "", "M"), true, false},
      {"executable image", download("", "", "MZ\x90\x00rest"), true, true},
      {"signed image", download("tarvik.exe", "", signedImage), true, true},
      {"unsigned image", download("", "", unsignedImage), true, true},
      {"an M, then no Z", download("", "", "Mark: no image"), true, false},
      {"larger content", download("", "", bigContent), true, false},
      {"named data node, an error by its name", download("error", "Нет файла", "abc"), true,
       false},
      {"error reply", asBytes(encodeManifest(ManifestTree{"ERROR", "No such file", "", {}, {}})),
       false, false},
      {"list with attributes", asBytes(encodeManifest(ManifestTree{
                                   "list", "", "", {}, {ManifestTree{"f", "", "", {"FileName=a", "Size=5"}, {}}}})),
       false, false},
      {"name length beyond the body", asBytes(refusedName.take()), false, false},
      {"name ending at the end of the body", asBytes(nameToTheEnd.take()), true, false},
      {"root without data", asBytes(negativeData.take()), false, false},
      {"data block of only its counts", asBytes(countsOnly.take()), false, false},
      {"data and bytes after the node", asBytes(dataThenMore.take()), true, true},
      {"body shorter than a node header", Bytes("\0\0\0", 3), false, false},
  };
  for (const Case& c : cases) {
    const RawXmlDocument whole = decodeManifest(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()));
    const Bytes wholeBlock = dataBlockOf(whole);
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      // Two blocks split at `cut`, and a third way: a byte at a time from there on.
      std::vector<size_t> trickle{cut};
      for (size_t i = cut + 1; i < c.body.size() && i < cut + 64; ++i) trickle.push_back(i);
      for (const auto& cuts : {std::vector<size_t>{cut}, trickle}) {
        SCOPED_TRACE(::testing::Message() << c.label << ", blocks from " << cut << " (" << cuts.size() << " cuts)");
        const Outcome outcome = decodeInBlocks(c.body, cuts);
        ASSERT_TRUE(outcome.taken);
        EXPECT_EQ(outcome.streamed, c.streamed);
        EXPECT_EQ(outcome.image, c.image);
        EXPECT_EQ(outcome.document.hasContent(), whole.hasContent());
        EXPECT_EQ(outcome.document.lastName(), whole.lastName());
        EXPECT_EQ(outcome.document.lastValue(), whole.lastValue());
        EXPECT_EQ(attributesOf(outcome.document), attributesOf(whole));
        if (c.streamed) {
          ASSERT_GT(wholeBlock.size(), 8u);
          EXPECT_TRUE(outcome.content == wholeBlock.substr(0, wholeBlock.size() - 8));
          EXPECT_TRUE(dataBlockOf(outcome.document).empty());
        } else {
          EXPECT_TRUE(outcome.content.empty());
          EXPECT_TRUE(dataBlockOf(outcome.document) == wholeBlock);
        }
      }
      // The big body's every offset in two blocks is enough; the trickle runs are slow there.
      if (c.body.size() > 1000 && cut > 200) cut += 97;
    }
  }
}

TEST(DownloadBodyDecoder, ContentLengthAndFirstBytesAreKnownFromTheFirstBlock) {
  const Bytes body = download("", "", "MZ rest of an image");
  RecordingTarget target;
  DownloadBodyDecoder decoder(static_cast<uint32_t>(body.size()), target);
  // Everything but the last byte: the content is announced whole before it arrived.
  ASSERT_TRUE(decoder.take(reinterpret_cast<const uint8_t*>(body.data()), body.size() - 1));
  EXPECT_TRUE(decoder.streamed());
  EXPECT_EQ(target.announced, 19u);
  EXPECT_EQ(target.begins, 1);
  ASSERT_TRUE(decoder.state().has_value());
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(decoder.state()->firstBytes), 2), "MZ");

  RecordingTarget other;
  const Bytes text = download("", "", "M but no Z");
  DownloadBodyDecoder textDecoder(static_cast<uint32_t>(text.size()), other);
  ASSERT_TRUE(textDecoder.take(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(textDecoder.state().has_value());
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(textDecoder.state()->firstBytes), 2), "M ");
}

// A target that has no room fails the body at once; so does a body that would have to be
// held in memory beyond the bound of held replies.
TEST(DownloadBodyDecoder, RefusalsEndTheBody) {
  const Bytes body = download("", "", Bytes(3000, 'c'));
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  {
    RecordingTarget full;
    full.refuseBegin = true;
    DownloadBodyDecoder decoder(static_cast<uint32_t>(body.size()), full);
    EXPECT_FALSE(decoder.take(bytes, 100));
    EXPECT_TRUE(full.content.empty());
    EXPECT_FALSE(decoder.heldTooMuch());
  }
  {
    RecordingTarget fillsUp;
    fillsUp.refuseWritesAfter = 1000;
    DownloadBodyDecoder decoder(static_cast<uint32_t>(body.size()), fillsUp);
    EXPECT_TRUE(decoder.take(bytes, 500));
    EXPECT_FALSE(decoder.take(bytes + 500, 1000));
  }
  {
    // A body that is no download: a list root whose one attribute is longer than the bound.
    ManifestWriter writer;
    writer.writeZeros(4);
    writer.writeString("");
    writer.writeString("");
    writer.writeZeros(12);
    writer.writeCount(0);
    writer.writeCount(1);
    const ManifestBody start = writer.take();
    const uint32_t length = heldReplyLimit + 1024;
    RecordingTarget target;
    DownloadBodyDecoder decoder(length, target);
    ASSERT_TRUE(decoder.take(start.data(), start.size()));
    const std::vector<uint8_t> block(1 << 20, 'a');
    bool taken = true;
    for (uint64_t fed = start.size(); taken && fed < length; fed += block.size()) {
      taken = decoder.take(block.data(), block.size());
    }
    EXPECT_FALSE(taken);
    EXPECT_TRUE(decoder.heldTooMuch());
    EXPECT_EQ(target.begins, 0);
  }
}

}  // namespace
}  // namespace loader
