#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/file_mapping.h"
#include "platform/posix/unique_fd.h"

namespace loader::platform {

// A private read-only mapping. Nothing on Linux keeps another program from shrinking the file
// meanwhile, and reading the lost pages would then end the process (SIGBUS): map only files
// that no other program is writing.
MapOutcome FileMapping::map(TextView path) {
  reset();
  error_ = 0;
  const Bytes nativePath = toUtf8(path);
  if (nativePath.empty() || nativePath.find('\0') != Bytes::npos) {
    return fail(MapOutcome::cannotOpen, ENOENT);
  }
  // Non-blocking, so that a FIFO planted under the name cannot stall the open.
  int fd;
  do {
    fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  const UniqueFd file(fd);
  if (!file) return fail(MapOutcome::cannotOpen, errno);
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail(MapOutcome::failed, errno);
  if (!S_ISREG(status.st_mode)) return fail(MapOutcome::notAFile, EINVAL);
  if (status.st_size == 0) return MapOutcome::mapped;
  if (static_cast<uint64_t>(status.st_size) > SIZE_MAX) return fail(MapOutcome::tooLarge, ENOMEM);
  const size_t size = static_cast<size_t>(status.st_size);
  void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (view == MAP_FAILED) {
    const int code = errno;
    return fail(code == ENOMEM ? MapOutcome::tooLarge : MapOutcome::failed, code);
  }
  // A patch reads its base mostly front to back: read ahead generously.
  ::posix_madvise(view, size, POSIX_MADV_SEQUENTIAL);
  data_ = static_cast<const uint8_t*>(view);
  size_ = size;
  return MapOutcome::mapped;
}

void FileMapping::reset() {
  if (data_ != nullptr) {
    const int savedErrno = errno;
    ::munmap(const_cast<uint8_t*>(data_), size_);
    errno = savedErrno;
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace loader::platform
