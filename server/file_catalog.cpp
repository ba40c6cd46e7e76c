/*
 * Publishes the regular files below one root directory, as a sorted list with versions and times,
 * and as single files opened by name. open() has to succeed first, because list() and openFile()
 * build their paths from the canonical root it stores. Listing walks the tree and asks versionOf()
 * about each regular file, which reads the file only when its cached entry no longer matches.
 * Opening checks the name as text, then the place the descriptor reached, then the file type.
 * After open() the version cache is the only member that changes, and it is guarded by cacheLock_.
 */
#include "file_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "base/pe_version.h"

namespace loader::server {

namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// A read-only mapping of a whole file, unmapped by its destructor.
class FileMapping {
 public:
  FileMapping(int fd, size_t size) : size_(size) {
    // mmap refuses a length of zero, so an empty file stays unmapped and bytes() returns an empty
    // span, as it does after a failed mapping.
    if (size == 0) return;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) address_ = mapped;
  }
  ~FileMapping() {
    if (address_ != nullptr) munmap(address_, size_);
  }
  // A copy would unmap the same address a second time.
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  std::span<const uint8_t> bytes() const {
    if (address_ == nullptr) return {};
    return {static_cast<const uint8_t*>(address_), size_};
  }

 private:
  void* address_ = nullptr;
  size_t size_ = 0;
};

// Keeps the nanoseconds so that two writes within one second can still differ: 2 s and 5 ns give
// 2000000005.
int64_t changeTimeNs(const struct stat& facts) {
  return static_cast<int64_t>(facts.st_mtim.tv_sec) * 1000000000 + facts.st_mtim.tv_nsec;
}

// With a null buffer realpath allocates the result with malloc, hence free as the deleter. An
// empty string means the path could not be resolved.
std::string canonicalPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The path the system reached for an open descriptor, links resolved.
std::string pathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink(link, target.data(), target.size());
  // readlink adds no terminator and cuts a long target without an error, so a completely filled
  // buffer counts as a failure.
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::string();
  target.resize(static_cast<size_t>(length));
  return target;
}

}  // namespace

// Checks one component per round. "a/../b" passes "a" and fails at "..", while "a//b" and "a/"
// fail on an empty component. This looks at the text only; links are dealt with in openFile().
bool isConfinedName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // Without a further slash the count is still larger than what is left, so substr takes the
    // rest of the name.
    const std::string_view component = name.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string localTimeText(int64_t secondsSinceEpoch) {
  const time_t moment = static_cast<time_t>(secondsSinceEpoch);
  struct tm local {};
  if (localtime_r(&moment, &local) == nullptr) return std::string();
  char text[80];  // room for any int the fields could hold
  // tm counts months from 0 and years from 1900, so tm_mon 1 and tm_year 123 print as 02 and 2023.
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::set<std::string> parseOptionalNames(std::string_view text) {
  std::set<std::string> names;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Removes the line together with its newline, or everything when the last line has none; each
    // round therefore shortens the text and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Tested after trimming, so an indented "#" line is skipped as well.
    if (line.empty() || line.front() == '#') continue;
    names.emplace(line);
  }
  return names;
}

FileCatalog::FileCatalog(std::string root, std::set<std::string> optionalNames)
    : root_(std::move(root)), optionalNames_(std::move(optionalNames)) {}

bool FileCatalog::open(std::string& error) {
  canonicalRoot_ = canonicalPath(root_);
  struct stat facts {};
  if (canonicalRoot_.empty() || stat(canonicalRoot_.c_str(), &facts) != 0 ||
      !S_ISDIR(facts.st_mode)) {
    error = "not a directory: " + root_;
    return false;
  }
  return true;
}

// The lock is released while the file is read, so one slow file does not hold up other listings.
// Two threads may then work out the same version, and the later one overwrites the entry.
uint32_t FileCatalog::versionOf(const std::string& path, int64_t changedNs, uint64_t size) const {
  {
    std::lock_guard lock(cacheLock_);
    const auto cached = versionCache_.find(path);
    if (cached != versionCache_.end() && cached->second.changedNs == changedNs &&
        cached->second.size == size) {
      return cached->second.version;
    }
  }
  uint32_t version = 0;
  // O_NOFOLLOW makes the open fail if the last component has become a symbolic link since list()
  // examined it.
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.valid() && size > 0 && size <= SIZE_MAX) {
    const FileMapping mapping(file.get(), static_cast<size_t>(size));
    version = versionNumberOf(mapping.bytes());
  }
  std::lock_guard lock(cacheLock_);
  versionCache_[path] = CachedVersion{changedNs, size, version};
  return version;
}

std::vector<CatalogEntry> FileCatalog::list() const {
  std::vector<CatalogEntry> entries;
  // Directories still to read, as names relative to the root ("" for the root itself).
  std::vector<std::string> pending{std::string()};
  // A stack of names replaces recursion, so deep trees use no call stack. The visiting order does
  // not matter because the result is sorted at the end.
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string directoryPath =
        relative.empty() ? canonicalRoot_ : canonicalRoot_ + "/" + relative;
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir(directoryPath.c_str()));
    // A directory that cannot be opened is left out and the rest of the tree is still listed.
    if (!directory) continue;
    while (const dirent* item = readdir(directory.get())) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string childRelative = relative.empty() ? name : relative + "/" + name;
      const std::string childPath = directoryPath + "/" + name;
      struct stat facts {};
      // An entry that vanished after readdir is skipped. lstat describes a link itself, which is
      // neither a directory nor a regular file and so matches neither branch below.
      if (lstat(childPath.c_str(), &facts) != 0) continue;
      if (S_ISDIR(facts.st_mode)) {
        pending.push_back(childRelative);
      } else if (S_ISREG(facts.st_mode)) {
        CatalogEntry entry;
        entry.fileName = childRelative;
        // The options file must spell the name exactly as it is built here, with "/" between
        // components and the same case.
        entry.options = optionalNames_.count(childRelative) != 0 ? "1" : "0";
        entry.size = static_cast<uint64_t>(facts.st_size);
        entry.time = localTimeText(facts.st_mtim.tv_sec);
        entry.version = versionOf(childPath, changeTimeNs(facts), entry.size);
        entries.push_back(std::move(entry));
      }
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const CatalogEntry& a, const CatalogEntry& b) { return a.fileName < b.fileName; });
  return entries;
}

// After the name check, each failure gives the same message, whether the file is missing, outside
// the root or not a regular file. On success the caller owns the descriptor.
std::optional<OpenedFile> FileCatalog::openFile(std::string_view name, std::string& error) const {
  const std::string shown(name);
  if (!isConfinedName(name)) {
    error = "Invalid file name: " + shown;
    return std::nullopt;
  }
  // Without blocking, so that a named pipe placed under the root cannot hold the thread.
  FileHandle file(
      ::open((canonicalRoot_ + "/" + shown).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    error = "No such file on the update server: " + shown;
    return std::nullopt;
  }
  // Judge where the open really led, so that no link can reach outside the root.
  const std::string reached = pathOfDescriptor(file.get());
  // A matching prefix is not enough: with the root "/srv/pub", the path "/srv/public/x" starts the
  // same but has "l" where the slash must be. The root "/" already ends in its slash, so that test
  // is skipped for it.
  if (reached.size() <= canonicalRoot_.size() + 1 ||
      reached.compare(0, canonicalRoot_.size(), canonicalRoot_) != 0 ||
      (canonicalRoot_ != "/" && reached[canonicalRoot_.size()] != '/')) {
    error = "No such file on the update server: " + shown;
    return std::nullopt;
  }
  struct stat facts {};
  // Asks the descriptor and not the path, so type and size belong to the file that was opened. A
  // directory can be opened for reading too and is turned away here.
  if (fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
    error = "No such file on the update server: " + shown;
    return std::nullopt;
  }
  return OpenedFile{std::move(file), static_cast<uint64_t>(facts.st_size)};
}

}  // namespace loader::server
