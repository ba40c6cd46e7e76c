#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>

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

UniqueFd openFile(const Bytes& path, int flags, mode_t mode = 0) {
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

// A temporary file that is removed again unless it was committed by renaming it.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (!path_.empty()) {
      const int savedErrno = errno;
      fd_.reset();
      ::unlink(path_.c_str());
      errno = savedErrno;
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates a new file beside `target` (in `directory`, named after `baseName`).
  bool create(const Bytes& directory, const Bytes& baseName, mode_t mode) {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const Bytes prefix = directory + "/." + baseName.substr(0, temporaryNameKept) +
                         Bytes(temporaryMarker);
    for (int attempt = 0; attempt < 100; ++attempt) {
      Bytes candidate = prefix;
      uint64_t random = uniqueNumber();
      for (size_t i = 0; i < temporarySuffixLength; ++i, random /= sizeof alphabet - 1) {
        candidate.push_back(alphabet[random % (sizeof alphabet - 1)]);
      }
      UniqueFd fd = openFile(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (fd) {
        fd_ = std::move(fd);
        path_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) return failWithErrno();
    }
    return fail(EEXIST);
  }

  int fd() const { return fd_.get(); }
  const Bytes& path() const { return path_; }
  // The file now lives under another name: keep it.
  void commit() {
    fd_.reset();
    path_.clear();
  }

 private:
  UniqueFd fd_;
  Bytes path_;
};

// A writable shared mapping of a whole file.
class WritableMapping {
 public:
  WritableMapping() = default;
  ~WritableMapping() {
    if (address_ != MAP_FAILED) {
      const int savedErrno = errno;
      ::munmap(address_, size_);
      errno = savedErrno;
    }
  }
  WritableMapping(const WritableMapping&) = delete;
  WritableMapping& operator=(const WritableMapping&) = delete;

  bool map(int fd, size_t size) {
    address_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address_ == MAP_FAILED) return failWithErrno();
    size_ = size;
    return true;
  }
  void* address() const { return address_; }
  // Writes the view back and unmaps it; a failure of either is a failed write.
  bool flushAndUnmap() {
    if (::msync(address_, size_, MS_SYNC) != 0) return failWithErrno();
    void* address = address_;
    address_ = MAP_FAILED;
    if (::munmap(address, size_) != 0) return failWithErrno();
    return true;
  }

 private:
  void* address_ = MAP_FAILED;
  size_t size_ = 0;
};

bool startsWith(const uint8_t* bytes, int64_t length, const char (&prefix)[3]) {
  return length >= 2 && bytes[0] == static_cast<uint8_t>(prefix[0]) &&
         bytes[1] == static_cast<uint8_t>(prefix[1]);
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

bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length) {
  if (length < 1 || bytes == nullptr) return fail(EINVAL);
  if (static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max() ||
      length > std::numeric_limits<off_t>::max()) {
    return fail(EFBIG);
  }
  const auto size = static_cast<size_t>(length);

  Bytes target;
  if (!toNativePath(path, target)) return fail(ENOENT);
  const size_t lastSlash = target.rfind('/');
  const Bytes directory = lastSlash == Bytes::npos ? Bytes(".")
                          : lastSlash == 0         ? Bytes("/")
                                                   : target.substr(0, lastSlash);
  const Bytes baseName = lastSlash == Bytes::npos ? target : target.substr(lastSlash + 1);
  if (baseName.empty()) return fail(EISDIR);

  // An existing target must be free: opened for writing (which a running executable refuses
  // with ETXTBSY) and lockable. The lock is held until the new file has replaced it, so a
  // holder that respects it cannot slip in between.
  const UniqueFd current = openFile(target, O_RDWR | O_NONBLOCK);
  mode_t mode = startsWith(bytes, length, "MZ") || startsWith(bytes, length, "#!") ? 0777 : 0666;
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

  // A new file's mode passes through the umask at creation; a replaced file's mode is set
  // exactly, as it was.
  TemporaryFile temporary;
  if (!temporary.create(directory, baseName, current ? 0600 : mode)) return false;
  // Marks it as in use for removeStaleTemporaryFiles() of a loader running beside us.
  if (!lockNoWait(temporary.fd(), LOCK_EX)) return false;
  if (current && fchmod(temporary.fd(), mode) != 0) return failWithErrno();

  // Reserving every block first makes a full disk fail here, before any copying, and keeps
  // the mapped writes below from ever faulting for want of space.
  const int reserveError = posix_fallocate(temporary.fd(), 0, static_cast<off_t>(length));
  if (reserveError != 0) return fail(reserveError);
  {
    WritableMapping view;
    if (!view.map(temporary.fd(), size)) return false;
    std::memcpy(view.address(), bytes, size);
    if (!view.flushAndUnmap()) return false;
  }
  if (fsync(temporary.fd()) != 0) return failWithErrno();

  if (::rename(temporary.path().c_str(), target.c_str()) != 0) return failWithErrno();
  temporary.commit();

  // The rename is the point of no return: the new content is in place, so a directory that
  // cannot be synced (some file systems refuse) does not turn the write into a failure.
  const UniqueFd directoryFd = openFile(directory, O_RDONLY | O_DIRECTORY);
  if (directoryFd) fsync(directoryFd.get());
  return true;
}

void removeStaleTemporaryFiles(TextView directory) {
  Bytes nativeDirectory;
  if (!toNativePath(directory, nativeDirectory)) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(nativeDirectory.c_str()), closedir);
  if (!listing) return;
  const int directoryFd = dirfd(listing.get());
  while (const dirent* entry = readdir(listing.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    const UniqueFd file(
        openat(directoryFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) continue;
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A writer holds its temporary file locked until it has renamed it.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    unlinkat(directoryFd, entry->d_name, 0);
  }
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
  // O_APPEND puts each write() whole at the end of the file, so concurrent lines never mix.
  const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
  if (written < 0) return failWithErrno();
  return static_cast<size_t>(written) == bytes.size();
}

}  // namespace loader::platform
