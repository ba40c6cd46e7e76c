// The read-only mapping of a local file: the bytes as the file holds them, and the outcomes a
// caller chooses another way on.
#include "platform/file_mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/temporary_folder.h"

namespace loader::platform {
namespace {

using testing::TemporaryFolder;

BytesView viewOf(const FileMapping& mapping) {
  return {reinterpret_cast<const char*>(mapping.bytes().data()), mapping.bytes().size()};
}

TEST(FileMapping, MapsTheFileAsItIsAndMovesWithItsOwner) {
  TemporaryFolder dir;
  Bytes content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7 + i / 256);
  dir.write("base.bin", content);
  FileMapping mapping;
  ASSERT_EQ(mapping.map(dir.text("base.bin")), MapOutcome::mapped);
  EXPECT_EQ(mapping.error(), 0);
  EXPECT_TRUE(viewOf(mapping) == content);

#ifdef _WIN32
  // Nobody writes the bytes while they are in use.
  EXPECT_FALSE(testing::writeFile(dir / "base.bin", "changed"));
#endif
  FileMapping moved(std::move(mapping));
  EXPECT_TRUE(mapping.bytes().empty());
  FileMapping assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.bytes().empty());
  EXPECT_TRUE(viewOf(assigned) == content);
  assigned.reset();
  EXPECT_TRUE(assigned.bytes().empty());
  // Released: the file can be written and removed again.
  EXPECT_TRUE(testing::writeFile(dir / "base.bin", "changed"));
  std::filesystem::remove(dir / "base.bin");
  EXPECT_FALSE(std::filesystem::exists(dir / "base.bin"));
}

TEST(FileMapping, TellsWhatKeepsAFileFromBeingMapped) {
  TemporaryFolder dir;
  dir.write("empty", "");
  std::filesystem::create_directory(dir / "folder");
  // Nothing mapped yet is no bytes and no failure.
  FileMapping mapping;
  EXPECT_TRUE(mapping.bytes().empty());
  EXPECT_EQ(mapping.error(), 0);
  EXPECT_EQ(mapping.map(dir.text("empty")), MapOutcome::mapped);
  EXPECT_TRUE(mapping.bytes().empty());

  EXPECT_EQ(mapping.map(dir.text("missing")), MapOutcome::cannotOpen);
  EXPECT_NE(mapping.error(), 0);
  EXPECT_TRUE(mapping.bytes().empty());
#ifdef _WIN32
  // A folder cannot be opened as a file.
  EXPECT_EQ(mapping.map(dir.text("folder")), MapOutcome::cannotOpen);
#else
  EXPECT_EQ(mapping.map(dir.text("folder")), MapOutcome::notAFile);
#endif
}

TEST(FileMapping, AFileBeyondTheAddressSpaceIsTooLarge) {
  // 3 GiB, sparse: no 32-bit process has that much address space in one piece.
  TemporaryFolder dir;
  dir.write("large", "");
  std::filesystem::resize_file(dir / "large", uint64_t{3} << 30);
  FileMapping mapping;
  const MapOutcome outcome = mapping.map(dir.text("large"));
  if (sizeof(void*) == 4) {
    EXPECT_EQ(outcome, MapOutcome::tooLarge);
    EXPECT_TRUE(mapping.bytes().empty());
  } else {
    ASSERT_EQ(outcome, MapOutcome::mapped);
    EXPECT_EQ(mapping.bytes().size(), uint64_t{3} << 30);
    EXPECT_EQ(mapping.bytes()[(uint64_t{3} << 30) - 1], 0);
  }
}

}  // namespace
}  // namespace loader::platform
