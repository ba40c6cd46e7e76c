#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/folder_commit.h"
#include "platform/posix/unique_fd.h"

namespace loader::platform {

namespace {

// Linux has no sharing violation of its own; ETXTBSY already means "busy: a running
// executable", so the advisory lock of another holder is reported with it too.
constexpr int sharingViolationCode = ETXTBSY;

// Temporary files of writeWholeFile(): ".<name>" + marker + 6 random letters or digits.
constexpr std::string_view temporaryMarker = ".tarvik-tmp-";
constexpr size_t temporarySuffixLength = 6;
// Keeps ".<name>.tarvik-tmp-XXXXXX" within the 255 bytes a file name may have.
constexpr size_t temporaryNameKept = 200;

// A kept partial download: ".<name>" + partialMarker, its record with recordSuffix after.
constexpr std::string_view partialMarker = ".tarvik-partial";
constexpr std::string_view recordSuffix = "-record";
// How often a partial's name is freed and created again before the download goes on in a
// temporary file instead.
constexpr int partialCreateAttempts = 8;

thread_local int32_t lastError = 0;

bool fail(int code) {
  lastError = code;
  errno = code;
  return false;
}

bool failWithErrno() { return fail(errno); }

// A path with a NUL inside would be cut short at the system boundary.
bool toNativePath(TextView path, Bytes& out) {
  out = toUtf8(path);
  return !out.empty() && out.find('\0') == Bytes::npos;
}

// A non-blocking advisory lock; someone else's lock is reported as a sharing violation.
bool lockNoWait(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  return errno == EWOULDBLOCK ? fail(sharingViolationCode) : failWithErrno();
}

// Creating and renaming a name holds its folder's lock, on which the kernel's waiters spin
// while the holder runs: two thousand downloads finishing at once would spend most of their
// processor time spinning there. They take turns here instead, where waiting sleeps; the
// kernel would have let only one through at a time anyway.
std::mutex& folderEntryTurn() {
  static std::mutex turn;
  return turn;
}

// On ext4 without a journal the first sync of a file new in its folder writes the folder too,
// one writer at a time, and every other thread syncing waits for that writeback; they all wake
// together and spin on the folder's lock: two thousand downloads finishing at once spent a
// quarter of their system time there. A few syncs at a time keep the disk as busy (the flushes
// of those running still go out together), and sixteen leave a journal enough of them to
// commit as one group.
constexpr std::ptrdiff_t contentSyncsAtOnce = 16;

// Makes the file's content and attributes durable, waiting for a turn among the syncs of the
// process. The waiters sleep: the spinning of a semaphore's waiters, two thousand of them,
// would cost what the turns save. False with errno set.
bool syncWholeFile(int fd) {
  struct Turns {
    std::mutex mutex;
    std::condition_variable freed;
    std::ptrdiff_t syncing = 0;
  };
  // Never destroyed: a thread still waiting at exit would keep the destruction of its
  // condition variable waiting for ever.
  static Turns& turns = *new Turns;
  {
    std::unique_lock<std::mutex> lock(turns.mutex);
    turns.freed.wait(lock, [] { return turns.syncing < contentSyncsAtOnce; });
    ++turns.syncing;
  }
  const bool synced = fsync(fd) == 0;
  const int error = errno;
  {
    const std::lock_guard<std::mutex> lock(turns.mutex);
    --turns.syncing;
  }
  turns.freed.notify_one();
  errno = error;
  return synced;
}

UniqueFd openFile(const Bytes& path, int flags, mode_t mode = 0) {
  std::unique_lock<std::mutex> turn(folderEntryTurn(), std::defer_lock);
  if ((flags & O_CREAT) != 0) turn.lock();
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool isTemporaryName(std::string_view name) {
  if (name.size() < 1 + 1 + temporaryMarker.size() + temporarySuffixLength || name[0] != '.') {
    return false;
  }
  const size_t suffixAt = name.size() - temporarySuffixLength;
  if (name.substr(suffixAt - temporaryMarker.size(), temporaryMarker.size()) != temporaryMarker) {
    return false;
  }
  for (char c : name.substr(suffixAt)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Uniqueness, not secrecy, is needed for temporary names (O_EXCL settles any collision), so
// a counter stands in when the random source is not ready.
uint64_t uniqueNumber() {
  static std::atomic<uint64_t> counter{0};
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  return (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr)) ^
         (++counter * 0x9E3779B97F4A7C15ull);
}

// The mode of a new file is only known once its first bytes are, long after the file was
// created; it gets the umask applied by hand then. Read once before any thread exists,
// because reading it means setting it.
const mode_t processUmask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// Splits a native path into its directory and last component.
void splitPath(const Bytes& path, Bytes& directory, Bytes& baseName) {
  const size_t lastSlash = path.rfind('/');
  directory = lastSlash == Bytes::npos ? Bytes(".")
              : lastSlash == 0         ? Bytes("/")
                                       : path.substr(0, lastSlash);
  baseName = lastSlash == Bytes::npos ? path : path.substr(lastSlash + 1);
}

Bytes partialContentNative(const Bytes& target) {
  Bytes directory;
  Bytes baseName;
  splitPath(target, directory, baseName);
  return directory + "/." + baseName + Bytes(partialMarker);
}

// Creates a new temporary file for `baseName` in `directory`; its path goes to `path`.
UniqueFd createTemporary(const Bytes& directory, const Bytes& baseName, Bytes& path) {
  static constexpr char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const Bytes prefix =
      directory + "/." + baseName.substr(0, temporaryNameKept) + Bytes(temporaryMarker);
  for (int attempt = 0; attempt < 100; ++attempt) {
    Bytes candidate = prefix;
    uint64_t random = uniqueNumber();
    for (size_t i = 0; i < temporarySuffixLength; ++i, random /= sizeof alphabet - 1) {
      candidate.push_back(alphabet[random % (sizeof alphabet - 1)]);
    }
    UniqueFd fd = openFile(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) {
      path = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) {
      failWithErrno();
      return UniqueFd();
    }
  }
  fail(EEXIST);
  return UniqueFd();
}

}  // namespace

int32_t lastFileError() { return lastError; }

bool isSharingViolation(int32_t code) { return code == sharingViolationCode; }

Text fileErrorMessage(int32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the message, which need not be in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fromUtf8(message);
}

bool readWholeFile(TextView path, Bytes& out) {
  out.clear();
  Bytes nativePath;
  if (!toNativePath(path, nativePath)) return fail(ENOENT);
  const UniqueFd file = openFile(nativePath, O_RDONLY);
  if (!file) return failWithErrno();
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return failWithErrno();
  if (!S_ISREG(status.st_mode)) return fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  // The size is a hint only: the file may grow or shrink while it is read.
  if (status.st_size > 0) out.reserve(static_cast<size_t>(status.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      out.clear();
      return fail(error);
    }
    if (got == 0) return true;
    out.append(chunk, static_cast<size_t>(got));
  }
}

// --- StagedFile

StagedFile::StagedFile(StagedDigest digest) : digestKind_(digest) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  UniqueFd file(static_cast<int>(std::exchange(handle_, -1)));
  if (path_.empty()) return;
  const int savedErrno = errno;
  Bytes nativePath;
  // The name is ours while we hold the file: no other writer reuses a name that exists.
  if (toNativePath(path_, nativePath)) ::unlink(nativePath.c_str());
  file.reset();
  path_.clear();
  errno = savedErrno;
}

bool StagedFile::create(TextView targetPath, uint64_t length) {
  discard();
  written_ = 0;
  length_ = 0;
  restartDigest();
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return fail(EFBIG);
  Bytes target;
  if (!toNativePath(targetPath, target)) return fail(ENOENT);
  // The file goes into the target's own folder, named by the path itself: never into the
  // current folder for a relative path, nor into the parent of a folder named as target.
  if (target[0] != '/') return fail(EINVAL);
  Bytes directory;
  Bytes baseName;
  splitPath(target, directory, baseName);
  if (baseName.empty()) return fail(EISDIR);
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return fail(EISDIR);

  Bytes path;
  UniqueFd file = createTemporary(directory, baseName, path);
  if (!file) return false;
  targetPath_ = Text(targetPath);
  path_ = fromUtf8(path);
  handle_ = file.release();
  // Marks it as in use for removeStaleTemporaryFiles() of a loader running beside us.
  if (!lockNoWait(static_cast<int>(handle_), LOCK_EX)) return false;
  // Every block reserved first: a full disk fails now, before any byte is received into it.
  if (length > 0) {
    const int reserveError = posix_fallocate(static_cast<int>(handle_), 0,
                                             static_cast<off_t>(length));
    if (reserveError != 0) return fail(reserveError);
  }
  length_ = length;
  return true;
}

bool StagedFile::write(const uint8_t* bytes, size_t length) {
  if (handle_ < 0) return fail(EBADF);
  if (sealed()) return fail(EINVAL);
  if (length > length_ - written_) return fail(EFBIG);
  while (length > 0) {
    const ssize_t done = ::pwrite(static_cast<int>(handle_), bytes, length,
                                  static_cast<off_t>(written_));
    if (done < 0) {
      if (errno == EINTR) continue;
      return failWithErrno();
    }
    // Hashed while the bytes are still at hand: the digest never needs the file read again.
    digestWritten(bytes, static_cast<size_t>(done));
    bytes += done;
    length -= static_cast<size_t>(done);
    written_ += static_cast<uint64_t>(done);
  }
  return true;
}

bool StagedFile::readAt(uint64_t offset, uint8_t* into, size_t count) const {
  if (handle_ < 0) return fail(EBADF);
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count) {
    return fail(EFBIG);
  }
  size_t got = 0;
  while (got < count) {
    const ssize_t done = pread(static_cast<int>(handle_), into + got, count - got,
                               static_cast<off_t>(offset + got));
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) return fail(EIO);
    if (done < 0) return failWithErrno();
    got += static_cast<size_t>(done);
  }
  return true;
}

bool StagedFile::replaceTarget() {
  if (handle_ < 0 || path_.empty()) return fail(EBADF);
  const int fd = static_cast<int>(handle_);
  Bytes target;
  Bytes temporary;
  if (!toNativePath(targetPath_, target) || !toNativePath(path_, temporary)) return fail(ENOENT);

  // An existing target must be free: opened for writing (which a running executable refuses
  // with ETXTBSY) and lockable. The lock is held until the new file has replaced it, so a
  // holder that respects it cannot slip in between.
  const std::optional<Bytes> first = head(2);
  if (!first) return false;
  const UniqueFd current = openFile(target, O_RDWR | O_NONBLOCK);
  mode_t mode = *first == "MZ" || *first == "#!" ? 0777 : 0666;
  mode &= ~processUmask;
  if (current) {
    struct stat status {};
    if (fstat(current.get(), &status) != 0) return failWithErrno();
    if (!S_ISREG(status.st_mode)) return fail(EINVAL);
    if (!lockNoWait(current.get(), LOCK_EX)) return false;
    mode = status.st_mode & 0777;
  } else if (errno == ETXTBSY) {
    return fail(sharingViolationCode);
  } else if (errno != ENOENT) {
    return failWithErrno();
  }
  if (fchmod(fd, mode) != 0) return failWithErrno();
  // What was reserved but not written would stay as zeros at the end.
  if (ftruncate(fd, static_cast<off_t>(written_)) != 0) return failWithErrno();
  if (!syncWholeFile(fd)) return failWithErrno();

  {
    const std::lock_guard<std::mutex> turn(folderEntryTurn());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failWithErrno();
  }
  // The file lives under the target's name now: closing must not remove it.
  path_.clear();
  UniqueFd closing(static_cast<int>(std::exchange(handle_, -1)));

  // The rename is the point of no return: the new content is in place, so a directory that
  // cannot be synced (some file systems refuse) does not turn the write into a failure. The
  // rename counts as installed only once a folder sync that began after it has ended.
  commitFolderOf(targetPath_);
  return true;
}

bool StagedFile::openPartial(TextView targetPath, bool create) {
  Bytes target;
  if (!toNativePath(targetPath, target)) return fail(ENOENT);
  if (target[0] != '/') return fail(EINVAL);
  const Bytes path = partialContentNative(target);
  UniqueFd file;
  if (create) {
    // Made anew, never adopted: a file already under the name may be anyone's (in a folder
    // others can write to, a planted one would become the installed file, with its owner
    // and whatever it still has open). It goes, unless another loader holds it, and the name
    // is created exclusively; someone re-creating it faster than we remove it wins only a
    // download that is not kept.
    for (int attempt = 0; !file && attempt < partialCreateAttempts; ++attempt) {
      file = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (file) break;
      if (errno != EEXIST) return failWithErrno();
      const UniqueFd existing = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (existing && !lockNoWait(existing.get(), LOCK_EX)) return false;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failWithErrno();
    }
    if (!file) return fail(EEXIST);
  } else {
    file = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return failWithErrno();
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return failWithErrno();
  if (!S_ISREG(status.st_mode)) return fail(EINVAL);
  // Only a file this user made and nobody linked elsewhere is continued: any other was not
  // written by a loader of ours, whatever its record says.
  if (status.st_uid != geteuid() || status.st_nlink != 1) return fail(EPERM);
  // Held by another loader's download of the same file: that one goes on undisturbed.
  if (!lockNoWait(file.get(), LOCK_EX)) return false;
  targetPath_ = Text(targetPath);
  path_ = fromUtf8(path);
  handle_ = file.release();
  return true;
}

bool StagedFile::createPartial(TextView targetPath, uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return fail(EFBIG);
  const bool alreadyOurs = handle_ >= 0 && targetPath_ == targetPath &&
                           path_ == fromUtf8(partialContentNative(toUtf8(targetPath)));
  if (!alreadyOurs) {
    discard();
    if (!openPartial(targetPath, true)) return false;
  }
  written_ = 0;
  length_ = 0;
  restartDigest();
  const int fd = static_cast<int>(handle_);
  if (ftruncate(fd, 0) != 0) return failWithErrno();
  if (length > 0) {
    const int reserveError = posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (reserveError != 0) return fail(reserveError);
  }
  length_ = length;
  return true;
}

bool StagedFile::reopenPartial(TextView targetPath, uint64_t kept, uint64_t length) {
  discard();
  written_ = 0;
  length_ = 0;
  if (kept > length || length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(EFBIG);
  }
  if (!openPartial(targetPath, false)) return false;
  const int fd = static_cast<int>(handle_);
  struct stat status {};
  if (fstat(fd, &status) != 0) return failWithErrno();
  // Shorter than claimed: the record outlived some of the bytes it speaks of.
  if (static_cast<uint64_t>(status.st_size) < kept) return fail(EIO);
  if (ftruncate(fd, static_cast<off_t>(kept)) != 0) return failWithErrno();
  // Whoever wrote them, the kept bytes are hashed as they are now.
  if (!digestKeptBytes(kept)) return false;
  if (kept < length) {
    const int reserveError = posix_fallocate(fd, static_cast<off_t>(kept),
                                             static_cast<off_t>(length - kept));
    if (reserveError != 0) return fail(reserveError);
  }
  written_ = kept;
  length_ = length;
  return true;
}

bool StagedFile::sync() {
  if (handle_ < 0) return fail(EBADF);
  if (fdatasync(static_cast<int>(handle_)) != 0) return failWithErrno();
  return true;
}

void StagedFile::keep() {
  const UniqueFd closing(static_cast<int>(std::exchange(handle_, -1)));
  path_.clear();
}

Text partialContentPath(TextView targetPath) {
  return fromUtf8(partialContentNative(toUtf8(targetPath)));
}

Text partialRecordPath(TextView targetPath) {
  return fromUtf8(partialContentNative(toUtf8(targetPath)) + Bytes(recordSuffix));
}

std::vector<Text> partialTargetNames(TextView directory) {
  std::vector<Text> names;
  Bytes nativeDirectory;
  if (!toNativePath(directory, nativeDirectory)) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(nativeDirectory.c_str()), closedir);
  if (!listing) return names;
  while (const dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name.size() > recordSuffix.size() &&
        name.substr(name.size() - recordSuffix.size()) == recordSuffix) {
      name.remove_suffix(recordSuffix.size());
    }
    if (name.size() <= 1 + partialMarker.size() || name[0] != '.' ||
        name.substr(name.size() - partialMarker.size()) != partialMarker) {
      continue;
    }
    const Text target = fromUtf8(name.substr(1, name.size() - 1 - partialMarker.size()));
    bool known = false;
    for (const Text& seen : names) known = known || seen == target;
    if (!known) names.push_back(target);
  }
  return names;
}

bool removePartial(TextView targetPath) {
  Bytes target;
  if (!toNativePath(targetPath, target)) return fail(ENOENT);
  const Bytes content = partialContentNative(target);
  const Bytes record = content + Bytes(recordSuffix);
  const UniqueFd file = openFile(content, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (file && !lockNoWait(file.get(), LOCK_EX)) return false;
  // The record goes first, and for good: content without a record is never used, while a
  // record left over content that changed would claim bytes it does not describe.
  if (::unlink(record.c_str()) == 0) {
    commitFolderOf(fromUtf8(record));
  } else if (errno != ENOENT) {
    return failWithErrno();
  }
  if (::unlink(content.c_str()) != 0 && errno != ENOENT) return failWithErrno();
  return true;
}

bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length) {
  if (length < 1 || bytes == nullptr) return fail(EINVAL);
  if (static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max()) return fail(EFBIG);
  StagedFile file;
  return file.create(path, static_cast<uint64_t>(length)) &&
         file.write(bytes, static_cast<size_t>(length)) && file.replaceTarget();
}

void removeStaleTemporaryFiles(TextView directory) {
  removeStaleTemporaryFiles(findLeftovers(directory));
}

FolderLeftovers findLeftovers(TextView directory) {
  FolderLeftovers found;
  Bytes nativeDirectory;
  if (!toNativePath(directory, nativeDirectory)) return found;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(nativeDirectory.c_str()), closedir);
  if (!listing) return found;
  while (const dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (isTemporaryName(name)) {
      found.stagedFiles.push_back(fromUtf8(nativeDirectory + "/" + Bytes(name)));
      continue;
    }
    const bool record = name.size() > recordSuffix.size() &&
                        name.substr(name.size() - recordSuffix.size()) == recordSuffix;
    if (record) name.remove_suffix(recordSuffix.size());
    if (name.size() <= 1 + partialMarker.size() || name[0] != '.' ||
        name.substr(name.size() - partialMarker.size()) != partialMarker) {
      continue;
    }
    Text target = fromUtf8(name.substr(1, name.size() - 1 - partialMarker.size()));
    (record ? found.partialRecords : found.partialContents).push_back(std::move(target));
  }
  return found;
}

void removeStaleTemporaryFiles(const FolderLeftovers& leftovers) {
  for (const Text& path : leftovers.stagedFiles) {
    Bytes nativePath;
    if (!toNativePath(path, nativePath)) continue;
    const UniqueFd file = openFile(nativePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) continue;
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A writer holds its temporary file locked until it has renamed it.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlink(nativePath.c_str());
  }
}

namespace {

constexpr std::string_view folderSecretName = ".tarvik-records-key";

// The secret under `path` when it is one this user made for nobody else.
std::optional<Bytes> readFolderSecret(const Bytes& path, size_t length, bool& present) {
  present = false;
  const UniqueFd file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    present = errno != ENOENT;
    return std::nullopt;
  }
  present = true;
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 077) != 0 || status.st_nlink != 1 ||
      static_cast<uint64_t>(status.st_size) != length) {
    return std::nullopt;
  }
  Bytes secret(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t done = pread(file.get(), secret.data() + got, length - got,
                               static_cast<off_t>(got));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return std::nullopt;
    got += static_cast<size_t>(done);
  }
  return secret;
}

// Writes a new secret under a temporary name, then links it to `path`, which fails when a
// secret is there already: nobody ever sees a name with half a secret behind it.
bool publishFolderSecret(const Bytes& directory, const Bytes& path, size_t length) {
  Bytes secret(length, '\0');
  for (size_t got = 0; got < length;) {
    const ssize_t done = getrandom(secret.data() + got, length - got, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return failWithErrno();
    got += static_cast<size_t>(done);
  }
  Bytes temporary;
  const UniqueFd file = createTemporary(directory, Bytes(folderSecretName.substr(1)), temporary);
  if (!file) return false;
  const bool written = ::pwrite(file.get(), secret.data(), length, 0) ==
                           static_cast<ssize_t>(length) &&
                       fsync(file.get()) == 0;
  const int linkError = written && ::link(temporary.c_str(), path.c_str()) != 0 ? errno : 0;
  ::unlink(temporary.c_str());
  if (!written) return fail(EIO);
  if (linkError == EPERM || linkError == EOPNOTSUPP || linkError == ENOSYS) {
    // A file system without hard links (FAT, some FUSE ones): the name is created
    // exclusively and written in place, where a loader reading it half-written takes it for
    // a damaged key and makes its own; records sealed with the loser's are then not read.
    const UniqueFd direct = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!direct) return errno == EEXIST || failWithErrno();
    if (::pwrite(direct.get(), secret.data(), length, 0) != static_cast<ssize_t>(length) ||
        fsync(direct.get()) != 0) {
      ::unlink(path.c_str());
      return fail(EIO);
    }
  } else if (linkError != 0 && linkError != EEXIST) {
    return fail(linkError);
  }
  commitFolderOf(fromUtf8(path));
  return true;
}

}  // namespace

std::optional<Bytes> folderSecret(TextView directory, size_t length, bool create) {
  Bytes nativeDirectory;
  if (length == 0 || !toNativePath(directory, nativeDirectory)) return std::nullopt;
  const Bytes path = nativeDirectory + "/" + Bytes(folderSecretName);
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool present = false;
    if (std::optional<Bytes> secret = readFolderSecret(path, length, present)) return secret;
    // Not ours or not whole: nothing of ours can have been sealed with it.
    if (present && ::unlink(path.c_str()) != 0 && errno != ENOENT) return std::nullopt;
    if (!create || !publishFolderSecret(nativeDirectory, path, length)) return std::nullopt;
  }
  return std::nullopt;
}

bool removeFolderSecret(TextView directory) {
  Bytes nativeDirectory;
  if (!toNativePath(directory, nativeDirectory)) return fail(ENOENT);
  return removeFileDurably(fromUtf8(nativeDirectory + "/" + Bytes(folderSecretName)));
}

bool fileExists(TextView path) {
  Bytes nativePath;
  if (!toNativePath(path, nativePath)) return false;
  struct stat status {};
  return ::stat(nativePath.c_str(), &status) == 0;
}

bool removeFile(TextView path) {
  Bytes nativePath;
  if (!toNativePath(path, nativePath)) return fail(ENOENT);
  if (::unlink(nativePath.c_str()) != 0) return failWithErrno();
  return true;
}

bool removeFileDurably(TextView path) {
  Bytes nativePath;
  if (!toNativePath(path, nativePath)) return fail(ENOENT);
  if (::unlink(nativePath.c_str()) != 0) return errno == ENOENT || failWithErrno();
  const int32_t error = commitFolderOf(path);
  return error == 0 || fail(error);
}

// --- SharedReadFile

SharedReadFile::~SharedReadFile() { close(); }

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

int32_t SharedReadFile::open(TextView path) {
  close();
  Bytes nativePath;
  if (!toNativePath(path, nativePath)) {
    fail(ENOENT);
    return ENOENT;
  }
  UniqueFd file = openFile(nativePath, O_RDONLY | O_NONBLOCK);
  if (!file) {
    failWithErrno();
    return lastError;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    failWithErrno();
    return lastError;
  }
  if (S_ISDIR(status.st_mode)) {
    fail(EISDIR);
    return EISDIR;
  }
  if (!lockNoWait(file.get(), LOCK_SH)) return lastError;
  handle_ = file.release();
  return 0;
}

void SharedReadFile::close() {
  const UniqueFd closing(static_cast<int>(std::exchange(handle_, -1)));
}

bool SharedReadFile::isOpen() const { return handle_ >= 0; }

std::optional<CalendarTime> SharedReadFile::lastWriteLocalTime() const {
  if (handle_ < 0) return std::nullopt;
  struct stat status {};
  if (fstat(static_cast<int>(handle_), &status) != 0) return std::nullopt;

  // The offset of this moment, not of the moment the file was written: the file's time is
  // compared the way the system's file-time conversion does it, with today's rules.
  tzset();
  const time_t now = std::time(nullptr);
  struct tm nowLocal {};
  if (localtime_r(&now, &nowLocal) == nullptr) return std::nullopt;
  const time_t shifted = status.st_mtim.tv_sec + nowLocal.tm_gmtoff;
  struct tm fields {};
  if (gmtime_r(&shifted, &fields) == nullptr) return std::nullopt;
  const long year = fields.tm_year + 1900L;
  if (year < 1 || year > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  CalendarTime result;
  result.year = static_cast<uint16_t>(year);
  result.month = static_cast<uint16_t>(fields.tm_mon + 1);
  result.day = static_cast<uint16_t>(fields.tm_mday);
  result.hour = static_cast<uint16_t>(fields.tm_hour);
  result.minute = static_cast<uint16_t>(fields.tm_min);
  result.second = static_cast<uint16_t>(fields.tm_sec);
  return result;
}

// --- AppendOnlyFile

AppendOnlyFile::~AppendOnlyFile() {
  const UniqueFd closing(static_cast<int>(std::exchange(handle_, -1)));
}

bool AppendOnlyFile::open(TextView path) {
  const UniqueFd previous(static_cast<int>(std::exchange(handle_, -1)));
  Bytes nativePath;
  if (!toNativePath(path, nativePath)) return fail(ENOENT);
  UniqueFd file = openFile(nativePath, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!file) return failWithErrno();
  if (!lockNoWait(file.get(), LOCK_EX)) return false;
  handle_ = file.release();
  return true;
}

bool AppendOnlyFile::isOpen() const { return handle_ >= 0; }

bool AppendOnlyFile::append(BytesView bytes) {
  if (handle_ < 0) return false;
  if (bytes.empty()) return true;
  {
    const std::lock_guard<std::mutex> inOrder(appending_);
    if (failure_ != 0) return fail(failure_);
    pending_.append(bytes);
  }
  const int32_t error = durable_.await();
  return error == 0 || fail(error);
}

int32_t AppendOnlyFile::writePending() {
  Bytes batch;
  {
    const std::lock_guard<std::mutex> inOrder(appending_);
    // Bytes an earlier sync took are already settled, as its failure would have been here.
    if (failure_ != 0 || pending_.empty()) return failure_;
    batch.swap(pending_);
  }
  int32_t error = 0;
  // O_APPEND puts the write at the end of the file; a short one continues where it stopped.
  for (size_t done = 0; done < batch.size() && error == 0;) {
    const ssize_t written =
        ::write(static_cast<int>(handle_), batch.data() + done, batch.size() - done);
    if (written < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    if (written == 0) error = EIO;
    done += static_cast<size_t>(written);
  }
  if (error == 0 && fdatasync(static_cast<int>(handle_)) != 0) error = errno;
  if (error != 0) {
    const std::lock_guard<std::mutex> inOrder(appending_);
    failure_ = error;
  }
  return error;
}

}  // namespace loader::platform
