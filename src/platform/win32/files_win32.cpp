#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <cstring>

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

// A name of our own beside the target, unique per process, thread and call, so that
// concurrent downloads never share one.
std::wstring temporaryPathBeside(const std::wstring& target) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[64];
  wsprintfW(name, L"\\~tarvik-%lx-%lx-%x.tmp", GetCurrentProcessId(), GetCurrentThreadId(),
            counter.fetch_add(1));
  return directoryOf(target) + name;
}

// Writes the bytes into a new file at `path` through a mapped view: the size is set first,
// so a full disk fails before anything is copied.
bool writeNewFile(const std::wstring& path, const uint8_t* bytes, size_t length) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN)) return false;
  if (!SetEndOfFile(file.get())) return false;
  UniqueHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
  if (!mapping) return false;
  MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, length));
  if (!view.get()) return false;
  std::memcpy(view.get(), bytes, length);
  if (!view.unmap()) return false;
  if (!CloseHandle(mapping.release())) return false;
  if (!FlushFileBuffers(file.get())) return false;
  return CloseHandle(file.release()) != FALSE;
}

}  // namespace

int32_t lastFileError() { return static_cast<int32_t>(lastError); }

bool isSharingViolation(int32_t code) { return code == ERROR_SHARING_VIOLATION; }

Text fileErrorMessage(int32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  Text message = length && buffer ? fromWide(buffer, length) : Text();
  if (buffer) LocalFree(buffer);
  return message;
}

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
  const std::wstring target = toWide(path);

  // A target that another process holds (the running client) must fail with its sharing
  // violation, as creating it in place would; so try to own it exclusively first.
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    UniqueHandle existing(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing) return fail();
  }

  // The content goes into a file of its own first, so the installed file stays as it was
  // on every failure until the finished copy replaces it in one step.
  const std::wstring temporary = temporaryPathBeside(target);
  if (!writeNewFile(temporary, bytes, static_cast<size_t>(length))) {
    fail();
    DeleteFileW(temporary.c_str());
    return failWith(lastError);
  }
  if (!MoveFileExW(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail();
    DeleteFileW(temporary.c_str());
    return failWith(lastError);
  }
  return true;
}

bool fileExists(TextView path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool removeFile(TextView path) { return DeleteFileW(toWide(path).c_str()) != FALSE || fail(); }

}  // namespace loader::platform
