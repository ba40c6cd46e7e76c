// The digest a staged file keeps of its own bytes, the same on Linux and under Wine: fed by
// every write, and for a reopened partial by what the file holds now, whoever wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "platform/files.h"
#include "../support/temporary_folder.h"

namespace loader::platform {
namespace {

using testing::TemporaryFolder;

Bytes patterned(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Writes `bytes` in pieces of `piece`, as a download's blocks arrive.
bool writeInPieces(StagedFile& file, BytesView bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const BytesView part = bytes.substr(at, piece);
    if (!file.write(reinterpret_cast<const uint8_t*>(part.data()), part.size())) return false;
  }
  return true;
}

TEST(StagedDigest, IsTheDigestOfEveryByteWrittenAndSealsTheContent) {
  TemporaryFolder dir;
  const Text target = dir.text("client.pkg");
  const Bytes content = patterned(700 * 1024 + 3, 1);
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "a kept partial" : "a staged file");
    StagedFile staged(StagedDigest::sha256);
    // Room for more than is written, so that only the seal stops a later write.
    const uint64_t room = content.size() + 10;
    ASSERT_TRUE(partial ? staged.createPartial(target, room) : staged.create(target, room));
    ASSERT_TRUE(writeInPieces(staged, content, 65537));
    EXPECT_EQ(staged.contentDigest(), sha256Of(content));
    EXPECT_FALSE(staged.write(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(staged.written(), content.size());
    EXPECT_EQ(staged.contentDigest(), sha256Of(content));
    ASSERT_TRUE(staged.replaceTarget());
    EXPECT_EQ(dir.contents("client.pkg"), content);
    EXPECT_FALSE(staged.contentDigest().has_value()) << "a digest of a file no longer held";
  }

  // Emptied for a new reply, the file's digest starts again with it.
  StagedFile staged(StagedDigest::sha256);
  ASSERT_TRUE(staged.createPartial(target, 10));
  ASSERT_TRUE(writeInPieces(staged, "0123456789", 10));
  ASSERT_TRUE(staged.createPartial(target, 4));
  ASSERT_TRUE(writeInPieces(staged, "abcd", 3));
  EXPECT_EQ(staged.contentDigest(), sha256Of(BytesView("abcd")));
  staged.discard();

  // A file that was not asked to keep one has none, and costs its writes nothing.
  StagedFile plain;
  ASSERT_TRUE(plain.create(target, 4));
  ASSERT_TRUE(writeInPieces(plain, "abcd", 4));
  EXPECT_FALSE(plain.contentDigest().has_value());
  EXPECT_TRUE(plain.write(reinterpret_cast<const uint8_t*>("x"), 0));
}

// What a reopened partial's digest covers: the bytes the file holds up to the claim, read
// back, as they are on the disk now (changed since they were written or not), then what is
// written after them; what lies beyond the claim is cut and never counts.
TEST(StagedDigest, AReopenedPartialCountsForTheBytesItHoldsNow) {
  struct Case {
    const char* label;
    size_t written;
    size_t kept;
    // A byte changed on the disk after the first run, or none.
    std::optional<size_t> changedAt;
  };
  const Case cases[] = {
      {"kept as written", 8, 6, std::nullopt},
      {"a kept byte changed on disk", 8, 6, 2},
      {"a byte beyond the claim changed", 8, 6, 7},
      {"nothing kept", 8, 0, std::nullopt},
      {"several blocks kept, the last one changed", 700 * 1024, 600 * 1024 + 5, 600 * 1024 + 1},
      {"several blocks kept, the first one changed", 700 * 1024, 600 * 1024 + 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryFolder dir;
    const Text target = dir.text("client.pkg");
    const Bytes first = patterned(c.written, 2);
    const Bytes tail = patterned(1000, 3);
    const uint64_t length = c.kept + tail.size();
    {
      StagedFile staged(StagedDigest::sha256);
      ASSERT_TRUE(staged.createPartial(target, std::max<uint64_t>(length, c.written)));
      ASSERT_TRUE(writeInPieces(staged, first, 4096));
      ASSERT_TRUE(staged.sync());
      staged.keep();
    }
    const std::filesystem::path partialPath(partialContentPath(target));
    Bytes onDisk = testing::readFile(partialPath);
    ASSERT_GE(onDisk.size(), c.written);
    onDisk.resize(c.written);
    if (c.changedAt) {
      onDisk[*c.changedAt] = static_cast<char>(onDisk[*c.changedAt] ^ 0x01);
      ASSERT_TRUE(testing::writeFile(partialPath, onDisk));
    }

    StagedFile reopened(StagedDigest::sha256);
    ASSERT_TRUE(reopened.reopenPartial(target, c.kept, length));
    ASSERT_TRUE(writeInPieces(reopened, tail, 333));
    const Bytes installed = onDisk.substr(0, c.kept) + tail;
    EXPECT_EQ(reopened.contentDigest(), sha256Of(installed));
    if (c.changedAt && *c.changedAt < c.kept) {
      EXPECT_NE(reopened.contentDigest(), sha256Of(first.substr(0, c.kept) + tail));
    }
    // The digest speaks of exactly the bytes that get installed.
    ASSERT_TRUE(reopened.replaceTarget());
    EXPECT_EQ(dir.contents("client.pkg"), installed);
  }
}

}  // namespace
}  // namespace loader::platform
