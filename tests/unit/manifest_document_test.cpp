/*
 * Checks the document and node types on their own: what counts as content, what clear() removes,
 * and how attributes are stored and looked up. Documents are filled through the encoder and
 * decoder, a node directly through addAttribute.
 */
#include <gtest/gtest.h>

#include "base/manifest_encoder.h"
#include "update/manifest_decoder.h"
#include "update/manifest_document.h"

namespace loader {
namespace {

TEST(RawXmlDocument, ContentIsNodesOrADataBlock) {
  RawXmlDocument fresh;
  EXPECT_FALSE(fresh.hasContent());
  EXPECT_TRUE(fresh.nodes().empty());
  EXPECT_FALSE(fresh.data().has_value());
  EXPECT_TRUE(fresh.dataBlock().empty());
  EXPECT_EQ(fresh.lastName(), "");
  EXPECT_EQ(fresh.lastValue(), "");

  const uint8_t content[] = {1, 2, 3};
  RawXmlDocument download = decodeManifest(encodeFileContent(content));
  EXPECT_TRUE(download.hasContent());
  EXPECT_TRUE(download.nodes().empty());

  // All the texts are empty, yet the entry still counts as content, because a node is judged by
  // having attributes and not by their values.
  const FileListEntry entries[] = {{.fileName = "a", .options = {}, .version = {}, .time = {}, .size = {}}};
  RawXmlDocument list = decodeManifest(encodeFileList(entries));
  EXPECT_TRUE(list.hasContent());
  EXPECT_FALSE(list.data().has_value());

  // The loop goes over pointers so that clear() acts on the two documents themselves and not on
  // copies.
  for (RawXmlDocument* document : {&download, &list}) {
    document->clear();
    EXPECT_FALSE(document->hasContent());
    EXPECT_FALSE(document->data().has_value());
    EXPECT_TRUE(document->dataBlock().empty());
    EXPECT_TRUE(document->nodes().empty());
    EXPECT_EQ(document->lastName(), "");
  }
}

TEST(ManifestNode, AttributeLookupLeavesTheNodeAlone) {
  ManifestNode node;
  node.addAttribute("FileName", u"a.dll");
  node.addAttribute("FileName", u"b.dll");
  node.addAttribute("", u"empty name");

  EXPECT_EQ(node.attribute("FileName"), u"a.dll");
  EXPECT_EQ(node.attribute("filename"), u"");
  EXPECT_EQ(node.attribute(""), u"empty name");
  // A missing name gives an empty text and must not be inserted by the lookup. Three attributes
  // were added, one of them a repeat that was dropped, so the count stays at 2.
  EXPECT_EQ(node.attribute("Size"), u"");
  EXPECT_EQ(node.attributes().size(), 2u);
  EXPECT_FALSE(node.needsDownload);
}

}  // namespace
}  // namespace loader
