// Files held open by the loader: local files read for their facts, the log appended to, and
// the clean-up of temporary files a killed writer left behind.
#include <windows.h>

#include <string>
#include <string_view>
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
  removeStaleTemporaryFiles(findLeftovers(directory));
}

FolderLeftovers findLeftovers(TextView directory) {
  // Staged files are "~tarvik-<process>-<thread>-<n>.tmp", kept partials
  // "~tarvik-<name>.partial" and their records the same with "-record": one search finds all.
  FolderLeftovers leftovers;
  std::wstring folder = toWide(directory);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"~tarvik-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return leftovers;
  constexpr std::wstring_view prefix = L"~tarvik-";
  constexpr std::wstring_view staged = L".tmp";
  constexpr std::wstring_view marker = L".partial";
  constexpr std::wstring_view record = L"-record";
  const auto endsWith = [](std::wstring_view name, std::wstring_view end) {
    return name.size() > end.size() && name.substr(name.size() - end.size()) == end;
  };
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    std::wstring_view name = found.cFileName;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (endsWith(name, staged)) {
      leftovers.stagedFiles.push_back(fromWide((folder + found.cFileName).c_str()));
      continue;
    }
    const bool isRecord = endsWith(name, record);
    if (isRecord) name.remove_suffix(record.size());
    if (name.size() <= prefix.size() + marker.size() || !endsWith(name, marker)) continue;
    const std::wstring target(name.substr(prefix.size(), name.size() - prefix.size() - marker.size()));
    (isRecord ? leftovers.partialRecords : leftovers.partialContents)
        .push_back(fromWide(target.c_str()));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return leftovers;
}

void removeStaleTemporaryFiles(const FolderLeftovers& leftovers) {
  // A writer holds its staged file without sharing, so deleting one in use fails by itself.
  for (const Text& path : leftovers.stagedFiles) DeleteFileW(toWide(path).c_str());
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
  {
    const std::lock_guard<std::mutex> inOrder(appending_);
    if (failure_ != 0) return false;
    pending_.append(bytes);
  }
  const int32_t error = durable_.await();
  if (error != 0) SetLastError(static_cast<DWORD>(error));
  return error == 0;
}

int32_t AppendOnlyFile::writePending() {
  Bytes batch;
  {
    const std::lock_guard<std::mutex> inOrder(appending_);
    // Bytes an earlier flush took are already settled, as its failure would have been here.
    if (failure_ != 0 || pending_.empty()) return failure_;
    batch.swap(pending_);
  }
  DWORD error = 0;
  for (size_t done = 0; done < batch.size() && error == 0;) {
    const size_t left = batch.size() - done;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), batch.data() + done, chunk, &written, nullptr)) {
      error = GetLastError();
    } else if (written == 0) {
      error = ERROR_WRITE_FAULT;
    }
    done += written;
  }
  if (error == 0 && !FlushFileBuffers(asHandle(handle_))) error = GetLastError();
  if (error != 0) {
    const std::lock_guard<std::mutex> inOrder(appending_);
    failure_ = static_cast<int32_t>(error);
  }
  return static_cast<int32_t>(error);
}

}  // namespace loader::platform
