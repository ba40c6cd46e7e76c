#include "update/kept_download.h"

#include <gtest/gtest.h>

#include "../support/temporary_folder.h"

namespace loader {
namespace {

using testing::TemporaryFolder;

constexpr int64_t now = 1700000000;

PartialRecord keptFor(const char16_t* version) {
  PartialRecord record;
  record.body.bodyLength = 1000;
  record.body.contentStart = 40;
  record.body.contentTaken = 500;
  // A validator a server keeps across versions: a Last-Modified of the same second.
  record.validator = "Sat, 01 Jan 2030 00:00:00 GMT";
  record.fileName = u"bin\\tarvik.pkg";
  record.size = u"952";
  record.time = u"01.01.2030 00:00:00";
  record.version = version;
  record.savedAt = now - 60;
  return record;
}

// A partial is continued only for the list entry it was made for. A list that changes any
// one fact of the entry, the version alone included (a rebuild of the same size published
// in the same second, behind a validator that does not tell them apart), gets a whole
// download instead of new bytes spliced onto old ones.
TEST(KeptDownload, OnlyTheSameListEntryContinuesAPartial) {
  TemporaryFolder folder;
  const Text target = folder.text("tarvik.pkg");
  ASSERT_TRUE(savePartialRecord(target, keptFor(u"1020304")));
  struct Row {
    const char* label;
    const char* changed;  // the attribute the list now gives another value, or none
    const char16_t* value;
    bool continued;
  };
  const Row rows[] = {
      {"the same entry", nullptr, nullptr, true},
      {"another version alone", "Version", u"1020305", false},
      {"no version any more", "Version", u"", false},
      {"another size", "Size", u"953", false},
      {"another time", "Time", u"01.01.2030 00:00:01", false},
      {"another path", "FileName", u"tarvik.pkg", false},
  };
  for (const Row& row : rows) {
    ManifestNode node;
    // The first occurrence of an attribute counts: the changed one goes in first.
    if (row.changed != nullptr) node.addAttribute(row.changed, row.value);
    node.addAttribute("FileName", u"bin\\tarvik.pkg");
    node.addAttribute("Size", u"952");
    node.addAttribute("Time", u"01.01.2030 00:00:00");
    node.addAttribute("Version", u"1020304");
    const std::optional<PartialRecord> usable = usablePartialRecord(target, node, now);
    EXPECT_EQ(usable.has_value(), row.continued) << row.label;
  }
}

// A partial is continued for a week at most, and never from a record that claims to come from
// the future (a clock set back): its age cannot be told.
TEST(KeptDownload, OnlyARecentPartialIsContinued) {
  TemporaryFolder folder;
  const Text target = folder.text("tarvik.pkg");
  ManifestNode node;
  node.addAttribute("FileName", u"bin\\tarvik.pkg");
  node.addAttribute("Size", u"952");
  node.addAttribute("Time", u"01.01.2030 00:00:00");
  node.addAttribute("Version", u"1020304");
  struct Row {
    const char* label;
    int64_t savedAgo;
    bool continued;
  };
  const Row rows[] = {
      {"a minute old", 60, true},
      {"just under its lifetime", partialLifetimeSeconds, true},
      {"just past its lifetime", partialLifetimeSeconds + 1, false},
      {"from the future", -60, false},
  };
  for (const Row& row : rows) {
    PartialRecord record = keptFor(u"1020304");
    record.savedAt = now - row.savedAgo;
    ASSERT_TRUE(savePartialRecord(target, record)) << row.label;
    EXPECT_EQ(usablePartialRecord(target, node, now).has_value(), row.continued) << row.label;
  }
}

}  // namespace
}  // namespace loader
