#pragma once
// A local file's bytes, read-only, in memory without reading them: the base a patch is applied
// to, however large, costs address space rather than a copy.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/text.h"

namespace loader::platform {

enum class MapOutcome {
  mapped,
  // The file cannot be opened (missing, no access, held for writing by another program);
  // error() tells which.
  cannotOpen,
  // Not a regular file.
  notAFile,
  // The file does not fit into this process's address space (a large file in the 32-bit
  // program): the caller takes another way, such as downloading the whole file.
  tooLarge,
  // The system refused the mapping for another reason; error() tells.
  failed,
};

// Owns one mapping; the bytes stay valid and unchanged by this process until reset() or the
// object goes. While it exists on Windows, the file cannot be opened for writing, and it
// cannot be replaced either: release the mapping before a new file takes its place.
class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping() { reset(); }
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps the whole file at `path` (an empty file maps to no bytes). Releases any earlier
  // mapping first.
  MapOutcome map(TextView path);
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The system's code of the last failure of map() (errno, GetLastError()), for
  // fileErrorMessage(); 0 after a success.
  int32_t error() const { return error_; }
  void reset();

 private:
  MapOutcome fail(MapOutcome outcome, int32_t code);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  // The open file where the system needs it kept (Windows), -1 where none is.
  intptr_t file_ = -1;
  int32_t error_ = 0;
};

}  // namespace loader::platform
