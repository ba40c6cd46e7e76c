// The Windows file layer: whole-file writes that never leave a damaged target, and the
// sharing violation that tells the loader a running client holds its file.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/system_paths.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "../support/temporary_folder.h"

namespace loader::platform {
namespace {

using testing::TemporaryFolder;

// A failed read is recorded as a test failure but does not stop the test, so the caller still
// compares whatever the bytes hold.
Bytes contentOf(const Text& path) {
  Bytes bytes;
  EXPECT_TRUE(readWholeFile(path, bytes));
  return bytes;
}

// Takes the length from the byte string, so zero bytes inside the content are written too.
bool writeText(const Text& path, const Bytes& bytes) {
  return writeWholeFile(path, reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int64_t>(bytes.size()));
}

TEST(Win32Files, WritesNewAndReplacesExistingFilesLeavingNoTemporaryFile) {
  TemporaryFolder dir;
  const Text target = dir.text("client.pkg");

  ASSERT_TRUE(writeText(target, Bytes("first version, longer than the second")));
  EXPECT_EQ(contentOf(target), "first version, longer than the second");

  // The length is given because the literal holds a zero byte: 6 for "second", 1 for the zero and
  // 11 for the rest make 18. The content is also shorter than the first version, so a write that
  // did not cut the file would leave an old tail behind.
  ASSERT_TRUE(writeText(target, Bytes("second\0with a zero", 18)));
  EXPECT_EQ(contentOf(target), Bytes("second\0with a zero", 18));
  // The folder listing shows the target alone, so a helper file left beside it would fail here.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"client.pkg"});
}

TEST(Win32Files, RefusesEmptyContentWithoutTouchingTheTarget) {
  TemporaryFolder dir;
  const Text target = dir.text("kept.dll");
  ASSERT_TRUE(writeText(target, "installed"));

  // The pointer is valid, so only the length can be the reason for the refusal.
  const uint8_t byte = 'x';
  EXPECT_FALSE(writeWholeFile(target, &byte, 0));
  EXPECT_FALSE(writeWholeFile(target, &byte, -8));
  EXPECT_EQ(contentOf(target), "installed");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"kept.dll"});
}

TEST(Win32Files, TargetHeldOpenFailsWithSharingViolationAndStaysIntact) {
  TemporaryFolder dir;
  const Text target = dir.text("tarvik.exe");
  ASSERT_TRUE(writeText(target, "running client"));

  // The client keeps its executable open for reading only, as a loaded image is.
  for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}}) {
    SCOPED_TRACE(share);
    // The handle is closed at the end of each round. The next round could not open the file
    // otherwise, and the read after the loop would meet a handle that shares nothing. Neither
    // share mode lets others write or delete the file.
    UniqueHandle held(CreateFileW(toWide(target).c_str(), GENERIC_READ, share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    EXPECT_FALSE(writeText(target, "new client"));
    EXPECT_TRUE(isSharingViolation(lastFileError())) << lastFileError();
    // The thread's own error code must still be the sharing violation after the failed write has
    // returned.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
  }
  EXPECT_EQ(contentOf(target), "running client");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"tarvik.exe"});
}

// A file already under a partial's name (planted, or left by anyone) is never written into:
// the name is made anew, so the planted file keeps its content under its other name and the
// download's bytes, owner and access rights are those of a file of our own.
TEST(Win32Files, APartialIsNeverAdoptedFromAFileAlreadyUnderItsName) {
  TemporaryFolder dir;
  const Text target = dir.text("client.pkg");
  const std::wstring partial = toWide(partialContentPath(target));
  ASSERT_TRUE(writeText(dir.text("planted"), "planted by someone else"));
  ASSERT_TRUE(CreateHardLinkW(partial.c_str(), toWide(dir.text("planted")).c_str(), nullptr));
  {
    StagedFile staged;
    ASSERT_TRUE(staged.createPartial(target, 10));
    ASSERT_TRUE(staged.write(reinterpret_cast<const uint8_t*>("0123456789"), 10));
    ASSERT_EQ(staged.head(4), std::optional<Bytes>("0123"));
    ASSERT_TRUE(staged.sync());
    staged.keep();
  }
  EXPECT_EQ(contentOf(dir.text("planted")), "planted by someone else");
  EXPECT_EQ(contentOf(partialContentPath(target)), "0123456789");

  // One that another loader holds is left to it.
  UniqueHandle held(CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  ASSERT_TRUE(held);
  StagedFile second;
  EXPECT_FALSE(second.createPartial(target, 10));
  EXPECT_TRUE(isSharingViolation(lastFileError()));
  held.reset();
  EXPECT_EQ(contentOf(partialContentPath(target)), "0123456789");
}

// The key of the records: made once, sealed for this user, the same for every later call; a
// file under its name that does not open for this user is replaced, never used.
TEST(Win32Files, FolderSecretIsMadeOnceAndSealedForTheUser) {
  TemporaryFolder dir;
  const Text folder = fromUtf8(dir.path());
  EXPECT_FALSE(folderSecret(folder, 32, false).has_value());
  const std::optional<Bytes> first = folderSecret(folder, 32, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(folderSecret(folder, 32, false), first);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"~tarvik-records.key"});
  EXPECT_EQ(contentOf(dir.text("~tarvik-records.key")).find(*first), Bytes::npos);

  ASSERT_TRUE(removeFolderSecret(folder));
  ASSERT_TRUE(writeText(dir.text("~tarvik-records.key"), Bytes(32, 'k')));
  const std::optional<Bytes> replaced = folderSecret(folder, 32, true);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*replaced, Bytes(32, 'k'));
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(folderSecret(folder, 32, false), replaced);
}

TEST(Win32Files, FailureInAMissingDirectoryKeepsTheSystemCode) {
  TemporaryFolder dir;
  // The folder is missing, not just the file, so the system reports a path that was not found.
  const Text target = dir.text("no such folder\\x.dll");
  EXPECT_FALSE(writeText(target, "content"));
  EXPECT_EQ(lastFileError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(isSharingViolation(lastFileError()));
  EXPECT_FALSE(fileErrorMessage(lastFileError()).empty());
  EXPECT_FALSE(fileExists(target));
}

TEST(Win32Paths, ExecutablePathNamesTheRunningProgram) {
  const Text path = executablePath();
  // Stops the test for a short path, where size minus 4 would wrap around.
  ASSERT_GT(path.size(), 4u);
  EXPECT_TRUE(equalsIgnoreAsciiCase(path.substr(path.size() - 4), u".exe"));
  EXPECT_TRUE(fileExists(path));
}

// Best-fit mapping would turn these into the look-alikes ".", "a", "/" and "A".
TEST(Win32Codepage, ACharacterTheCodePageLacksBecomesTheDefaultCharacterNotALookAlike) {
  int lacked = 0;
  for (const TextView character : {u"\uFF0E", u"\uFF41", u"\u2215", u"\u0100"}) {
    const Bytes bytes = toAnsi(Text(u"x") + Text(character) + u"y");
    // The ANSI code page differs between machines, so a character that survives the round trip is
    // skipped. The count keeps the test from passing without a single check.
    if (fromAnsi(bytes) == Text(u"x") + Text(character) + u"y") continue;  // the page has it
    ++lacked;
    EXPECT_EQ(bytes, "x?y") << static_cast<unsigned>(character[0]);
  }
  EXPECT_GT(lacked, 0) << "the ANSI code page holds every test character";
}

TEST(Win32Codepage, AnsiTextEndsAtTheFirstZeroByte) {
  // Of the 11 bytes, 6 come before the zero; the zero and the 4 after it are dropped.
  EXPECT_EQ(fromAnsi(BytesView("rawxml\0tail", 11)), u"rawxml");
  EXPECT_EQ(fromAnsi(BytesView()), u"");
}

}  // namespace
}  // namespace loader::platform
