/*
 * Checks the encoder in two ways: against bytes written out by hand, and by decoding its output
 * again. The round trips cover file lists, error replies, file contents and nested trees. The
 * decoder sorts entries by Size, so the expected order in these tests is largest first and not the
 * order written.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/manifest_encoder.h"
#include "platform/codepage.h"
#include "update/manifest_decoder.h"

namespace loader {
namespace {

// Turns the body into a byte string so that it can be compared with a literal of known length.
Bytes asBytes(const ManifestBody& body) { return Bytes(body.begin(), body.end()); }

// The wire layout written out by hand, so that the encoder and the decoder cannot agree on
// a mistake.
TEST(ManifestEncoder, WritesTheWireLayout) {
  const ManifestBody node = encodeManifest(
      {.name = "n", .value = "v", .data = {}, .attributes = {"a=b"}, .children = {}});
  // Counts and lengths are 4 bytes with the lowest byte first. The total of 53 is 4 + 5 + 5 + 12 +
  // 4 + 4 + 7 + 8 + 4, and it must be passed because the literal is full of zero bytes.
  EXPECT_EQ(asBytes(node), Bytes("\0\0\0\0"          // header
                                 "\1\0\0\0n"         // name
                                 "\1\0\0\0v"         // value
                                 "\0\0\0\0\0\0\0\0\0\0\0\0"  // reserved
                                 "\0\0\0\0"          // data length
                                 "\1\0\0\0"          // attribute count
                                 "\3\0\0\0a=b"       // attribute text
                                 "\0\0\0\0\0\0\0\0"  // reserved
                                 "\0\0\0\0",         // child count
                                 53));

  const uint8_t content[] = {'h', 'i'};
  // Same layout with an empty name and value, and the data directly after its length: 4 + 4 + 4 +
  // 12 + 6 + 4 + 4 = 38.
  EXPECT_EQ(asBytes(encodeFileContent(content)), Bytes("\0\0\0\0"
                                                       "\0\0\0\0"
                                                       "\0\0\0\0"
                                                       "\0\0\0\0\0\0\0\0\0\0\0\0"
                                                       "\2\0\0\0hi"
                                                       "\0\0\0\0"
                                                       "\0\0\0\0",
                                                       38));
}

TEST(ManifestEncoder, FileListRoundTripsLargestFirst) {
  const std::vector<FileListEntry> entries = {
      {.fileName = "basewin.pkg", .options = "", .version = "0", .time = "01.02.2020 10:00:00", .size = "300"},
      {.fileName = "bin\\tarvik.exe", .options = "0", .version = "5021403", .time = "31.12.2023 23:59:59", .size = "4000"},
      {.fileName = platform::toAnsi(u"\u0434\u043e\u043a.txt"), .options = "1", .version = "", .time = "", .size = "20"},
  };
  const RawXmlDocument document = decodeManifest(encodeFileList(entries));

  ASSERT_EQ(document.nodes().size(), 3u);
  // The sizes are 300, 4000 and 20, so the decoded nodes are entries 1, 0 and 2.
  const size_t expectedOrder[] = {1, 0, 2};
  for (size_t i = 0; i < 3; ++i) {
    const FileListEntry& entry = entries[expectedOrder[i]];
    const ManifestNode& node = document.nodes()[i];
    SCOPED_TRACE(entry.fileName);
    // All five attributes are present even where the entry's text is empty, as with the last
    // entry's version and time.
    EXPECT_EQ(node.attributes().size(), 5u);
    EXPECT_EQ(node.attribute("FileName"), platform::fromAnsi(entry.fileName));
    EXPECT_EQ(node.attribute("Options"), platform::fromAnsi(entry.options));
    EXPECT_EQ(node.attribute("Version"), platform::fromAnsi(entry.version));
    EXPECT_EQ(node.attribute("Time"), platform::fromAnsi(entry.time));
    EXPECT_EQ(node.attribute("Size"), platform::fromAnsi(entry.size));
  }
  // The loop compares against a converted text, so a letter lost on the way to the code page would
  // go unnoticed there. The literal catches that.
  EXPECT_EQ(document.nodes()[2].attribute("FileName"), u"\u0434\u043e\u043a.txt");
  EXPECT_FALSE(document.data().has_value());
  // An error reply is recognised by its last node's name, so a list must not end with that name.
  EXPECT_FALSE(equalsIgnoreAsciiCase(document.lastName(), "error"));
}

TEST(ManifestEncoder, ErrorReplyHasContentAndEndsWithTheErrorNode) {
  for (const Bytes& message : {Bytes("\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb \xd0\xbd\xd0\xb5 \xd0\xbd\xd0\xb0\xd0\xb9\xd0\xb4\xd0\xb5\xd0\xbd"),
                              Bytes("")}) {
    SCOPED_TRACE(message);
    const RawXmlDocument document = decodeManifest(encodeError(message));
    // There is no data block, so the content has to come from an entry. This holds for an empty
    // message too, which keeps an error apart from an empty reply.
    EXPECT_TRUE(document.hasContent());
    EXPECT_EQ(document.lastName(), "error");
    // The value comes back as the same bytes, without conversion to Text.
    EXPECT_EQ(document.lastValue(), message);
    EXPECT_FALSE(document.data().has_value());
  }
}

TEST(ManifestEncoder, FileContentRoundTripsOrRefusesWhatItCannotCarry) {
  // 70,000 bytes do not fit a 16-bit length, so this needs the full length field. The pattern i *
  // 7 wraps at 256 (i = 37 gives 3), which makes shifted or swapped bytes show up.
  std::vector<uint8_t> content(70000);
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<uint8_t>(i * 7);
  }
  const RawXmlDocument document = decodeManifest(encodeFileContent(content));
  ASSERT_TRUE(document.data().has_value());
  const auto block = document.dataBlock();
  // The 8 extra bytes are the zero attribute count and child count that follow the data.
  ASSERT_EQ(block.size(), content.size() + 8);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), block.begin()));
  EXPECT_TRUE(document.nodes().empty());

  // A data length of 0 means that a node has no data, so empty content cannot be expressed. The
  // encoder returns an empty body instead, and that decodes to a document without content.
  EXPECT_TRUE(encodeFileContent({}).empty());
  EXPECT_FALSE(decodeManifest(encodeFileContent({})).hasContent());
}

// The tree is written depth first: each node's children right after it, in order.
TEST(ManifestEncoder, TreeRoundTripsInReadingOrder) {
  ManifestTree root{.name = "root", .value = {}, .data = {}, .attributes = {}, .children = {}};
  for (int i = 0; i < 3; ++i) {
    ManifestTree group{.name = "group", .value = {}, .data = {}, .attributes = {}, .children = {}};
    for (int j = 0; j < 2; ++j) {
      // The sizes run 0, 1, 10, 11, 20, 21 as written, the exact reverse of the decoded order. The
      // groups carry no attributes and so add no entries.
      const int size = 10 * i + j;  // reading order and size order differ
      group.children.push_back({.name = "file" + std::to_string(size),
                                .value = "v",
                                .data = {},
                                .attributes = {"Size=" + std::to_string(size)},
                                .children = {}});
    }
    root.children.push_back(std::move(group));
  }
  const RawXmlDocument document = decodeManifest(encodeManifest(root));
  std::vector<Text> sizes;
  for (const ManifestNode& node : document.nodes()) {
    sizes.push_back(node.attribute("Size"));
  }
  EXPECT_EQ(sizes, (std::vector<Text>{u"21", u"20", u"11", u"10", u"1", u"0"}));
  // The last name follows the reading order, not the sorted one: file21 is read last although its
  // entry comes first.
  EXPECT_EQ(document.lastName(), "file21");
  EXPECT_EQ(document.lastValue(), "v");
}

}  // namespace
}  // namespace loader
