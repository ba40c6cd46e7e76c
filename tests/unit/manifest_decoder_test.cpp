/*
 * Checks how a reply body becomes a RawXmlDocument: which nodes turn into entries, how they are
 * ordered, and what a cut or lying body gives. A table pairs each body with the entries, last
 * name, last value and data block it must yield, and one test runs every row through
 * decodeManifest. Well-formed bodies come from the encoder, while bodies with false counts or
 * lengths are built with ManifestWriter. The later tests decode from a ReplyBuffer to check who
 * owns the bytes afterwards and where the position ends, then try reuse of a document, deep
 * nesting and huge counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/manifest_encoder.h"
#include "platform/codepage.h"
#include "update/manifest_decoder.h"

namespace loader {
namespace {

using Attributes = std::unordered_map<Bytes, Text>;

// The largest count a signed 32-bit field can hold. Tests write it to promise far more attributes
// or children than the body contains.
constexpr int32_t maxCount = std::numeric_limits<int32_t>::max();

// Copies out just the attribute maps, so a whole document compares with one ==. The vector keeps
// the order of the entries, which the tests rely on, while the order of attributes inside a node
// plays no part because the maps are unordered.
std::vector<Attributes> attributesOf(const RawXmlDocument& document) {
  std::vector<Attributes> result;
  for (const ManifestNode& node : document.nodes()) {
    result.push_back(node.attributes());
  }
  return result;
}

// Copies the block into an owned byte string, so it can be compared with literals that hold zero
// bytes. The length comes from the block and not from a terminator.
Bytes dataBlockOf(const RawXmlDocument& document) {
  const auto block = document.dataBlock();
  return Bytes(reinterpret_cast<const char*>(block.data()), block.size());
}

// A node written field by field, for bodies a tree cannot express (negative counts, counts
// that promise more than follows).
void writeNode(ManifestWriter& writer, BytesView name, std::vector<Bytes> attributes,
               int32_t childCount, int32_t attributeCount = -2) {
  // The fields must follow the wire order exactly, since the decoder finds each one only by its
  // position: 4 header bytes, name, value, 12 reserved bytes, data length, attribute count,
  // attributes, child count. The value is left empty and the data length is 0, so this helper
  // cannot write a data node.
  writer.writeZeros(4);
  writer.writeString(name);
  writer.writeString("");
  writer.writeZeros(12);
  writer.writeCount(0);
  // -2 stands for "count the given texts", so that one value cannot be written as a false count
  // through this helper. Any other number goes out as it is: {"a=1"} with maxCount writes one text
  // but promises 2,147,483,647.
  writer.writeCount(attributeCount == -2 ? static_cast<int32_t>(attributes.size()) : attributeCount);
  for (const Bytes& text : attributes) {
    writer.writeString(text);
    // Each attribute text is followed by 8 reserved bytes. Without them the next length would be
    // read from the wrong place.
    writer.writeZeros(8);
  }
  writer.writeCount(childCount);
}

// A literal passed here is measured up to its first zero byte, so bodies with zeros inside have to
// be built another way.
ManifestBody bytesOf(BytesView text) { return ManifestBody(text.begin(), text.end()); }

// One row of the table: a body and everything the decoded document must show for it. An empty
// dataBlock means that no data node may be found, which differs from a block that is present.
struct DecodeCase {
  const char* label;
  ManifestBody body;
  std::vector<Attributes> nodes;  // in the document's order
  Bytes lastName;
  Bytes lastValue;
  std::optional<Bytes> dataBlock;
};

std::vector<DecodeCase> decodeCases() {
  std::vector<DecodeCase> cases;
  // The data block defaults to none, so only the rows with a data node name one. The arguments are
  // taken by value and moved into the row.
  const auto add = [&cases](const char* label, ManifestBody body, std::vector<Attributes> nodes,
                            Bytes lastName, Bytes lastValue,
                            std::optional<Bytes> dataBlock = std::nullopt) {
    cases.push_back({label, std::move(body), std::move(nodes), std::move(lastName),
                     std::move(lastValue), std::move(dataBlock)});
  };

  add("empty body", {}, {}, "", "");
  // Three bytes cannot fill even the 4-byte header, so every field reads as empty and no entry
  // appears.
  add("body shorter than a node header", bytesOf("\x01\x02\x03"), {}, "", "");

  // A node without attributes gives no entry, yet its name and value are still reported as the
  // last ones read. Such a document therefore has no content although lastName() is set.
  add("root with name and value only",
      encodeManifest({.name = "root", .value = "v", .data = {}, .attributes = {}, .children = {}}),
      {}, "root", "v");

  // The sizes 9 and 3 already fall in reading order, so the sort by Size leaves the root in front
  // of its child.
  add("root with attributes is an entry itself, before its children",
      encodeManifest({.name = "root",
                      .value = {},
                      .data = {},
                      .attributes = {"Size=9", "FileName=top"},
                      .children = {{.name = "kid",
                                    .value = "kv",
                                    .data = {},
                                    .attributes = {"Size=3"},
                                    .children = {}}}}),
      {{{"Size", u"9"}, {"FileName", u"top"}}, {{"Size", u"3"}}}, "kid", "kv");

  // Reading is depth first: a, b, c, d. Only c has an attribute and becomes an entry, but d is
  // read last, so the last name is "d" and c's value "deep" has been replaced by an empty one.
  add("nodes without attributes only structure the tree",
      encodeManifest({.name = "a",
                      .value = {},
                      .data = {},
                      .attributes = {},
                      .children = {{.name = "b",
                                    .value = {},
                                    .data = {},
                                    .attributes = {},
                                    .children = {{.name = "c",
                                                  .value = "deep",
                                                  .data = {},
                                                  .attributes = {"FileName=x"},
                                                  .children = {}}}},
                                   {.name = "d", .value = {}, .data = {}, .attributes = {}, .children = {}}}}),
      {{{"FileName", u"x"}}}, "d", "");

  // The four texts cover each place the sign can take: "a=b=c" keeps the second sign in its value,
  // "=x" has an empty name, "abc" is all name with an empty value, and "k=" has an empty value.
  add("attribute texts split at their first equals sign",
      encodeManifest({.name = {},
                      .value = {},
                      .data = {},
                      .attributes = {"a=b=c", "=x", "abc", "k="},
                      .children = {}}),
      {{{"a", u"b=c"}, {"", u"x"}, {"abc", u""}, {"k", u""}}}, "", "");

  add("a repeated name keeps its first value",
      encodeManifest({.name = {}, .value = {}, .data = {}, .attributes = {"Size=5", "Size=7"}, .children = {}}),
      {{{"Size", u"5"}}}, "", "");

  add("names are compared byte for byte",
      encodeManifest({.name = {}, .value = {}, .data = {}, .attributes = {"size=1", "Size=2"}, .children = {}}),
      {{{"size", u"1"}, {"Size", u"2"}}}, "", "");

  // The length 14 is given by hand because the literal holds a zero byte: 11 bytes of
  // "FileName=ab", the zero, and "cd". Built from the literal alone, the text would end at "ab"
  // and the case would prove nothing.
  add("a value ends at its first zero byte",
      encodeManifest({.name = {},
                      .value = {},
                      .data = {},
                      .attributes = {Bytes("FileName=ab\0cd", 14)},
                      .children = {}}),
      {{{"FileName", u"ab"}}}, "", "");

  // The input is made with toAnsi so that its bytes fit the code page that the decoder converts
  // from. Only the value is converted; attribute names stay bytes.
  add("values are converted from the ANSI code page",
      encodeManifest({.name = {},
                      .value = {},
                      .data = {},
                      .attributes = {"FileName=" + platform::toAnsi(u"\u0424\u0430\u0439\u043b.dll")},
                      .children = {}}),
      {{{"FileName", u"\u0424\u0430\u0439\u043b.dll"}}}, "", "");

  {
    ManifestWriter w;
    // The root promises one child and no attributes, so the only entry comes from the second node.
    // Its two empty texts share the empty name and collapse into one attribute.
    writeNode(w, "root", {}, 1, /*attributeCount=*/0);
    writeNode(w, "empty texts", {"", ""}, 0);
    add("a positive count makes one entry even when every text is empty", w.take(), {{{"", u""}}},
        "empty texts", "");
  }
  {
    // Each negative field must consume its 4 bytes, or the node after it is misread.
    ManifestWriter w;
    w.writeZeros(4);
    w.writeString("root");
    w.writeString("");
    w.writeZeros(12);
    w.writeCount(-1);  // data length
    w.writeCount(-7);  // attribute count
    w.writeCount(2);
    // The child count of -1 is also the last field before the next node. "second" is found only if
    // all three negative fields were stepped over and the -1 was taken as no children.
    writeNode(w, "first", {}, -1);
    writeNode(w, "second", {"FileName=s"}, 0);
    add("negative data length, attribute count and child count count as none", w.take(),
        {{{"FileName", u"s"}}}, "second", "");
  }
  {
    // The refused length leaves the position after itself, so its 4 bytes' successors are
    // read as the value.
    ManifestWriter w;
    w.writeZeros(4);
    w.writeUint32(0xFFFFFFFF);
    w.writeString("val");
    // These 24 bytes fill the rest of the node: 12 reserved, then 4 each for the data length,
    // attribute count and child count.
    w.writeZeros(24);
    add("a string length of 0xFFFFFFFF reads as empty", w.take(), {}, "", "val");
  }
  {
    ManifestWriter w;
    w.writeZeros(4);
    w.writeString("abc");
    // The text occupies bytes 8 to 10 of an 11-byte body, so its end equals the body's size. A
    // string has to end before that point, and the next case adds the one byte that makes the same
    // text readable.
    add("a string that would end exactly at the end of the body is refused", w.take(), {}, "", "");
  }
  {
    ManifestWriter w;
    w.writeZeros(4);
    w.writeString("abc");
    w.writeZeros(1);
    add("a string one byte short of the end is read", w.take(), {}, "abc", "");
  }

  // The keys used for sorting are 7, -3, 100, 0 for the node without Size, 42 for " 42kb" (leading
  // blank skipped, letters ignored) and a clamped maximum for 99999999999. The entries keep their
  // original texts; only the order depends on the parsed number.
  add("entries ordered by Size, largest first, as signed clamped decimals",
      encodeManifest({.name = "root",
                      .value = {},
                      .data = {},
                      .attributes = {},
                      .children = {
                          {.name = "n", .value = {}, .data = {}, .attributes = {"Size=7"}, .children = {}},
                          {.name = "n", .value = {}, .data = {}, .attributes = {"Size=-3"}, .children = {}},
                          {.name = "n", .value = {}, .data = {}, .attributes = {"Size=100"}, .children = {}},
                          {.name = "n", .value = {}, .data = {}, .attributes = {"FileName=none"}, .children = {}},
                          {.name = "n", .value = {}, .data = {}, .attributes = {"Size= 42kb"}, .children = {}},
                          {.name = "n", .value = {}, .data = {}, .attributes = {"Size=99999999999"}, .children = {}},
                      }}),
      {{{"Size", u"99999999999"}},
       {{"Size", u"100"}},
       {{"Size", u" 42kb"}},
       {{"Size", u"7"}},
       {{"FileName", u"none"}},
       {{"Size", u"-3"}}},
      "n", "");

  // The block does not stop at the data length: it runs to the end of the body. For "hello" that
  // is 5 bytes plus 4 for the attribute count and 4 for the child count, 13 in all.
  add("a download reply's data block is the content and two zero counts",
      encodeFileContent(bytesOf("hello")), {}, "", "", Bytes("hello\0\0\0\0\0\0\0\0", 13));

  // The attribute stays undecoded inside the block: 2 data bytes, the count 1, the length 10 and
  // the 10-byte text make 20, then 8 reserved bytes and a 4-byte child count make the 12 zeros.
  add("a data node reads no attributes or children of its own",
      encodeManifest({.name = "file",
                      .value = "v",
                      .data = "xy",
                      .attributes = {"FileName=f"},
                      .children = {}}),
      {}, "file", "v", Bytes("xy\1\0\0\0\x0a\0\0\0FileName=f", 20) + Bytes(12, '\0'));

  {
    const ManifestTree after{
        .name = "after", .value = {}, .data = {}, .attributes = {"FileName=a", "Size=2"}, .children = {}};
    const ManifestTree tree{
        .name = "root",
        .value = {},
        .data = {},
        .attributes = {},
        .children = {
            {.name = "before", .value = {}, .data = {}, .attributes = {"FileName=b", "Size=1"}, .children = {}},
            {.name = "blob", .value = "bv", .data = "D", .attributes = {}, .children = {}},
            after,
        }};
    // The block runs from the blob's data to the end of the body, "after" included.
    const ManifestBody afterBytes = encodeManifest(after);
    // The root still expects its third child after the blob has taken the input. That child reads
    // as an empty node, which is why the last name and value are empty here and not "blob" and
    // "bv". The entry found before the blob is kept.
    add("a data node inside a child ends the decoding", encodeManifest(tree),
        {{{"FileName", u"b"}, {"Size", u"1"}}}, "", "",
        Bytes("D\0\0\0\0\0\0\0\0", 9) + Bytes(afterBytes.begin(), afterBytes.end()));
  }
  // Nothing is owed after the blob, so no empty node overwrites its name and value.
  add("a data node as the last node keeps its name and value",
      encodeManifest({.name = "root",
                      .value = {},
                      .data = {},
                      .attributes = {},
                      .children = {{.name = "blob", .value = "bv", .data = "D", .attributes = {}, .children = {}}}}),
      {}, "blob", "bv", Bytes("D\0\0\0\0\0\0\0\0", 9));

  {
    // The bytes appended after the list form a complete error reply. If the decoder went on past
    // the root, the last name would become "error" instead of "File".
    ManifestBody body = encodeFileList(std::vector<FileListEntry>{
        {.fileName = "a.dll", .options = "", .version = "1", .time = "", .size = "10"}});
    const ManifestBody trailing = encodeError("ignored");
    body.insert(body.end(), trailing.begin(), trailing.end());
    add("bytes after the root node are ignored", body,
        {{{"FileName", u"a.dll"}, {"Options", u""}, {"Version", u"1"}, {"Time", u""}, {"Size", u"10"}}},
        "File", "");
  }

  {
    ManifestWriter w;
    writeNode(w, "root", {}, maxCount, 0);
    writeNode(w, "only", {"FileName=o"}, 0);
    // After "only" the root still owes children, and the first one read past the end replaces the
    // last name with an empty one.
    add("children promised beyond the body read as empty nodes", w.take(), {{{"FileName", u"o"}}},
        "", "");
  }
  {
    ManifestWriter w;
    writeNode(w, "root", {"a=1"}, 0, maxCount);
    ManifestBody body = w.take();
    body.resize(body.size() - 4);  // the child count never arrives
    // The read past the end gives an empty text, which is stored once under the empty name. The
    // missing child count reads as none, so "root" stays the last name.
    add("attributes promised beyond the body add one empty-named attribute", body,
        {{{"a", u"1"}, {"", u""}}}, "root", "");
  }
  {
    ManifestWriter w;
    writeNode(w, "root", {"=first", "a=1"}, 0, maxCount);
    ManifestBody body = w.take();
    body.resize(body.size() - 4);
    // The first value stored under a name wins, so the empty text read past the end cannot replace
    // "first".
    add("an empty name already present is not replaced by the used-up reads", body,
        {{{"", u"first"}, {"a", u"1"}}}, "root", "");
  }
  return cases;
}

TEST(ManifestDecoder, DecodesBodiesByTheReaderRules) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.label);
    const RawXmlDocument document = decodeManifest(c.body);
    EXPECT_EQ(attributesOf(document), c.nodes);
    EXPECT_EQ(document.lastName(), c.lastName);
    EXPECT_EQ(document.lastValue(), c.lastValue);
    EXPECT_EQ(document.data().has_value(), c.dataBlock.has_value());
    if (c.dataBlock) {
      EXPECT_EQ(dataBlockOf(document), *c.dataBlock);
    }
    // Content means at least one entry or a data block. A last name alone does not count.
    EXPECT_EQ(document.hasContent(), !c.nodes.empty() || c.dataBlock.has_value());
    for (const ManifestNode& node : document.nodes()) {
      EXPECT_FALSE(node.needsDownload);
    }
  }
}

// The reply reader leaves the position after the headers; the body is the rest.
ReplyBuffer replyWithBody(const ManifestBody& body) {
  // The head puts the body at a non-zero position, so a decoder that started at byte 0 would read
  // header text as a node.
  const Bytes head = "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\n\r\n";
  ReplyBuffer buffer;
  buffer.bytes.assign(head.begin(), head.end());
  buffer.bytes.insert(buffer.bytes.end(), body.begin(), body.end());
  buffer.position = static_cast<uint32_t>(head.size());
  return buffer;
}

TEST(ManifestDecoder, DataNodeTakesTheReplyBufferOverWithoutCopying) {
  ReplyBuffer buffer = replyWithBody(encodeFileContent(bytesOf("hello")));
  // Address and size are noted before decoding, because the buffer is empty afterwards. Finding
  // the same address in the document proves that the storage was moved, not copied.
  const uint8_t* storage = buffer.bytes.data();
  const size_t total = buffer.bytes.size();

  RawXmlDocument document;
  document.decode(buffer);

  EXPECT_TRUE(buffer.bytes.empty());
  EXPECT_EQ(buffer.position, 0u);
  ASSERT_TRUE(document.data().has_value());
  EXPECT_EQ(document.data()->bytes.data(), storage);
  // The whole reply changes hands, HTTP head included, so the block is a view into part of it: 13
  // bytes out of the total.
  EXPECT_EQ(document.data()->bytes.size(), total);
  EXPECT_EQ(document.dataBlock().size(), 13u);
  EXPECT_EQ(dataBlockOf(document).substr(0, 5), "hello");
  EXPECT_TRUE(document.hasContent());
}

TEST(ManifestDecoder, ReadsFromThePositionAndLeavesAListReplyInPlace) {
  const ManifestBody body = encodeFileList(std::vector<FileListEntry>{
      {.fileName = "x.pkg", .options = "1", .version = "5021403", .time = "01.02.2020 10:00:00", .size = "3"}});
  ReplyBuffer buffer = replyWithBody(body);
  const size_t total = buffer.bytes.size();

  RawXmlDocument document;
  document.decode(buffer);

  ASSERT_EQ(document.nodes().size(), 1u);
  EXPECT_EQ(document.nodes()[0].attribute("Time"), u"01.02.2020 10:00:00");
  EXPECT_EQ(buffer.bytes.size(), total);
  // With no data node the buffer keeps its bytes, and the position has moved past everything that
  // was read.
  EXPECT_EQ(buffer.position, total);
  EXPECT_FALSE(document.data().has_value());
}

TEST(ManifestDecoder, DecodingReplacesEverythingThePreviousReplyLeft) {
  RawXmlDocument document;
  // The download comes first so that a data block exists that the list must remove; the empty
  // reply then has to remove the list's entries as well.
  ReplyBuffer download = replyWithBody(encodeFileContent(bytesOf("abc")));
  document.decode(download);
  ASSERT_TRUE(document.data().has_value());

  ReplyBuffer list = replyWithBody(encodeFileList(std::vector<FileListEntry>{
      {.fileName = "a", .options = {}, .version = {}, .time = {}, .size = "1"},
      {.fileName = "b", .options = {}, .version = {}, .time = {}, .size = "2"}}));
  document.decode(list);
  EXPECT_FALSE(document.data().has_value());
  EXPECT_EQ(document.nodes().size(), 2u);

  ReplyBuffer empty = replyWithBody({});
  document.decode(empty);
  EXPECT_FALSE(document.hasContent());
  EXPECT_TRUE(document.nodes().empty());
  EXPECT_EQ(document.lastName(), "");
}

// A recursive decoder overflows the thread's stack here (and under the address sanitizer
// much sooner).
TEST(ManifestDecoder, DeepNestingNeedsNoStack) {
  constexpr int depth = 100000;
  ManifestWriter writer;
  // An empty node takes 36 bytes: 4 header, 4 and 4 for the empty name and value, 12 reserved, and
  // 4 each for the data length, attribute count and child count.
  writer.reserve(size_t{depth} * 36 + 64);
  for (int level = 0; level < depth; ++level) {
    // Each node promises one child and the next node written becomes that child, so the chain is
    // 100,000 levels deep before the leaf.
    writer.beginNode({}, {}, {}, {}, 1);
  }
  const Bytes leafAttributes[] = {"FileName=leaf.dll"};
  writer.beginNode("leaf", "lv", {}, leafAttributes, 0);
  ManifestBody body = writer.take();

  RawXmlDocument document = decodeManifest(body);
  ASSERT_EQ(document.nodes().size(), 1u);
  EXPECT_EQ(document.nodes()[0].attribute("FileName"), u"leaf.dll");
  EXPECT_EQ(document.lastName(), "leaf");
  EXPECT_EQ(document.lastValue(), "lv");

  // Cut before the leaf: every level still owes its child.
  body.resize(size_t{depth} * 36);
  document = decodeManifest(body);
  EXPECT_TRUE(document.nodes().empty());
  EXPECT_EQ(document.lastName(), "");
}

// Counts of 2^31-1 over a body of a few hundred bytes: the loops must stop with the input,
// not run through the counts or reserve room from them. Each open level below promises
// 2^31-1 more children, so a decoder that runs through the counts does not finish within
// the test time-out, and one that reserves from them fails to allocate.
TEST(ManifestDecoder, HugeCountsOverATinyBodyEndWithTheInput) {
  // Whether 0, 1, 2 or 3 stray bytes follow the last text, the loop meets the end at once.
  for (size_t tail = 0; tail < 4; ++tail) {
    SCOPED_TRACE(tail);
    ManifestWriter w;
    w.writeZeros(4);
    w.writeString("root");
    w.writeString("");
    w.writeZeros(12);
    w.writeCount(0);
    w.writeCount(maxCount);
    w.writeString("FileName=x");
    // The 8 bytes complete the first attribute. Up to 3 more are too few for the 4-byte length of
    // another text, so the next read gives the empty attribute expected below.
    w.writeZeros(8 + tail);
    const RawXmlDocument attributesBeyond = decodeManifest(w.take());
    ASSERT_EQ(attributesBeyond.nodes().size(), 1u);
    EXPECT_EQ(attributesBeyond.nodes()[0].attributes(), (Attributes{{"FileName", u"x"}, {"", u""}}));
    EXPECT_EQ(attributesBeyond.lastName(), "root");
  }

  ManifestWriter c;
  writeNode(c, "root", {"a=1"}, maxCount);
  for (int level = 0; level < 64; ++level) {
    writeNode(c, "child", {}, maxCount, 0);
  }
  const RawXmlDocument childrenBeyond = decodeManifest(c.take());
  ASSERT_EQ(childrenBeyond.nodes().size(), 1u);
  EXPECT_EQ(childrenBeyond.nodes()[0].attribute("a"), u"1");
  EXPECT_EQ(childrenBeyond.lastName(), "");
}

}  // namespace
}  // namespace loader
