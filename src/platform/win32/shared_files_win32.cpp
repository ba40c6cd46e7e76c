// Files held open by the loader: local files read for their facts, the log appended to, and
// the clean-up of temporary files a killed writer left behind.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace loader::platform {

namespace {

HANDLE asHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool isValid(intptr_t handle) {
  return asHandle(handle) != INVALID_HANDLE_VALUE && asHandle(handle) != nullptr;
}

// Takes over a stored handle so that it is closed exactly once.
UniqueHandle take(intptr_t& handle) {
  return UniqueHandle(asHandle(std::exchange(handle, reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE))));
}

}  // namespace

void removeStaleTemporaryFiles(TextView directory) {
  // writeWholeFile() names its temporary files "~tarvik-<process>-<thread>-<n>.tmp" and holds
  // them without sharing while it writes, so deleting one that is in use fails by itself.
  std::wstring folder = toWide(directory);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"~tarvik-*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      DeleteFileW((folder + found.cFileName).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// --- SharedReadFile

SharedReadFile::~SharedReadFile() { close(); }

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE))) {}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE));
  }
  return *this;
}

int32_t SharedReadFile::open(TextView path) {
  close();
  // Readers only: a file another process has open for writing does not open, like a
  // missing one.
  HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int32_t>(GetLastError());
  handle_ = reinterpret_cast<intptr_t>(file);
  return 0;
}

void SharedReadFile::close() { const UniqueHandle closing = take(handle_); }

bool SharedReadFile::isOpen() const { return isValid(handle_); }

std::optional<CalendarTime> SharedReadFile::lastWriteLocalTime() const {
  if (!isOpen()) return std::nullopt;
  FILETIME written;
  FILETIME local;
  SYSTEMTIME fields;
  // FileTimeToLocalFileTime applies the offset in force now, not that of the writing day.
  if (!GetFileTime(asHandle(handle_), nullptr, nullptr, &written) ||
      !FileTimeToLocalFileTime(&written, &local) || !FileTimeToSystemTime(&local, &fields)) {
    return std::nullopt;
  }
  return CalendarTime{fields.wYear, fields.wMonth, fields.wDay,
                      fields.wHour, fields.wMinute, fields.wSecond};
}

// --- AppendOnlyFile

AppendOnlyFile::~AppendOnlyFile() { const UniqueHandle closing = take(handle_); }

bool AppendOnlyFile::open(TextView path) {
  const UniqueHandle previous = take(handle_);
  // Others may read the log while we hold it, but no one else may write it.
  UniqueHandle file(CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file) return false;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) return false;
  handle_ = reinterpret_cast<intptr_t>(file.release());
  return true;
}

bool AppendOnlyFile::isOpen() const { return isValid(handle_); }

bool AppendOnlyFile::append(BytesView bytes) {
  if (!isOpen()) return false;
  if (bytes.empty()) return true;
  // Writes on one synchronous handle are carried out one after another, each at the end
  // where the previous one left the position, so lines never mix.
  const std::lock_guard<std::mutex> oneAtATime(appending_);
  DWORD written = 0;
  return WriteFile(asHandle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         FlushFileBuffers(asHandle(handle_)) && written == bytes.size();
}

}  // namespace loader::platform
