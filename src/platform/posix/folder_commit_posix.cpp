#include "platform/folder_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/posix/unique_fd.h"
#include "platform/shared_sync.h"

namespace loader::platform {

namespace {

int32_t syncFolder(const Bytes& directory) {
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const UniqueFd folder(fd);
  if (!folder) return errno;
  return fsync(folder.get()) == 0 ? 0 : errno;
}

// One shared sync per folder, for the life of the process (a run touches one or two).
SharedSync& folderSync(const Bytes& directory) {
  static std::mutex guard;
  static std::map<Bytes, std::unique_ptr<SharedSync>> folders;
  const std::lock_guard<std::mutex> lock(guard);
  std::unique_ptr<SharedSync>& entry = folders[directory];
  if (!entry) entry = std::make_unique<SharedSync>([directory] { return syncFolder(directory); });
  return *entry;
}

}  // namespace

int32_t commitFolderOf(TextView path) {
  const Bytes native = toUtf8(path);
  if (native.empty() || native.find('\0') != Bytes::npos) return ENOENT;
  const size_t lastSlash = native.rfind('/');
  const Bytes directory = lastSlash == Bytes::npos ? Bytes(".")
                          : lastSlash == 0         ? Bytes("/")
                                                   : native.substr(0, lastSlash);
  return folderSync(directory).await();
}

}  // namespace loader::platform
