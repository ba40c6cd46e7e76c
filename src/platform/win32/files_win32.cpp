#include "platform/files.h"

#include <windows.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/user_protection.h"
#include "platform/win32/format_message.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace loader::platform {
namespace {

thread_local DWORD lastError = 0;

// Records the calling thread's last-error value as the failure of the current operation.
bool fail() {
  lastError = GetLastError();
  return false;
}

bool failWith(DWORD code) {
  SetLastError(code);
  return fail();
}

std::wstring directoryOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

// "D:\..." or "\\server\share\...": a path that does not depend on the current folder or
// drive.
bool isFullPath(const std::wstring& path) {
  const auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && path[1] == L':' && isSeparator(path[2])) return true;
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// A name of our own beside the target, unique per process, thread and call, so that
// concurrent downloads never share one.
std::wstring temporaryPathBeside(const std::wstring& target) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[64];
  wsprintfW(name, L"\\~tarvik-%lx-%lx-%x.tmp", GetCurrentProcessId(), GetCurrentThreadId(),
            counter.fetch_add(1));
  return directoryOf(target) + name;
}

// A kept partial download: "~tarvik-<name>.partial", its record with "-record" after.
std::wstring partialContentWide(const std::wstring& target) {
  const size_t slash = target.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  return directoryOf(target) + L"\\~tarvik-" + name + L".partial";
}

constexpr wchar_t recordSuffix[] = L"-record";
// How often a partial's name is freed and created again before the download goes on in a
// temporary file instead.
constexpr int partialCreateAttempts = 8;

HANDLE asHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr intptr_t noHandle = -1;

// Reserves the disk for the whole file up front, so that a full disk fails before anything
// is received into it, then sets its end there too. File systems that cannot reserve
// ahead (or systems that do not know the request) still get the end set.
bool reserveLength(HANDLE file, uint64_t length) {
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
        code != ERROR_CALL_NOT_IMPLEMENTED && code != ERROR_INVALID_FUNCTION) {
      return fail();
    }
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return fail();
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != FALSE || fail();
}

}  // namespace

// --- StagedFile

StagedFile::StagedFile(StagedDigest digest) : digestKind_(digest) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  UniqueHandle file(asHandle(std::exchange(handle_, noHandle)));
  path_.clear();
  if (!file) return;
  // Deleted through the handle we hold: no moment exists in which the name is free while the
  // file is still there.
  LastErrorKeeper keep;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

bool StagedFile::create(TextView targetPath, uint64_t length) {
  discard();
  written_ = 0;
  length_ = 0;
  restartDigest();
  if (length > static_cast<uint64_t>(INT64_MAX)) return failWith(ERROR_FILE_TOO_LARGE);
  const std::wstring target = toWide(targetPath);
  // The file goes into the target's own folder, named by the path itself: never into the
  // current folder for a relative path, nor into the parent of a folder named as target.
  if (!isFullPath(target)) return failWith(ERROR_INVALID_NAME);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failWith(ERROR_ACCESS_DENIED);
  }
  // Held without write or delete sharing until it has replaced the target: a second loader's
  // clean-up of stale temporary files cannot remove it, and nobody can change it between the
  // signature check and the rename. Readers are let in (the check may open it by name).
  // Created exclusively; a name someone made before us is passed over for the next one.
  std::wstring temporary;
  UniqueHandle file;
  for (int attempt = 0; !file && attempt < 100; ++attempt) {
    temporary = temporaryPathBeside(target);
    file.reset(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail();
    }
  }
  if (!file) return failWith(ERROR_FILE_EXISTS);
  targetPath_ = Text(targetPath);
  path_ = fromWide(temporary.c_str());
  handle_ = reinterpret_cast<intptr_t>(file.release());
  if (length > 0 && !reserveLength(asHandle(handle_), length)) return false;
  length_ = length;
  return true;
}

bool StagedFile::write(const uint8_t* bytes, size_t length) {
  if (handle_ == noHandle) return failWith(ERROR_INVALID_HANDLE);
  if (sealed()) return failWith(ERROR_INVALID_FUNCTION);
  if (length > length_ - written_) return failWith(ERROR_FILE_TOO_LARGE);
  while (length > 0) {
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD done = 0;
    if (!WriteFile(asHandle(handle_), bytes, chunk, &done, nullptr)) return fail();
    if (done == 0) return failWith(ERROR_WRITE_FAULT);
    // Hashed while the bytes are still at hand: the digest never needs the file read again.
    digestWritten(bytes, done);
    bytes += done;
    length -= done;
    written_ += done;
  }
  return true;
}

bool StagedFile::readAt(uint64_t offset, uint8_t* into, size_t count) const {
  if (handle_ == noHandle) return failWith(ERROR_INVALID_HANDLE);
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) return failWith(ERROR_FILE_TOO_LARGE);
  // A read at an offset moves the file position, where the next write goes: it is put back.
  const HANDLE file = asHandle(handle_);
  LARGE_INTEGER position{};
  LARGE_INTEGER none{};
  if (!SetFilePointerEx(file, none, &position, FILE_CURRENT)) return fail();
  size_t got = 0;
  bool readFailed = false;
  while (got < count) {
    const uint64_t at = offset + got;
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(at);
    overlapped.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD part = count - got > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count - got);
    DWORD done = 0;
    if (!ReadFile(file, into + got, part, &done, &overlapped) || done == 0) {
      readFailed = true;
      if (done == 0) SetLastError(ERROR_HANDLE_EOF);
      fail();
      break;
    }
    got += done;
  }
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && !readFailed) return fail();
  return !readFailed;
}

bool StagedFile::replaceTarget() {
  if (handle_ == noHandle) return failWith(ERROR_INVALID_HANDLE);
  const HANDLE file = asHandle(handle_);
  const std::wstring target = toWide(targetPath_);

  // A target that another process holds (the running client) must fail with its sharing
  // violation, as creating it in place would; so try to own it exclusively first.
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    UniqueHandle existing(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing) return fail();
  }
  // What was reserved but not written would stay as zeros at the end.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(written_);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return fail();
  if (!FlushFileBuffers(file)) return fail();

  // Renamed through the handle we hold, so the file is never without its holder.
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, target.data(), nameBytes);
  if (SetFileInformationByHandle(file, FileRenameInfo, rename,
                                 static_cast<DWORD>(buffer.size()))) {
    // The handle now names the installed file: close it without deleting anything.
    path_.clear();
    UniqueHandle closing(asHandle(std::exchange(handle_, noHandle)));
    // A rename through a handle is not written through by itself; flushing the renamed file
    // commits its metadata, the new name included, as MOVEFILE_WRITE_THROUGH would. The new
    // content is in place either way, so a flush that fails does not undo the install.
    FlushFileBuffers(closing.get());
    return true;
  }
  const DWORD code = GetLastError();
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_CALL_NOT_IMPLEMENTED &&
      code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
    return failWith(code);
  }
  // A system that cannot rename through a handle gets the file renamed by its name, right
  // after the handle is closed.
  const std::wstring temporary = toWide(path_);
  { UniqueHandle closing(asHandle(std::exchange(handle_, noHandle))); }
  if (!MoveFileExW(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail();
    DeleteFileW(temporary.c_str());
    path_.clear();
    return failWith(lastError);
  }
  path_.clear();
  return true;
}

bool StagedFile::openPartial(TextView targetPath, bool create) {
  const std::wstring target = toWide(targetPath);
  if (!isFullPath(target)) return failWith(ERROR_INVALID_NAME);
  const std::wstring path = partialContentWide(target);
  // Held without write or delete sharing, as a staged file is: another loader's download of
  // the same file gets a sharing violation and leaves it to us.
  const auto open = [&path](DWORD disposition) {
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
  };
  UniqueHandle file;
  if (create) {
    // Made anew, never adopted: a file already under the name may be anyone's, and would
    // keep its owner and its access rights as the installed file. It goes, unless another
    // loader holds it, and the name is created exclusively.
    for (int attempt = 0; !file && attempt < partialCreateAttempts; ++attempt) {
      file = open(CREATE_NEW);
      if (file) break;
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return failWith(code);
      UniqueHandle existing(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!existing) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
        return fail();
      }
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      if (!SetFileInformationByHandle(existing.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
        return fail();
      }
    }
    if (!file) return failWith(ERROR_FILE_EXISTS);
  } else {
    file = open(OPEN_EXISTING);
    if (!file) return fail();
  }
  targetPath_ = Text(targetPath);
  path_ = fromWide(path.c_str());
  handle_ = reinterpret_cast<intptr_t>(file.release());
  return true;
}

bool StagedFile::createPartial(TextView targetPath, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) return failWith(ERROR_FILE_TOO_LARGE);
  const bool alreadyOurs = handle_ != noHandle && targetPath_ == targetPath &&
                           toWide(path_) == partialContentWide(toWide(targetPath));
  if (!alreadyOurs) {
    discard();
    if (!openPartial(targetPath, true)) return false;
  }
  written_ = 0;
  length_ = 0;
  restartDigest();
  const HANDLE file = asHandle(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return fail();
  if (length > 0 && !reserveLength(file, length)) return false;
  length_ = length;
  return true;
}

bool StagedFile::reopenPartial(TextView targetPath, uint64_t kept, uint64_t length) {
  discard();
  written_ = 0;
  length_ = 0;
  if (kept > length || length > static_cast<uint64_t>(INT64_MAX)) {
    return failWith(ERROR_FILE_TOO_LARGE);
  }
  if (!openPartial(targetPath, false)) return false;
  const HANDLE file = asHandle(handle_);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return fail();
  // Shorter than claimed: the record outlived some of the bytes it speaks of.
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) < kept) {
    return failWith(ERROR_HANDLE_EOF);
  }
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(kept);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return fail();
  // Whoever wrote them, the kept bytes are hashed as they are now.
  if (!digestKeptBytes(kept)) return false;
  if (!reserveLength(file, length)) return false;
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return fail();
  written_ = kept;
  length_ = length;
  return true;
}

bool StagedFile::sync() {
  if (handle_ == noHandle) return failWith(ERROR_INVALID_HANDLE);
  return FlushFileBuffers(asHandle(handle_)) != FALSE || fail();
}

void StagedFile::keep() {
  UniqueHandle closing(asHandle(std::exchange(handle_, noHandle)));
  path_.clear();
}

Text partialContentPath(TextView targetPath) {
  return fromWide(partialContentWide(toWide(targetPath)).c_str());
}

Text partialRecordPath(TextView targetPath) {
  return fromWide((partialContentWide(toWide(targetPath)) + recordSuffix).c_str());
}

std::vector<Text> partialTargetNames(TextView directory) {
  std::vector<Text> names;
  std::wstring folder = toWide(directory);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"~tarvik-*.partial*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  constexpr std::wstring_view prefix = L"~tarvik-";
  constexpr std::wstring_view marker = L".partial";
  do {
    std::wstring_view name = found.cFileName;
    const std::wstring_view suffix = recordSuffix;
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
    }
    if (name.size() <= prefix.size() + marker.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - marker.size()) != marker) {
      continue;
    }
    const std::wstring target(name.substr(prefix.size(), name.size() - prefix.size() - marker.size()));
    const Text text = fromWide(target.c_str());
    bool known = false;
    for (const Text& seen : names) known = known || seen == text;
    if (!known) names.push_back(text);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

bool removePartial(TextView targetPath) {
  const std::wstring content = partialContentWide(toWide(targetPath));
  const std::wstring record = content + recordSuffix;
  UniqueHandle file(CreateFileW(content.c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file && GetLastError() == ERROR_SHARING_VIOLATION) return fail();
  // The record goes first: content without a record is never used, while a record left
  // over content that changed would claim bytes it does not describe.
  if (!DeleteFileW(record.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return fail();
  if (file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
      return fail();
    }
  }
  return true;
}

int32_t lastFileError() { return static_cast<int32_t>(lastError); }

bool isSharingViolation(int32_t code) { return code == ERROR_SHARING_VIOLATION; }

Text fileErrorMessage(int32_t code) { return formatSystemMessage(static_cast<DWORD>(code)); }

bool readWholeFile(TextView path, Bytes& out) {
  out.clear();
  UniqueHandle file(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return fail();
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > out.max_size() ||
      size.QuadPart > MAXDWORD) {
    return failWith(ERROR_FILE_TOO_LARGE);
  }
  out.resize(static_cast<size_t>(size.QuadPart));
  DWORD done = 0;
  while (done < out.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), out.data() + done, static_cast<DWORD>(out.size() - done), &got,
                  nullptr)) {
      out.clear();
      return fail();
    }
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  return true;
}

bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length) {
  if (length < 1 || bytes == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (static_cast<uint64_t>(length) > SIZE_MAX) return failWith(ERROR_NOT_ENOUGH_MEMORY);
  StagedFile file;
  return file.create(path, static_cast<uint64_t>(length)) &&
         file.write(bytes, static_cast<size_t>(length)) && file.replaceTarget();
}

namespace {

// Sealed for the current user, so that whoever else can read the folder gets nothing from it
// and nobody else can make one that we would open.
constexpr wchar_t folderSecretName[] = L"\\~tarvik-records.key";

// Writes a new sealed secret under a temporary name, then moves it to `path` without
// replacing anything: a secret already there wins.
bool publishFolderSecret(const std::wstring& path, size_t length) {
  Bytes secret(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(length)) != 1) {
    return failWith(ERROR_GEN_FAILURE);
  }
  Bytes sealed;
  if (!protectForCurrentUser(secret, sealed)) return failWith(ERROR_ENCRYPTION_FAILED);
  std::wstring temporary;
  UniqueHandle file;
  for (int attempt = 0; !file && attempt < 100; ++attempt) {
    temporary = temporaryPathBeside(path);
    file.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail();
    }
  }
  if (!file) return failWith(ERROR_FILE_EXISTS);
  DWORD done = 0;
  const bool written = WriteFile(file.get(), sealed.data(), static_cast<DWORD>(sealed.size()),
                                 &done, nullptr) &&
                       done == sealed.size() && FlushFileBuffers(file.get());
  file.reset();
  if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = written ? GetLastError() : ERROR_WRITE_FAULT;
    DeleteFileW(temporary.c_str());
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return failWith(code);
  }
  return true;
}

}  // namespace

std::wstring folderSecretPath(TextView directory) {
  std::wstring folder = toWide(directory);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder.empty() ? std::wstring() : folder + folderSecretName;
}

std::optional<Bytes> folderSecret(TextView directory, size_t length, bool create) {
  const std::wstring path = folderSecretPath(directory);
  if (length == 0 || path.empty()) return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {
    Bytes sealed;
    Bytes secret;
    if (readWholeFile(fromWide(path.c_str()), sealed)) {
      if (unprotectForCurrentUser(sealed, secret) && secret.size() == length) return secret;
      // Another user's, damaged or planted: nothing of ours can have been sealed with it.
      if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
      }
    } else if (lastError != ERROR_FILE_NOT_FOUND) {
      return std::nullopt;
    }
    if (!create || !publishFolderSecret(path, length)) return std::nullopt;
  }
  return std::nullopt;
}

bool removeFolderSecret(TextView directory) {
  const std::wstring path = folderSecretPath(directory);
  return !path.empty() && removeFileDurably(fromWide(path.c_str()));
}

bool fileExists(TextView path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool removeFile(TextView path) { return DeleteFileW(toWide(path).c_str()) != FALSE || fail(); }

bool removeFileDurably(TextView path) {
  if (DeleteFileW(toWide(path).c_str())) return true;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || fail();
}

}  // namespace loader::platform
