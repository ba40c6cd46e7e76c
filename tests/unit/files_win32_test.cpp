// The Windows file layer: whole-file writes that never leave a damaged target, and the
// sharing violation that tells the loader a running client holds its file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/system_paths.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace loader::platform {
namespace {

// A fresh directory under the system's temporary folder, removed with its files afterwards.
class TempDirectory {
 public:
  TempDirectory() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    wchar_t name[MAX_PATH];
    static int counter = 0;
    wsprintfW(name, L"%sloader-test-%lu-%d", base, GetCurrentProcessId(), ++counter);
    path_ = name;
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDirectory() {
    for (const std::wstring& file : files()) DeleteFileW((path_ + L"\\" + file).c_str());
    RemoveDirectoryW(path_.c_str());
  }

  Text file(const wchar_t* name) const { return fromWide(path_ + L"\\" + name); }

  std::vector<std::wstring> files() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

 private:
  std::wstring path_;
};

Bytes contentOf(const Text& path) {
  Bytes bytes;
  EXPECT_TRUE(readWholeFile(path, bytes));
  return bytes;
}

bool writeText(const Text& path, const Bytes& bytes) {
  return writeWholeFile(path, reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int64_t>(bytes.size()));
}

TEST(Win32Files, WritesNewAndReplacesExistingFilesLeavingNoTemporaryFile) {
  TempDirectory dir;
  const Text target = dir.file(L"client.pkg");

  ASSERT_TRUE(writeText(target, Bytes("first version, longer than the second")));
  EXPECT_EQ(contentOf(target), "first version, longer than the second");

  ASSERT_TRUE(writeText(target, Bytes("second\0with a zero", 18)));
  EXPECT_EQ(contentOf(target), Bytes("second\0with a zero", 18));
  EXPECT_EQ(dir.files(), std::vector<std::wstring>{L"client.pkg"});
}

TEST(Win32Files, RefusesEmptyContentWithoutTouchingTheTarget) {
  TempDirectory dir;
  const Text target = dir.file(L"kept.dll");
  ASSERT_TRUE(writeText(target, "installed"));

  const uint8_t byte = 'x';
  EXPECT_FALSE(writeWholeFile(target, &byte, 0));
  EXPECT_FALSE(writeWholeFile(target, &byte, -8));
  EXPECT_EQ(contentOf(target), "installed");
  EXPECT_EQ(dir.files(), std::vector<std::wstring>{L"kept.dll"});
}

TEST(Win32Files, TargetHeldOpenFailsWithSharingViolationAndStaysIntact) {
  TempDirectory dir;
  const Text target = dir.file(L"tarvik.exe");
  ASSERT_TRUE(writeText(target, "running client"));

  // The client keeps its executable open for reading only, as a loaded image is.
  for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}}) {
    SCOPED_TRACE(share);
    UniqueHandle held(CreateFileW(toWide(target).c_str(), GENERIC_READ, share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    EXPECT_FALSE(writeText(target, "new client"));
    EXPECT_TRUE(isSharingViolation(lastFileError())) << lastFileError();
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
  }
  EXPECT_EQ(contentOf(target), "running client");
  EXPECT_EQ(dir.files(), std::vector<std::wstring>{L"tarvik.exe"});
}

TEST(Win32Files, FailureInAMissingDirectoryKeepsTheSystemCode) {
  TempDirectory dir;
  const Text target = dir.file(L"no such folder\\x.dll");
  EXPECT_FALSE(writeText(target, "content"));
  EXPECT_EQ(lastFileError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(isSharingViolation(lastFileError()));
  EXPECT_FALSE(fileErrorMessage(lastFileError()).empty());
  EXPECT_FALSE(fileExists(target));
}

TEST(Win32Paths, ExecutablePathNamesTheRunningProgram) {
  const Text path = executablePath();
  ASSERT_GT(path.size(), 4u);
  EXPECT_TRUE(equalsIgnoreAsciiCase(path.substr(path.size() - 4), u".exe"));
  EXPECT_TRUE(fileExists(path));
}

TEST(Win32Codepage, AnsiTextEndsAtTheFirstZeroByte) {
  EXPECT_EQ(fromAnsi(BytesView("rawxml\0tail", 11)), u"rawxml");
  EXPECT_EQ(fromAnsi(BytesView()), u"");
}

}  // namespace
}  // namespace loader::platform
