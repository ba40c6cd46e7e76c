// Local file facts and the log on Windows: share modes keep writers out, last-write times
// compare to the second, a second holder of the log writes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "env/local_file.h"
#include "env/log_file.h"
#include "platform/files.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "../support/temporary_folder.h"
#include "../support/versioned_pe.h"

namespace loader {
namespace {

using testing::TemporaryFolder;

bool writeBytes(const Text& path, const std::string& content) {
  return platform::writeWholeFile(path, reinterpret_cast<const uint8_t*>(content.data()),
                                  static_cast<int64_t>(content.size()));
}

std::string contentOf(const Text& path) {
  Bytes bytes;
  platform::readWholeFile(path, bytes);
  return bytes;
}

TEST(LocalFileWin32, KeepsWritersOutWhileOpenAndComparesToTheSecond) {
  TemporaryFolder folder;
  const Text path = folder.text("client.dll");
  ASSERT_TRUE(writeBytes(path, "installed"));

  // 01.02.2020 10:11:12 local time, set through the system's own conversion.
  const SYSTEMTIME localFields{2020, 2, 0, 1, 10, 11, 12, 0};
  FILETIME local;
  FILETIME universal;
  // In SYSTEMTIME the weekday comes third and is ignored by this call, so the 0 is a filler and
  // the 1 after it is the day.
  ASSERT_TRUE(SystemTimeToFileTime(&localFields, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &universal));
  {
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime, whose null arguments leave the creation and
    // last-access times alone. The inner scope closes this handle before LocalFile opens the same
    // path.
    platform::UniqueHandle file(CreateFileW(platform::toWide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                            0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
    ASSERT_TRUE(file);
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &universal));
  }

  LocalFile file;
  ASSERT_TRUE(file.open(path));
  // A date equal to the file's own second does not make it older, a date one second later does,
  // and an empty date answers false.
  EXPECT_FALSE(file.isOlderThan(u"01.02.2020 10:11:12"));
  EXPECT_TRUE(file.isOlderThan(u"01.02.2020 10:11:13"));
  EXPECT_FALSE(file.isOlderThan(u""));

  // Must run while LocalFile still has the file open; the same write passes after close(). The
  // error is read before another file call can replace it.
  EXPECT_FALSE(writeBytes(path, "downloaded"));
  EXPECT_TRUE(platform::isSharingViolation(platform::lastFileError()));
  file.close();
  EXPECT_TRUE(writeBytes(path, "downloaded"));
  EXPECT_EQ(contentOf(path), "downloaded");

  LocalFile missing;
  EXPECT_FALSE(missing.open(folder.text("missing.dll")));
  EXPECT_EQ(missing.result(), static_cast<int32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(LogFileWin32, AppendsWholeLinesAndASecondHolderWritesNothing) {
  TemporaryFolder folder;
  const Text path = folder.text("setup.log");
  ASSERT_TRUE(writeBytes(path, "earlier\r\n"));
  LogFileAt first(path);
  // %-14s pads the ten characters of "tarvik.exe" with four spaces, and the format's own space
  // makes five before "Size:".
  first.append(u"File: %-14s Size: %s\r\n", {u"tarvik.exe", u"7"});
  // Created while first is alive, so its line must be missing from the result and first must still
  // be able to append after it.
  LogFileAt second(path);
  second.append(u"second\r\n", {});
  first.append(u"Error getting file %s: %s\r\n", {u"a.dll", u"Сбой"});
  // In the ANSI code page, 1251 under the tests; the Japanese sign has no byte there.
  first.append(u"Error getting file %s: %s\r\n", {u"b.dll", u"\u3042"});
  EXPECT_EQ(contentOf(path),
            "earlier\r\nFile: tarvik.exe     Size: 7\r\nError getting file a.dll: \xd1\xe1\xee\xe9\r\n"
            "Error getting file b.dll: ?\r\n");
}

TEST(FileVersionWin32, ReadsTheVersionThroughTheSystem) {
  TemporaryFolder folder;
  auto image = testing::buildTinyPe({false, {5, 2, 14, 3}}).bytes;
  image.resize(0x400);  // the whole raw section, as a linker writes it
  ASSERT_TRUE(writeBytes(folder.text("tarvik.exe"), std::string(image.begin(), image.end())));
  auto image64 = testing::buildTinyPe({true, {1, 2, 345, 6}}).bytes;
  image64.resize(0x400);
  ASSERT_TRUE(writeBytes(folder.text("tarvik64.dll"), std::string(image64.begin(), image64.end())));
  ASSERT_TRUE(writeBytes(folder.text("readme.txt"), "MZ but no image"));
  // The four parts are packed as decimal: 5*1000000 + 2*10000 + 14*100 + 3 = 5021403.
  EXPECT_EQ(fileVersion(folder.text("tarvik.exe")), 5021403u);
  // A third part above 99 carries into the digits of the second: 1000000 + 20000 + 345*100 + 6 =
  // 1054506.
  EXPECT_EQ(fileVersion(folder.text("tarvik64.dll")), 1054506u);
  // Content that merely starts with "MZ" gives 0, the same answer as a file that does not exist.
  EXPECT_EQ(fileVersion(folder.text("readme.txt")), 0u);
  EXPECT_EQ(fileVersion(folder.text("missing.exe")), 0u);
}

}  // namespace
}  // namespace loader
