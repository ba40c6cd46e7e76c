// forgetful_fs: a FUSE file system that forgets what a disk may lose in a power cut.
//
//   forgetful_fs BACKING MOUNTPOINT [--freeze-after N]
//                [--keep none|all|prefix:K|random:SEED|metadata] [--trace FILE]
//
// Every operation is passed through to the folder BACKING, so programs working under
// MOUNTPOINT see an ordinary file system. Beside that the file system records, in operation
// order, every change that a disk would not yet be obliged to keep:
//
// - the content of a file (write, truncate, fallocate, chmod, utimens) until that file is
//   fsync'ed (fdatasync keeps its data and size, not its mode or times);
// - the entries of a folder (create, mkdir, unlink, rmdir, rename) until that folder is
//   fsync'ed; a rename counts for both folders it touches, and syncing either keeps it.
//
// Unmounting is the power cut. The file system then rewrites BACKING to what the disk would
// hold: the state at mount time with every synced change applied, and of the unsynced
// changes only those the --keep rule picks, in their original order (none, the default; all,
// which is what a killed program leaves; the first K; each with even odds from the seed
// SEED, as a disk that wrote some of its cache; or metadata: every change but writes, as a
// journaling file system (ext4) that committed its journal but not the data of those writes,
// so that a length set by truncate or fallocate stays and reads as zeros where no synced
// write put data). A change whose object is gone in the kept
// state (a write to a file whose creation was lost, a rename whose source was never kept)
// has no effect.
//
// --freeze-after N makes the N+1-th and every later change fail with EIO without reaching
// anything, so the cut falls exactly after the N-th change of a run whatever the program does
// next; reads still work. --trace FILE gets one line per change that went through,
// "<number> <kind> <path>" (numbered from 1; the path a file has at that moment). On exit it
// prints one line to standard error:
//   forgetful_fs: changes C unsynced U kept K
//
// Not modelled: a write torn inside itself (each write is kept or lost whole, as sectors
// are), data that reaches the disk but not the file's size (a kept write always extends the
// file), hard links, symbolic links and renaming folders (refused), extended attributes,
// memory-mapped writes that the kernel has not passed on, and file systems that keep more
// than this model promises (ext4 also keeps a new file's name when the file is fsync'ed; here
// only a fsync of the folder keeps it, the stricter promise of POSIX).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Kind { write, truncate, allocate, chmod, times, create, mkdir, unlink, rmdir, rename };

bool isContent(Kind kind) { return kind <= Kind::times; }

struct Change {
  explicit Change(Kind what) : kind(what) {}
  Kind kind;
  uint64_t node = 0;      // content changes and creations: the file or folder changed
  std::string path;       // entry changes: the entry ("/a/b")
  std::string path2;      // rename: the new name
  off_t offset = 0;       // write, allocate
  std::string data;       // write
  uint64_t size = 0;      // truncate; allocate: length
  mode_t mode = 0;        // chmod, create, mkdir
  timespec mtime{};       // when it happened (content changes), or the time set (times)
  bool synced = false;
};

struct Node {
  bool directory = false;
  bool original = false;                // present at mount
  std::optional<std::string> snapshot;  // an original file's content, once it may change
  mode_t mode = 0;
  timespec mtime{};
};

struct OpenFile {
  int fd;
  uint64_t node;
};

struct State {
  std::string backing;
  int backingFd = -1;
  std::optional<uint64_t> freezeAfter;
  std::string keep = "none";
  uint64_t changes = 0;
  uint64_t nextNode = 1;
  std::map<uint64_t, Node> nodes;
  std::map<std::string, uint64_t> atMount;  // path -> node, the durable starting point
  std::map<std::string, uint64_t> current;  // path -> node, as programs see it now
  std::vector<Change> log;
  FILE* trace = nullptr;
};

State state;

std::string relative(const char* path) {
  const std::string p(path);
  return p == "/" ? std::string(".") : p.substr(1);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Counts a change; false (the caller answers EIO) once the file system is frozen.
bool admit() {
  ++state.changes;
  return !state.freezeAfter || state.changes <= *state.freezeAfter;
}

bool readAll(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<size_t>(got));
    at += got;
  }
}

// An original file's content is read before anything can change or remove it, since the
// backing folder will not hold it any more.
void keepOriginal(uint64_t id, const std::string& path) {
  Node& node = state.nodes[id];
  if (!node.original || node.directory || node.snapshot) return;
  const int fd = openat(state.backingFd, relative(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
  std::string content;
  if (fd < 0 || !readAll(fd, content)) {
    std::fprintf(stderr, "forgetful_fs: cannot read %s: %s\n", path.c_str(), strerror(errno));
    std::abort();
  }
  close(fd);
  node.snapshot = std::move(content);
}

void keepOriginalById(uint64_t id) {
  for (const auto& [path, node] : state.current) {
    if (node == id) return keepOriginal(id, path);
  }
}

const char* kindName(Kind kind) {
  static const char* const names[] = {"write", "truncate", "fallocate", "chmod", "utimens",
                                      "create", "mkdir", "unlink", "rmdir", "rename"};
  return names[static_cast<int>(kind)];
}

// One line of --trace for the change just counted.
void traceChange(const char* kind, const std::string& path) {
  if (state.trace == nullptr) return;
  std::fprintf(state.trace, "%llu %s %s\n", static_cast<unsigned long long>(state.changes), kind,
               path.c_str());
  std::fflush(state.trace);
}

std::string pathOf(uint64_t id) {
  for (const auto& [path, node] : state.current) {
    if (node == id) return path;
  }
  return "(removed)";
}

std::optional<uint64_t> nodeAt(const std::string& path) {
  const auto found = state.current.find(path);
  if (found == state.current.end()) return std::nullopt;
  return found->second;
}

void scan(const std::string& path) {
  const int fd = openat(state.backingFd, relative(path.c_str()).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = (path == "/" ? "" : path) + "/" + name;
    struct stat status {};
    if (fstatat(state.backingFd, relative(child.c_str()).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) continue;
    const uint64_t id = state.nextNode++;
    Node& node = state.nodes[id];
    node.directory = S_ISDIR(status.st_mode);
    node.original = true;
    node.mode = status.st_mode & 07777;
    node.mtime = status.st_mtim;
    state.atMount[child] = id;
    state.current[child] = id;
    if (node.directory) scan(child);
  }
  closedir(listing);
}

// --- the power cut

struct Durable {
  std::map<std::string, uint64_t> names;
  std::map<uint64_t, std::string> content;  // only nodes whose content was rebuilt
  std::map<uint64_t, Node> nodes;
};

std::string& contentOf(Durable& disk, uint64_t id) {
  auto found = disk.content.find(id);
  if (found != disk.content.end()) return found->second;
  const Node& node = state.nodes[id];
  return disk.content[id] = node.original && node.snapshot ? *node.snapshot : std::string();
}

void apply(Durable& disk, const Change& change) {
  const auto exists = [&](uint64_t id) {
    for (const auto& entry : disk.names) {
      if (entry.second == id) return true;
    }
    return false;
  };
  switch (change.kind) {
    case Kind::write: {
      if (!exists(change.node)) return;
      std::string& content = contentOf(disk, change.node);
      const size_t end = static_cast<size_t>(change.offset) + change.data.size();
      if (content.size() < end) content.resize(end, '\0');
      content.replace(static_cast<size_t>(change.offset), change.data.size(), change.data);
      disk.nodes[change.node].mtime = change.mtime;
      return;
    }
    case Kind::truncate:
      if (!exists(change.node)) return;
      contentOf(disk, change.node).resize(change.size, '\0');
      disk.nodes[change.node].mtime = change.mtime;
      return;
    case Kind::allocate: {
      if (!exists(change.node)) return;
      std::string& content = contentOf(disk, change.node);
      const size_t end = static_cast<size_t>(change.offset + static_cast<off_t>(change.size));
      if (content.size() < end) content.resize(end, '\0');
      return;
    }
    case Kind::chmod:
      if (exists(change.node)) disk.nodes[change.node].mode = change.mode;
      return;
    case Kind::times:
      if (exists(change.node)) disk.nodes[change.node].mtime = change.mtime;
      return;
    case Kind::create:
    case Kind::mkdir:
      if (disk.names.count(parentOf(change.path)) == 0 && parentOf(change.path) != "/") return;
      disk.names[change.path] = change.node;
      disk.nodes[change.node].mode = change.mode;
      disk.nodes[change.node].mtime = change.mtime;
      disk.nodes[change.node].directory = change.kind == Kind::mkdir;
      if (change.kind == Kind::create) disk.content[change.node].clear();
      return;
    case Kind::unlink:
    case Kind::rmdir:
      disk.names.erase(change.path);
      return;
    case Kind::rename: {
      const auto source = disk.names.find(change.path);
      if (source == disk.names.end()) return;
      const uint64_t id = source->second;
      disk.names.erase(source);
      disk.names[change.path2] = id;
      return;
    }
  }
}

std::vector<bool> keptChanges(size_t unsynced) {
  std::vector<bool> kept(unsynced, false);
  const std::string& rule = state.keep;
  if (rule == "all") {
    kept.assign(unsynced, true);
  } else if (rule.rfind("prefix:", 0) == 0) {
    const size_t count = std::min<size_t>(std::strtoull(rule.c_str() + 7, nullptr, 10), unsynced);
    std::fill(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(count), true);
  } else if (rule.rfind("random:", 0) == 0) {
    std::mt19937_64 random(std::strtoull(rule.c_str() + 7, nullptr, 10));
    for (size_t i = 0; i < unsynced; ++i) kept[i] = (random() & 1) != 0;
  }
  return kept;
}

void removeTree(int parentFd, const char* name) {
  struct stat status {};
  if (fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      DIR* listing = fdopendir(fd);
      std::vector<std::string> names;
      while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          names.emplace_back(entry->d_name);
        }
      }
      for (const std::string& child : names) removeTree(dirfd(listing), child.c_str());
      closedir(listing);
    }
    unlinkat(parentFd, name, AT_REMOVEDIR);
  } else {
    unlinkat(parentFd, name, 0);
  }
}

void check(bool ok, const char* what, const std::string& path) {
  if (ok) return;
  std::fprintf(stderr, "forgetful_fs: cut: %s %s: %s\n", what, path.c_str(), strerror(errno));
  std::exit(1);
}

// Rewrites the backing folder to the state the disk kept.
void cutThePower() {
  Durable disk;
  disk.names = state.atMount;
  for (const auto& [path, id] : state.atMount) disk.nodes[id] = state.nodes[id];
  size_t unsynced = 0;
  for (const Change& change : state.log) unsynced += change.synced ? 0 : 1;
  const std::vector<bool> kept = keptChanges(unsynced);
  size_t keptCount = 0;
  size_t index = 0;
  for (const Change& change : state.log) {
    if (!change.synced && state.keep == "metadata") {
      if (change.kind != Kind::write) {
        apply(disk, change);
        ++keptCount;
      }
      continue;
    }
    bool apply_it = change.synced;
    if (!change.synced) {
      apply_it = kept[index++];
      keptCount += apply_it ? 1 : 0;
    }
    if (apply_it) apply(disk, change);
  }

  // The new tree is built beside the backing folder, then takes its place entry by entry.
  const std::string stage = state.backing + ".forgetful-cut";
  removeTree(AT_FDCWD, stage.c_str());
  check(mkdir(stage.c_str(), 0700) == 0, "mkdir", stage);
  for (const auto& [path, id] : disk.names) {  // a folder sorts before what it holds
    const Node& node = disk.nodes[id];
    const std::string target = stage + path;
    if (node.directory) {
      check(mkdir(target.c_str(), node.mode) == 0, "mkdir", target);
      continue;
    }
    if (disk.content.count(id) == 0 && !state.nodes[id].snapshot) {
      // An original file nothing changed: still in the backing folder under its name now.
      std::string now;
      for (const auto& [currentPath, currentId] : state.current) {
        if (currentId == id) now = currentPath;
      }
      check(!now.empty(), "lost original", path);
      check(renameat(state.backingFd, relative(now.c_str()).c_str(), AT_FDCWD, target.c_str()) ==
                0,
            "move", path);
      continue;
    }
    const std::string& content = contentOf(disk, id);
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(fd >= 0, "create", target);
    for (size_t done = 0; done < content.size();) {
      const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
      check(wrote > 0, "write", target);
      done += static_cast<size_t>(wrote);
    }
    check(fchmod(fd, node.mode & 07777) == 0, "chmod", target);
    const timespec times[2] = {node.mtime, node.mtime};
    check(futimens(fd, times) == 0, "utimens", target);
    close(fd);
  }
  // Directory times are not compared by anyone; their modes are kept.
  const int backingList = openat(AT_FDCWD, state.backing.c_str(), O_RDONLY | O_DIRECTORY);
  check(backingList >= 0, "open", state.backing);
  {
    DIR* listing = fdopendir(backingList);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    for (const std::string& name : names) removeTree(dirfd(listing), name.c_str());
    closedir(listing);
  }
  {
    DIR* listing = opendir(stage.c_str());
    check(listing != nullptr, "open", stage);
    while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const std::string from = stage + "/" + entry->d_name;
      const std::string to = state.backing + "/" + entry->d_name;
      check(rename(from.c_str(), to.c_str()) == 0, "move back", from);
    }
    closedir(listing);
  }
  rmdir(stage.c_str());
  std::fprintf(stderr, "forgetful_fs: changes %llu unsynced %zu kept %zu\n",
               static_cast<unsigned long long>(state.changes), unsynced, keptCount);
}

// --- the file system

int fail() { return -errno; }

OpenFile* handleOf(fuse_file_info* fi) {
  return fi ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr;
}

std::optional<uint64_t> nodeOf(const char* path, fuse_file_info* fi) {
  if (OpenFile* file = handleOf(fi)) return file->node;
  return nodeAt(path);
}

void record(Change change) {
  change.synced = false;
  traceChange(kindName(change.kind), change.path.empty() ? pathOf(change.node)
              : change.kind == Kind::rename ? change.path + " " + change.path2
                                            : change.path);
  state.log.push_back(std::move(change));
}

void* fsInit(fuse_conn_info*, fuse_config* config) {
  // Names of removed files that are still open must not turn into ".fuse_hidden" files.
  config->hard_remove = 1;
  config->use_ino = 0;
  return nullptr;
}

int fsGetattr(const char* path, struct stat* status, fuse_file_info* fi) {
  if (OpenFile* file = handleOf(fi)) return fstat(file->fd, status) == 0 ? 0 : fail();
  return fstatat(state.backingFd, relative(path).c_str(), status, AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : fail();
}

int fsReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  const int fd =
      openat(state.backingFd, relative(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* listing = fdopendir(fd);
  while (const dirent* entry = readdir(listing)) {
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  closedir(listing);
  return 0;
}

int openBacking(const char* path, int flags, mode_t mode, uint64_t id, fuse_file_info* fi) {
  // Writes arrive with their offsets; an appending descriptor would ignore them.
  const int fd = openat(state.backingFd, relative(path).c_str(),
                        (flags & ~(O_APPEND | O_TRUNC)) | O_CLOEXEC, mode);
  if (fd < 0) return fail();
  fi->fh = reinterpret_cast<uint64_t>(new OpenFile{fd, id});
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  const auto id = nodeAt(path);
  if (!id) return -ENOENT;
  return openBacking(path, fi->flags, 0, *id, fi);
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  if (const auto id = nodeAt(path)) return openBacking(path, fi->flags & ~O_CREAT, 0, *id, fi);
  if (!admit()) return -EIO;
  const uint64_t id = state.nextNode++;
  if (const int result = openBacking(path, fi->flags | O_CREAT | O_EXCL, mode, id, fi)) {
    return result;
  }
  state.nodes[id].mode = mode & 07777;
  state.current[path] = id;
  Change change{Kind::create};
  change.node = id;
  change.path = path;
  change.mode = mode & 07777;
  change.mtime = now();
  record(change);
  return 0;
}

int fsRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t got = pread(handleOf(fi)->fd, buffer, size, offset);
  return got < 0 ? fail() : static_cast<int>(got);
}

int fsWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (!admit()) return -EIO;
  OpenFile* file = handleOf(fi);
  keepOriginalById(file->node);
  const ssize_t wrote = pwrite(file->fd, buffer, size, offset);
  if (wrote < 0) return fail();
  Change change{Kind::write};
  change.node = file->node;
  change.offset = offset;
  change.data.assign(buffer, static_cast<size_t>(wrote));
  change.mtime = now();
  record(change);
  return static_cast<int>(wrote);
}

int fsRelease(const char*, fuse_file_info* fi) {
  OpenFile* file = handleOf(fi);
  close(file->fd);
  delete file;
  return 0;
}

int fsFsync(const char* path, int dataOnly, fuse_file_info* fi) {
  if (!admit()) return -EIO;
  const auto id = nodeOf(path, fi);
  if (!id) return -ENOENT;
  traceChange(dataOnly ? "fdatasync" : "fsync", pathOf(*id));
  for (Change& change : state.log) {
    if (change.synced || !isContent(change.kind) || change.node != *id) continue;
    if (dataOnly && (change.kind == Kind::chmod || change.kind == Kind::times)) continue;
    change.synced = true;
  }
  return 0;
}

int fsFsyncdir(const char* path, int, fuse_file_info*) {
  if (!admit()) return -EIO;
  const std::string folder(path);
  traceChange("fsyncdir", folder);
  for (Change& change : state.log) {
    if (change.synced || isContent(change.kind)) continue;
    if (parentOf(change.path) == folder ||
        (change.kind == Kind::rename && parentOf(change.path2) == folder)) {
      change.synced = true;
    }
  }
  return 0;
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (!admit()) return -EIO;
  const auto id = nodeOf(path, fi);
  if (!id) return -ENOENT;
  keepOriginalById(*id);
  const int result = handleOf(fi) ? ftruncate(handleOf(fi)->fd, size)
                                  : truncate((state.backing + path).c_str(), size);
  if (result != 0) return fail();
  Change change{Kind::truncate};
  change.node = *id;
  change.size = static_cast<uint64_t>(size);
  change.mtime = now();
  record(change);
  return 0;
}

int fsFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (mode != 0) return -EOPNOTSUPP;
  if (!admit()) return -EIO;
  const auto id = nodeOf(path, fi);
  if (!id || !handleOf(fi)) return -EBADF;
  keepOriginalById(*id);
  const int result = posix_fallocate(handleOf(fi)->fd, offset, length);
  if (result != 0) return -result;
  Change change{Kind::allocate};
  change.node = *id;
  change.offset = offset;
  change.size = static_cast<uint64_t>(length);
  change.mtime = now();
  record(change);
  return 0;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (!admit()) return -EIO;
  const auto id = nodeOf(path, fi);
  if (!id) return -ENOENT;
  const int result = handleOf(fi) ? fchmod(handleOf(fi)->fd, mode)
                                  : fchmodat(state.backingFd, relative(path).c_str(), mode, 0);
  if (result != 0) return fail();
  Change change{Kind::chmod};
  change.node = *id;
  change.mode = mode & 07777;
  record(change);
  return 0;
}

int fsUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (!admit()) return -EIO;
  const auto id = nodeOf(path, fi);
  if (!id) return -ENOENT;
  const int result = handleOf(fi) ? futimens(handleOf(fi)->fd, times)
                                  : utimensat(state.backingFd, relative(path).c_str(), times,
                                              AT_SYMLINK_NOFOLLOW);
  if (result != 0) return fail();
  struct stat status {};
  fstatat(state.backingFd, relative(path).c_str(), &status, AT_SYMLINK_NOFOLLOW);
  Change change{Kind::times};
  change.node = *id;
  change.mtime = status.st_mtim;
  record(change);
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  if (!admit()) return -EIO;
  if (mkdirat(state.backingFd, relative(path).c_str(), mode) != 0) return fail();
  const uint64_t id = state.nextNode++;
  state.nodes[id].directory = true;
  state.current[path] = id;
  Change change{Kind::mkdir};
  change.node = id;
  change.path = path;
  change.mode = mode & 07777;
  change.mtime = now();
  record(change);
  return 0;
}

int fsUnlink(const char* path) {
  if (!admit()) return -EIO;
  const auto id = nodeAt(path);
  if (id) keepOriginal(*id, path);
  if (unlinkat(state.backingFd, relative(path).c_str(), 0) != 0) return fail();
  state.current.erase(path);
  Change change{Kind::unlink};
  change.path = path;
  record(change);
  return 0;
}

int fsRmdir(const char* path) {
  if (!admit()) return -EIO;
  if (unlinkat(state.backingFd, relative(path).c_str(), AT_REMOVEDIR) != 0) return fail();
  state.current.erase(path);
  Change change{Kind::rmdir};
  change.path = path;
  record(change);
  return 0;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  const auto id = nodeAt(from);
  if (id && state.nodes[*id].directory) return -EXDEV;
  if (!admit()) return -EIO;
  const auto replaced = nodeAt(to);
  if (replaced) keepOriginal(*replaced, to);
  if (renameat(state.backingFd, relative(from).c_str(), state.backingFd, relative(to).c_str()) !=
      0) {
    return fail();
  }
  if (id) {
    state.current.erase(from);
    state.current[to] = *id;
  }
  Change change{Kind::rename};
  change.path = from;
  change.path2 = to;
  record(change);
  return 0;
}

int fsRefused(const char*, const char*) { return -EPERM; }

int fsStatfs(const char*, struct statvfs* status) {
  return fstatvfs(state.backingFd, status) == 0 ? 0 : fail();
}

int fsAccess(const char* path, int mode) {
  return faccessat(state.backingFd, relative(path).c_str(), mode, 0) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> fuseArgs{argv[0]};
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--freeze-after" && i + 1 < argc) {
      state.freezeAfter = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--keep" && i + 1 < argc) {
      state.keep = argv[++i];
    } else if (arg == "--trace" && i + 1 < argc) {
      state.trace = std::fopen(argv[++i], "we");
      if (state.trace == nullptr) {
        std::perror(argv[i]);
        return 1;
      }
    } else if (arg.rfind("-", 0) == 0) {
      std::fprintf(stderr, "forgetful_fs: unknown option %s\n", arg.c_str());
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  const std::string& keep = state.keep;
  if (positional.size() != 2 ||
      !(keep == "none" || keep == "all" || keep == "metadata" || keep.rfind("prefix:", 0) == 0 ||
        keep.rfind("random:", 0) == 0)) {
    std::fprintf(stderr,
                 "usage: forgetful_fs BACKING MOUNTPOINT [--freeze-after N] "
                 "[--keep none|all|prefix:K|random:SEED|metadata] [--trace FILE]\n");
    return 2;
  }
  char* backing = realpath(positional[0].c_str(), nullptr);
  if (backing == nullptr) {
    std::perror(positional[0].c_str());
    return 1;
  }
  state.backing = backing;
  std::free(backing);
  state.backingFd = open(state.backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state.backingFd < 0) {
    std::perror(state.backing.c_str());
    return 1;
  }
  scan("/");

  fuse_operations operations{};
  operations.init = fsInit;
  operations.getattr = fsGetattr;
  operations.readdir = fsReaddir;
  operations.open = fsOpen;
  operations.create = fsCreate;
  operations.read = fsRead;
  operations.write = fsWrite;
  operations.release = fsRelease;
  operations.fsync = fsFsync;
  operations.fsyncdir = fsFsyncdir;
  operations.truncate = fsTruncate;
  operations.fallocate = fsFallocate;
  operations.chmod = fsChmod;
  operations.utimens = fsUtimens;
  operations.mkdir = fsMkdir;
  operations.unlink = fsUnlink;
  operations.rmdir = fsRmdir;
  operations.rename = fsRename;
  operations.symlink = fsRefused;
  operations.link = fsRefused;
  operations.statfs = fsStatfs;
  operations.access = fsAccess;

  // Foreground, one thread: changes are counted in the order they happen.
  static char foreground[] = "-f";
  static char singleThread[] = "-s";
  fuseArgs.push_back(foreground);
  fuseArgs.push_back(singleThread);
  fuseArgs.push_back(positional[1].data());
  const int result =
      fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &operations, nullptr);
  if (result != 0) return result;
  cutThePower();
  return 0;
}
