/*
 * Sums the sizes of marked list nodes and checks that the total is kept in 64 bits.
 */
#include <gtest/gtest.h>

#include "app/download_total.h"

namespace loader {
namespace {

TEST(MarkedSizeTotal, AddsTheMarkedSizesBeyondTwoGigabytes) {
  struct Entry {
    const char16_t* size;
    bool marked;
  };
  const Entry entries[] = {
      {u"2000000000", true}, {u"1500000000", true}, {u"999", false},
      {u" 12abc", true},     {u"", true},           {u"-2", true},
  };
  RawXmlDocument list;
  for (const auto& e : entries) {
    ManifestNode node;
    node.addAttribute("Size", e.size);
    node.needsDownload = e.marked;
    list.nodes().push_back(node);
  }
  list.nodes().emplace_back().needsDownload = true;  // no "Size" at all
  // The unmarked 999 is skipped, " 12abc" counts as 12, empty and absent sizes as 0: 3500000010,
  // above the signed 32-bit maximum of 2147483647.
  EXPECT_EQ(markedSizeTotal(list), int64_t{3500000000} + 12 - 2);
}

}  // namespace
}  // namespace loader
