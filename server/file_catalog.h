#pragma once
// The directory the server publishes: its regular files with the facts the loader's file
// list carries, and safe opening of one of them by the name a download request gives.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace loader::server {

struct CatalogEntry {
  std::string fileName;  // relative to the root, components joined with "/"
  std::string options;   // "1" for an optional file, "0" otherwise
  uint32_t version = 0;  // composite number of the PE version resource, 0 without one
  std::string time;      // last change, local time, "dd.mm.yyyy hh:mm:ss"
  uint64_t size = 0;
};

// A file descriptor with its one owner.
using FileHandle = platform::UniqueFd;

struct OpenedFile {
  FileHandle handle;
  uint64_t size = 0;
};

// True for a name that can only denote something inside the root: not empty, not absolute,
// no zero byte, and no empty, "." or ".." component.
bool isConfinedName(std::string_view name);

// "dd.mm.yyyy hh:mm:ss" of a moment given in seconds since the epoch, in local time.
std::string localTimeText(int64_t secondsSinceEpoch);

// The names an options file lists: one relative name per line, blank lines and lines
// starting with "#" skipped, surrounding blanks and a CR at the end removed.
std::set<std::string> parseOptionalNames(std::string_view text);

class FileCatalog {
 public:
  FileCatalog(std::string root, std::set<std::string> optionalNames);

  // Resolves the root; false with a message when it is no readable directory.
  bool open(std::string& error);

  // Every regular file under the root, in name order. Symbolic links are not followed while
  // listing, so a link can neither add files from outside nor loop.
  std::vector<CatalogEntry> list() const;

  // Opens the regular file `name` (relative, "/" between components) only when it lies
  // inside the root after every link is resolved. The error is a readable message.
  std::optional<OpenedFile> openFile(std::string_view name, std::string& error) const;

 private:
  uint32_t versionOf(const std::string& path, int64_t changedNs, uint64_t size) const;

  std::string root_;
  std::string canonicalRoot_;
  std::set<std::string> optionalNames_;

  // Versions by path, valid while the change time and size stay the same: reading a version
  // maps the file, which costs little but adds up over a large directory listed often.
  struct CachedVersion {
    int64_t changedNs = 0;
    uint64_t size = 0;
    uint32_t version = 0;
  };
  mutable std::mutex cacheLock_;
  mutable std::unordered_map<std::string, CachedVersion> versionCache_;
};

}  // namespace loader::server
