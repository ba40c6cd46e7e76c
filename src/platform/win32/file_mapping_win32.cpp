#include <windows.h>

#include <cstdint>

#include "platform/file_mapping.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace loader::platform {

// The file stays open, shared for reading only, as long as it is mapped: nobody can write it
// or put another file in its place while the bytes are in use.
MapOutcome FileMapping::map(TextView path) {
  reset();
  error_ = 0;
  UniqueHandle file(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(MapOutcome::cannotOpen, static_cast<int32_t>(GetLastError()));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(MapOutcome::notAFile, ERROR_INVALID_PARAMETER);
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) {
    return fail(MapOutcome::failed, static_cast<int32_t>(GetLastError()));
  }
  if (size.QuadPart == 0) {
    file_ = reinterpret_cast<intptr_t>(file.release());
    return MapOutcome::mapped;
  }
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > SIZE_MAX) {
    return fail(MapOutcome::tooLarge, ERROR_NOT_ENOUGH_MEMORY);
  }
  const UniqueHandle section(
      CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!section) return fail(MapOutcome::failed, static_cast<int32_t>(GetLastError()));
  // The view keeps the section alive once its handle is closed.
  void* view = MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    const DWORD code = GetLastError();
    // No free stretch of address space as long as the file.
    const bool noRoom = code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
                        code == ERROR_COMMITMENT_LIMIT;
    return fail(noRoom ? MapOutcome::tooLarge : MapOutcome::failed, static_cast<int32_t>(code));
  }
  data_ = static_cast<const uint8_t*>(view);
  size_ = static_cast<size_t>(size.QuadPart);
  file_ = reinterpret_cast<intptr_t>(file.release());
  return MapOutcome::mapped;
}

void FileMapping::reset() {
  LastErrorKeeper keep;
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
  data_ = nullptr;
  size_ = 0;
  file_ = -1;
}

}  // namespace loader::platform
