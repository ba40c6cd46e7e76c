#include "update/release_number.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/temporary_folder.h"
#include "platform/release_files.h"
#include "platform/system_paths.h"

namespace loader {
namespace {

using testing::TemporaryFolder;
using testing::readFile;
using testing::writeFile;

TEST(ReleaseNumber, KeptBesideTheLoaderUnderItsOwnName) {
  const TemporaryFolder folder;
#ifdef _WIN32
  const Text expected = folder.text("~tarvik-release");
#else
  const Text expected = folder.text(".tarvik-release");
#endif
  // The folder as the loader knows its own, with or without a closing separator.
  Text bare = folder.text("");
  while (bare.back() == u'/' || bare.back() == u'\\') bare.pop_back();
  EXPECT_EQ(platform::releaseNumberPath(bare), expected);
  EXPECT_EQ(platform::releaseNumberPath(bare + platform::pathSeparator), expected);
}

TEST(ReleaseNumber, AnythingButTheExactFormReadsAsNone) {
  const TemporaryFolder folder;
  const Text path = platform::releaseNumberPath(folder.text(""));
  EXPECT_EQ(readReleaseNumber(path), 0u) << "missing";
  struct Case {
    const char* content;
    uint64_t expected;
  };
  const Case cases[] = {
      {"42\n", 42},
      {"18446744073709551615\n", 18446744073709551615u},
      {"0\n", 0},
      {"", 0},
      {"\n", 0},
      {"42", 0},
      {"42\n\n", 0},
      {"42\r\n", 0},
      {"042\n", 0},
      {"+42\n", 0},
      {"-1\n", 0},
      {" 42\n", 0},
      {"4 2\n", 0},
      {"18446744073709551616\n", 0},
      {"99999999999999999999999\n", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(std::filesystem::path(path), c.content));
    EXPECT_EQ(readReleaseNumber(path), c.expected) << '"' << c.content << '"';
  }
  // A folder in the file's place is no number either.
  std::filesystem::remove(std::filesystem::path(path));
  std::filesystem::create_directory(std::filesystem::path(path));
  EXPECT_EQ(readReleaseNumber(path), 0u);
}

TEST(ReleaseNumber, RaisedNeverLowered) {
  const TemporaryFolder folder;
  const Text path = platform::releaseNumberPath(folder.text(""));
  const std::filesystem::path file(path);
  EXPECT_TRUE(raiseReleaseNumber(path, 5));
  EXPECT_EQ(readFile(file), "5\n");
  EXPECT_TRUE(raiseReleaseNumber(path, 3));
  EXPECT_EQ(readFile(file), "5\n");
  EXPECT_TRUE(raiseReleaseNumber(path, 5));
  EXPECT_EQ(readFile(file), "5\n");
  EXPECT_TRUE(raiseReleaseNumber(path, 18446744073709551615u));
  EXPECT_EQ(readReleaseNumber(path), 18446744073709551615u);

  // A garbled file counts as none and is replaced by the number.
  ASSERT_TRUE(writeFile(file, "garbage"));
  EXPECT_TRUE(raiseReleaseNumber(path, 2));
  EXPECT_EQ(readFile(file), "2\n");
  // The replacement leaves nothing beside it.
  EXPECT_EQ(folder.names().size(), 1u);
}

}  // namespace
}  // namespace loader
