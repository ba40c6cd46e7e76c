/*
 * Keeps numbered releases of client files on disk and reads them back. Contents and patches are
 * named by their SHA-256, so equal content is stored once, and a release is a folder whose signed
 * list refers to them by digest. recordRelease locks the store, adds contents and patches, then
 * renames the finished folder into place; renewRelease signs the newest list again with new dates.
 * The folders of contents and patches are synced before a list naming them appears, so readers
 * take no lock. ReleaseStore is the reading side: open must succeed before newest, openObject and
 * openPatch are used.
 */
#include "release_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "release_key.h"
#include "release_list_reader.h"
#include "reply_body.h"
#include "static_export.h"

namespace loader::server {

namespace {

constexpr std::string_view objectsFolder = "objects";
constexpr std::string_view patchesFolder = "patches";
constexpr std::string_view releasesFolder = "releases";
constexpr std::string_view releaseListName = "release.list";

struct FolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};

// Reads errno, so it has to run before any cleanup call that could change it; callers build the
// message first and unlink afterwards.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes the names in a folder durable: fsync of a file covers its content, while a new link or a
// rename lives in the folder and needs this second sync.
bool syncFolder(const std::string& path, std::string& error) {
  const FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || fsync(folder.get()) != 0) {
    error = systemError("cannot sync the folder " + path);
    return false;
  }
  return true;
}

// Makes one level only, so a parent has to be made before its children. A folder that exists
// already counts as success, which lets a command run again on the same store.
bool makeFolder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    // EEXIST says only that the name is taken, so stat checks that it is a folder; a symbolic link
    // to a folder passes too.
    struct stat facts {};
    if (stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) return true;
  }
  error = systemError("cannot make the folder " + path);
  return false;
}

// Goes on after a short write: if 4 of 10 bytes are taken, the next round offers the other 6. A
// write of 0 bytes counts as failure, since repeating it could loop forever.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Reads from the descriptor's current position to the end. Exactly `limit` bytes are accepted; the
// check follows each block, so memory exceeds the limit by at most one block before the file is
// refused.
std::optional<std::string> readWholeFile(int fd, uint64_t limit, std::string& error,
                                         const std::string& path) {
  std::string bytes;
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = systemError("cannot read " + path);
      return std::nullopt;
    }
    if (got == 0) return bytes;
    bytes.append(block, static_cast<size_t>(got));
    if (bytes.size() > limit) {
      error = path + " is larger than a release list can be";
      return std::nullopt;
    }
  }
}

// A release list of many thousands of files stays far below this.
constexpr uint64_t largestListSize = 256u << 20;

// Accepts only the spelling std::to_string gives, so a number has one folder name: "42" is 42,
// while "042" and ".incoming-42" give none. "0" is refused as well, which leaves 0 free to mean
// that there is no release.
std::optional<uint64_t> releaseFolderNumber(std::string_view name) {
  if (name.empty() || name.size() > 20 || name.front() == '0' ||
      name.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : name) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because the product could wrap. With value 1844674407370955161 a
    // digit 5 gives exactly UINT64_MAX and passes; a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string releaseFolder(const std::string& store, uint64_t release) {
  return store + "/" + std::string(releasesFolder) + "/" + std::to_string(release);
}

// The path follows from the content alone, so a file unchanged between releases, or present under
// two names, shares one object.
std::string objectPath(const std::string& store, const Sha256Digest& digest) {
  return store + "/" + std::string(objectsFolder) + "/" +
         hexText(std::span<const uint8_t>(digest));
}

std::string patchPath(const std::string& store, const Sha256Digest& digest) {
  return store + "/" + std::string(patchesFolder) + "/" + hexText(std::span<const uint8_t>(digest));
}

// The store's lock, held by a command that changes the store for as long as it runs; the
// lock goes with the descriptor, so a killed command never leaves it held.
std::optional<FileHandle> lockStore(const std::string& store, std::string& error) {
  const std::string path = store + "/lock";
  // The file's existence means nothing, only the flock on it counts, so it may stay behind.
  // O_CLOEXEC keeps a child program from inheriting the descriptor and holding the lock on.
  FileHandle lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock.valid()) {
    error = systemError("cannot open " + path);
    return std::nullopt;
  }
  // LOCK_NB makes a second command fail at once instead of waiting for the first. The caller has
  // to keep the returned handle alive until its last change to the store.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    error = "another command is changing the store " + store + " (it holds " + path + ")";
    return std::nullopt;
  }
  return lock;
}

// Reads and parses one release list. `bytes` and `list` are assigned only after both steps
// succeed, so a failure leaves the caller's values as they were.
bool readList(const std::string& path, std::string& bytes, ReleaseList& list, std::string& error) {
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    error = systemError("cannot open " + path);
    return false;
  }
  std::optional<std::string> read = readWholeFile(file.get(), largestListSize, error, path);
  if (!read) return false;
  std::optional<ReleaseList> parsed = readReleaseList(*read, error);
  if (!parsed) {
    error = path + ": " + error;
    return false;
  }
  bytes = std::move(*read);
  list = std::move(*parsed);
  return true;
}

// SHA-256 of `size` bytes of `fd` from its start, copied to `copy` when that is valid.
// False when the file turns out shorter or cannot be read or the copy written.
bool digestOf(int fd, uint64_t size, int copy, Sha256Digest& digest) {
  Sha256 hash;
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t done = 0; done < size;) {
    // The last round asks only for what is left: 2500000 bytes are read as 1048576, 1048576 and
    // 402848.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, block.size()));
    // pread leaves the descriptor's position alone, so storeObject can run two passes over one
    // source without seeking back.
    const ssize_t got = pread(fd, block.data(), chunk, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // End of file inside the loop means fewer than `size` bytes are there, which is a failure just
    // like a read error.
    if (got <= 0) return false;
    hash.update(block.data(), static_cast<size_t>(got));
    if (copy >= 0 &&
        !writeAll(copy, std::string_view(reinterpret_cast<const char*>(block.data()),
                                         static_cast<size_t>(got)))) {
      return false;
    }
    done += static_cast<uint64_t>(got);
  }
  // A file that grew after it was listed is not the file that was listed.
  uint8_t extra = 0;
  ssize_t more = 0;
  do {
    more = pread(fd, &extra, 1, static_cast<off_t>(size));
  } while (more < 0 && errno == EINTR);
  // Only a clean end of file, a result of 0, passes here: 1 means there is a byte beyond `size`,
  // and a negative result is a read error.
  if (more != 0) return false;
  digest = hash.finish();
  return true;
}

// Puts the content of `source` into the store unless it is there already; true when it is
// there afterwards. `stored` tells whether this call added it.
bool storeObject(const std::string& store, const std::string& fileName, int source, uint64_t size,
                 Sha256Digest& digest, bool& stored, std::string& error) {
  stored = false;
  // The first pass only hashes, because the object's name has to be known before anything is
  // written. Content already stored then costs no copy.
  if (!digestOf(source, size, -1, digest)) {
    error = "cannot read the whole of " + fileName + " (it changed while being recorded?)";
    return false;
  }
  const std::string target = objectPath(store, digest);
  struct stat facts {};
  // An object already there is checked by type and size, without hashing it again. lstat does not
  // follow links, so a symbolic link under this name is refused.
  if (lstat(target.c_str(), &facts) == 0) {
    if (!S_ISREG(facts.st_mode) || static_cast<uint64_t>(facts.st_size) != size) {
      error = "the store's object " + target + " is damaged: it is not the content it is named for";
      return false;
    }
    return true;
  }
  // One fixed temporary name is enough because recordRelease holds the store's lock. The unlink
  // clears what a killed command left, which O_EXCL would otherwise trip over.
  const std::string temporary = store + "/" + std::string(objectsFolder) + "/.incoming";
  unlink(temporary.c_str());
  FileHandle copy(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
  if (!copy.valid()) {
    error = systemError("cannot create " + temporary);
    return false;
  }
  Sha256Digest copied{};
  // The second pass hashes the very bytes it writes. If the source changed since the first pass
  // the digests differ, and the copy is dropped before it can get a name that does not fit its
  // content.
  if (!digestOf(source, size, copy.get(), copied) || copied != digest) {
    unlink(temporary.c_str());
    error = "cannot copy " + fileName + " into the store (it changed while being recorded?)";
    return false;
  }
  // Never over an object already there: a replaced object would change the validators
  // that clients resume their downloads with.
  if (fchmod(copy.get(), 0444) != 0 || fsync(copy.get()) != 0 ||
      link(temporary.c_str(), target.c_str()) != 0) {
    error = systemError("cannot store " + fileName + " as " + target);
    unlink(temporary.c_str());
    return false;
  }
  // The object lives on under its linked name; only the temporary name goes. The new name is not
  // yet durable here: recordRelease syncs the folder once for all objects.
  unlink(temporary.c_str());
  stored = true;
  return true;
}

// Shared by recording and renewing. The upper bound also keeps the later arithmetic small: 3650
// days are 315360000 seconds.
bool checkDays(uint64_t days, std::string& error) {
  if (days < 1 || days > 3650) {
    error = "the expiry must be 1 to 3650 days";
    return false;
  }
  return true;
}


// The lists of the `count` newest releases of the store, newest first.
bool latestLists(const std::string& store, unsigned count, std::vector<ReleaseList>& lists,
                 std::string& error) {
  const std::string path = store + "/" + std::string(releasesFolder);
  const std::unique_ptr<DIR, FolderCloser> folder(opendir(path.c_str()));
  if (!folder) {
    error = systemError("cannot read " + path);
    return false;
  }
  std::vector<uint64_t> numbers;
  while (const dirent* item = readdir(folder.get())) {
    if (const std::optional<uint64_t> number = releaseFolderNumber(item->d_name)) {
      numbers.push_back(*number);
    }
  }
  // Sorted as numbers, not as names, so 10 comes before 9. With releases 7, 9 and 10 and a count
  // of 2, the lists of 10 and 9 are read.
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  if (numbers.size() > count) numbers.resize(count);
  for (const uint64_t number : numbers) {
    std::string bytes;
    ReleaseList list;
    // One unreadable list fails the whole call, and `lists` may then hold the newer ones read
    // before it. Fewer releases than `count` is no error.
    if (!readList(releaseFolder(store, number) + "/" + std::string(releaseListName), bytes, list,
                  error)) {
      return false;
    }
    lists.push_back(std::move(list));
  }
  return true;
}

// Compares type and length only; the content is not hashed again. A listed patch whose file is
// gone or has another length is therefore not reused.
bool storedPatchIsThere(const std::string& store, const ReleasePatch& patch) {
  struct stat facts {};
  return lstat(patchPath(store, patch.patchSha256).c_str(), &facts) == 0 &&
         S_ISREG(facts.st_mode) && static_cast<uint64_t>(facts.st_size) == patch.patchLength;
}

// Whether a patch may be offered for `file`: smaller than the share, both contents within
// the size bound, and a window the loader decodes.
bool offerable(const PatchSettings& settings, const ReleaseFile& file, uint64_t baseLength,
               uint64_t patchLength) {
  // The share is compared without division. For a file of 1000 bytes and a share of 50 a patch of
  // 499 bytes passes and one of 500 does not. A patchLength of 0 asks whether a patch is worth
  // trying at all, and an empty file fails even that.
  return file.length <= settings.fileLimit && baseLength <= settings.fileLimit &&
         patchWindowLog(baseLength, file.length) <= largestLoaderWindowLog &&
         patchLength * 100 < file.length * settings.sharePercent;
}

// Makes the patch of `file` from the stored content `base` (length 0: from nothing) and
// stores it; none when it is not smaller than the share.
std::optional<ReleasePatch> newPatch(const std::string& store, const PatchSettings& settings,
                                     const ReleaseFile& file, uint64_t baseLength,
                                     const Sha256Digest& baseSha256, bool& failed,
                                     std::string& error) {
  // Set first so that each early return counts as an error. It is cleared for a patch that was
  // made and for one that came out too large, so an empty result with `failed` false means going
  // on without a patch.
  failed = true;
  const std::optional<MappedFile> target =
      MappedFile::open(objectPath(store, file.sha256), file.length, error);
  const std::optional<MappedFile> base =
      target ? MappedFile::open(objectPath(store, baseSha256), baseLength, error) : std::nullopt;
  if (!target || !base) return std::nullopt;
  const std::string temporary = store + "/" + std::string(patchesFolder) + "/.incoming";
  // Works like the temporary of storeObject: a leftover is removed first, and the store's lock
  // keeps other commands off the name.
  unlink(temporary.c_str());
  FileHandle out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
  if (!out.valid()) {
    error = systemError("cannot create " + temporary);
    return std::nullopt;
  }
  // The first length that is no longer under the share.
  const uint64_t under = (file.length * settings.sharePercent + 99) / 100;
  MadePatch made;
  const PatchOutcome outcome =
      makePatch(base->bytes(), target->bytes(), settings.level, under, out.get(), made, error);
  if (outcome != PatchOutcome::made) {
    unlink(temporary.c_str());
    if (outcome == PatchOutcome::failed) error = "cannot make a patch of " + file.fileName + ": " + error;
    failed = outcome == PatchOutcome::failed;
    return std::nullopt;
  }
  const ReleasePatch patch{baseLength, baseSha256, made.length, made.sha256};
  const std::string path = patchPath(store, made.sha256);
  // The name is the digest of the patch itself, so a file already there under it with the right
  // length is taken as the same patch. errno is looked at right after link, before the check of
  // the stored file can change it.
  if (fchmod(out.get(), 0444) != 0 || fsync(out.get()) != 0 ||
      (link(temporary.c_str(), path.c_str()) != 0 &&
       !(errno == EEXIST && storedPatchIsThere(store, patch)))) {
    error = systemError("cannot store a patch of " + file.fileName + " as " + path);
    unlink(temporary.c_str());
    return std::nullopt;
  }
  unlink(temporary.c_str());
  failed = false;
  return patch;
}

// Fills file.patches. `earlier` are the lists of the releases patches are offered from,
// newest first.
bool offerPatches(const std::string& store, const std::vector<ReleaseList>& earlier,
                  const PatchSettings& settings, ReleaseFile& file, RecordResult& result,
                  std::string& error) {
  struct Base {
    uint64_t length;
    Sha256Digest sha256;
  };
  std::vector<Base> bases;
  // Collects the contents this file had in the earlier releases, newest first. The content it has
  // now is left out, as such a client needs no patch, and a content seen in several releases is
  // taken once.
  for (const ReleaseList& list : earlier) {
    const ReleaseFile* before = findReleaseFile(list, file.fileName);
    if (before == nullptr || before->sha256 == file.sha256) continue;
    const bool known = std::any_of(bases.begin(), bases.end(), [before](const Base& b) {
      return b.sha256 == before->sha256;
    });
    if (!known) bases.push_back({before->length, before->sha256});
  }
  const ReleaseFile* previous = earlier.empty() ? nullptr : findReleaseFile(earlier[0], file.fileName);
  const bool unchanged = previous != nullptr && previous->sha256 == file.sha256;
  // The empty base stands for a client that has nothing. It is added for every file, so a new
  // file, or the first release of a store, can still get a patch.
  bases.push_back({0, emptySha256()});
  for (const Base& base : bases) {
    // A patch for this pair listed before (by the previous release, for a file unchanged
    // since, or by an earlier one the file had this content in) is taken as it is.
    std::optional<ReleasePatch> chosen;
    // Say release 6 had content A with a patch from B, release 7 went back to B, and the new
    // release has A again. Release 7 is passed over because its content differs, and the patch
    // from B listed in 6 is used again.
    for (const ReleaseList& list : earlier) {
      const ReleaseFile* before = findReleaseFile(list, file.fileName);
      if (before == nullptr || before->sha256 != file.sha256) continue;
      for (const ReleasePatch& patch : before->patches) {
        if (patch.baseSha256 == base.sha256 && storedPatchIsThere(store, patch)) chosen = patch;
      }
      if (chosen) break;
    }
    // An unchanged file had each of its bases tried when the previous release was recorded.
    if (!chosen && !unchanged && offerable(settings, file, base.length, 0)) {
      bool failed = false;
      chosen = newPatch(store, settings, file, base.length, base.sha256, failed, error);
      if (failed) return false;
      if (chosen) ++result.patchesMade;
    }
    // A reused patch was accepted under the settings of its own time, so it is measured against
    // the present ones. After the share is lowered, a patch that was listed before may drop out
    // here.
    if (chosen && offerable(settings, file, chosen->baseLength, chosen->patchLength)) {
      file.patches.push_back(*chosen);
      ++result.patchesListed;
    }
  }
  return true;
}
}  // namespace

// A binary search, so list.files has to be sorted by fileName in the order of std::string;
// otherwise a name that is there may be missed. The result points into `list` and is valid only
// while that list lives unchanged.
const ReleaseFile* findReleaseFile(const ReleaseList& list, std::string_view fileName) {
  const auto found = std::lower_bound(
      list.files.begin(), list.files.end(), fileName,
      [](const ReleaseFile& file, std::string_view name) { return file.fileName < name; });
  if (found == list.files.end() || found->fileName != fileName) return nullptr;
  return &*found;
}

const ReleaseFile* StoredRelease::find(std::string_view fileName) const {
  return findReleaseFile(list, fileName);
}

// Patches are not ordered by digest, so this walks through all files. One patch may be listed
// under several files; the first match serves, since the digest fixes the content.
const ReleasePatch* StoredRelease::findPatch(const Sha256Digest& patchSha256) const {
  for (const ReleaseFile& file : list.files) {
    for (const ReleasePatch& patch : file.patches) {
      if (patch.patchSha256 == patchSha256) return &patch;
    }
  }
  return nullptr;
}

ReleaseStore::ReleaseStore(std::string folder) : folder_(std::move(folder)) {}

bool ReleaseStore::open(std::string& error) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(folder_.c_str(), nullptr), &free);
  struct stat facts {};
  // A folder of client files given by mistake has no releases folder.
  const std::string releases =
      resolved ? std::string(resolved.get()) + "/" + std::string(releasesFolder) : std::string();
  if (!resolved || stat(releases.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
    error = "not a release store (no folder releases in it; update-server record makes one): " +
            folder_;
    return false;
  }
  // Set only on success. The reading methods build their paths from this resolved name, so a later
  // change of the working directory or of a symbolic link in folder_ does not move the store.
  canonical_ = resolved.get();
  return true;
}

// Gives 0 both for a missing releases folder and for one without numbered entries, so a new store
// is no error. An empty optional means the folder could not be read, which callers must not take
// for 0.
std::optional<uint64_t> newestReleaseNumber(const std::string& store, std::string& error) {
  const std::string path = store + "/" + std::string(releasesFolder);
  const std::unique_ptr<DIR, FolderCloser> folder(opendir(path.c_str()));
  if (!folder) {
    if (errno == ENOENT) return 0;
    error = systemError("cannot read " + path);
    return std::nullopt;
  }
  uint64_t newest = 0;
  while (const dirent* item = readdir(folder.get())) {
    // Folders being made are named otherwise ("." first) and never count.
    const std::optional<uint64_t> number = releaseFolderNumber(item->d_name);
    if (number && *number > newest) newest = *number;
  }
  return newest;
}

// Looks for the newest release at each call, so a new or renewed one is noticed without a restart,
// but parses its list only when the file's identity differs from the cached one. The shared
// pointer keeps a list alive for its holders after the cache moves on.
std::shared_ptr<const StoredRelease> ReleaseStore::newest(std::string& error) const {
  const std::optional<uint64_t> number = newestReleaseNumber(canonical_, error);
  if (!number) return nullptr;
  if (*number == 0) {
    error = "No release has been recorded on this server yet";
    return nullptr;
  }
  const std::string path = releaseFolder(canonical_, *number) + "/" + std::string(releaseListName);
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // The facts come from the open descriptor, not from the path, so they belong to the same file
  // that is read below even if the path is replaced in between.
  struct stat facts {};
  if (!file.valid() || fstat(file.get(), &facts) != 0) {
    error = systemError("cannot open " + path);
    return nullptr;
  }
  // A renewal replaces the list by rename, so the open file is one version, whole: its
  // identity names the bytes read from it.
  const Identity identity{*number,
                          static_cast<uint64_t>(facts.st_dev),
                          static_cast<uint64_t>(facts.st_ino),
                          static_cast<uint64_t>(facts.st_size),
                          facts.st_mtim.tv_sec * 1000000000LL + facts.st_mtim.tv_nsec,
                          facts.st_ctim.tv_sec * 1000000000LL + facts.st_ctim.tv_nsec};
  {
    // Held only for the comparison, not while reading and parsing. Two threads may then parse the
    // same list at once, which costs time but gives equal results.
    std::lock_guard guard(cacheLock_);
    if (cached_ && cachedIdentity_ == identity) return cached_;
  }
  std::optional<std::string> bytes = readWholeFile(file.get(), largestListSize, error, path);
  if (!bytes) return nullptr;
  std::optional<ReleaseList> list = readReleaseList(*bytes, error);
  // The number inside the list has to be that of its folder, so a list put under another release's
  // number is refused.
  if (!list || list->release != *number) {
    error = "the store's list " + path + " is damaged" + (list ? std::string() : ": " + error);
    return nullptr;
  }
  auto release = std::make_shared<StoredRelease>();
  release->listBytes = std::move(*bytes);
  release->list = std::move(*list);
  // Identity and list change together under the lock. If a slower thread puts back an older list,
  // its identity fails to match at the next call and the file is read again.
  std::lock_guard guard(cacheLock_);
  cachedIdentity_ = identity;
  cached_ = std::move(release);
  return cached_;
}

std::optional<OpenedFile> ReleaseStore::openObject(const ReleaseFile& file,
                                                   std::string& error) const {
  const std::string path = objectPath(canonical_, file.sha256);
  // O_NONBLOCK keeps the open from hanging on a pipe put under this name; the check for a regular
  // file then refuses it. O_NOFOLLOW refuses a symbolic link as the last part of the path.
  FileHandle object(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat facts {};
  if (!object.valid() || fstat(object.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      static_cast<uint64_t>(facts.st_size) != file.length) {
    error = "The file is missing from the update server's store: " + file.fileName;
    return std::nullopt;
  }
  return OpenedFile{std::move(object), file.length};
}

// Applies the same checks as openObject: a patch with a length other than the listed one is
// reported as missing rather than opened.
std::optional<OpenedFile> ReleaseStore::openPatch(const ReleasePatch& patch,
                                                  std::string& error) const {
  const std::string path = patchPath(canonical_, patch.patchSha256);
  FileHandle stored(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat facts {};
  if (!stored.valid() || fstat(stored.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      static_cast<uint64_t>(facts.st_size) != patch.patchLength) {
    error = "The patch is missing from the update server's store: " +
            hexText(std::span<const uint8_t>(patch.patchSha256));
    return std::nullopt;
  }
  return OpenedFile{std::move(stored), patch.patchLength};
}

// Readers of `path` see the old content or the new, never a part: the bytes are written and synced
// under a temporary name, and rename swaps them in. Calls for the same path must not overlap,
// because they share that name.
bool replaceFileDurably(const std::string& path, std::string_view bytes, mode_t mode,
                        std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary lies in the same folder because rename cannot cross file systems:
  // "a/release.list" is written as "a/.release.list.new".
  const std::string temporary =
      folder + "/." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".new";
  unlink(temporary.c_str());
  FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.valid()) {
    error = systemError("cannot create " + temporary);
    return false;
  }
  // The mode given to open is cut down by the umask, so fchmod sets it in full. The fsync comes
  // before the rename, or a crash could leave the new name with incomplete content.
  if (!writeAll(file.get(), bytes) || fchmod(file.get(), mode) != 0 || fsync(file.get()) != 0) {
    error = systemError("cannot write " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  file.reset();
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = systemError("cannot replace " + path);
    unlink(temporary.c_str());
    return false;
  }
  // A failure here is reported although the new file is already in place; only its durability is
  // in doubt.
  return syncFolder(folder, error);
}

// Records the files under options.root as a new release. Nothing is visible to readers until the
// rename near the end, so a failure before it leaves at most unused objects, patches and a
// temporary folder. The counters in `result` are added to, so the caller passes them zeroed.
bool recordRelease(const RecordOptions& options, const ReleaseKey& key, RecordResult& result,
                   std::string& error) {
  if (!checkDays(options.expiresInDays, error)) return false;
  const PatchSettings& patching = options.patches;
  if (patching.level < 1 || patching.level > ZSTD_maxCLevel() || patching.sharePercent < 1 ||
      patching.sharePercent > 100 || patching.fileLimit < 1 ||
      patching.fileLimit > largestPatchFileLimit) {
    error = "the patch level must be 1 to " + std::to_string(ZSTD_maxCLevel()) +
            ", the share 1 to 100 percent, the size bound 1 byte to 512 MiB";
    return false;
  }
  std::set<std::string> optionalNames;
  if (!options.optionsFile.empty()) {
    std::ifstream file(options.optionsFile, std::ios::binary);
    if (!file) {
      error = "cannot read the options file " + options.optionsFile;
      return false;
    }
    optionalNames = parseOptionalNames(
        std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  }
  FileCatalog catalog(options.root, std::move(optionalNames));
  if (!catalog.open(error)) return false;

  const std::string& store = options.store;
  // The store comes first, since its subfolders and the lock file lie in it.
  if (!makeFolder(store, error) || !makeFolder(store + "/" + std::string(objectsFolder), error) ||
      !makeFolder(store + "/" + std::string(releasesFolder), error)) {
    return false;
  }
  // Taken before the newest number is read: otherwise two commands could choose the same number.
  // It is held until the function returns.
  const std::optional<FileHandle> lock = lockStore(store, error);
  if (!lock) return false;
  const std::optional<uint64_t> newest = newestReleaseNumber(store, error);
  if (!newest) return false;
  // With 7 as the newest, 7 is refused while 8 or 12 is accepted. In an empty store the newest is
  // 0, so an explicit release 0 is refused too.
  if (options.release && *options.release <= *newest) {
    error = "release " + std::to_string(*options.release) + " is not above the newest release " +
            std::to_string(*newest) + " of the store: release numbers only increase";
    return false;
  }
  if (!options.release && *newest == UINT64_MAX) {
    error = "the store's newest release has the highest number there is";
    return false;
  }
  ReleaseList list;
  // newest + 1 is computed even when a number was given, yet it cannot wrap: with the newest at
  // UINT64_MAX one of the two checks above has already returned.
  list.release = options.release.value_or(*newest + 1);
  list.signedAt = options.now;
  list.expiresAt = options.now + static_cast<int64_t>(options.expiresInDays) * 86400;

  const std::vector<CatalogEntry> entries = catalog.list();
  if (entries.empty()) {
    error = "there are no files under " + options.root;
    return false;
  }
  for (const CatalogEntry& entry : entries) {
    std::string problem;
    std::optional<OpenedFile> file = catalog.openFile(entry.fileName, problem);
    if (file) problem = unsendableReason(entry.fileName, file->size);
    // The catalog's size goes into the list and the opened file's size decides what is stored, so
    // the two have to agree.
    if (file && problem.empty() && file->size != entry.size) {
      problem = "the file changed while being recorded: " + entry.fileName;
    }
    if (!problem.empty()) {
      error = problem;
      return false;
    }
    // The digest and the patches start empty; storeObject fills in the digest, and offerPatches
    // adds the patches once all contents are stored.
    ReleaseFile listed{entry.fileName,      entry.options, std::to_string(entry.version),
                       entry.time,          std::to_string(entry.size), entry.size, {}, {}};
    bool stored = false;
    if (!storeObject(store, entry.fileName, file->handle.get(), file->size, listed.sha256, stored,
                     error)) {
      return false;
    }
    result.storedObjects += stored ? 1 : 0;
    list.files.push_back(std::move(listed));
  }
  // One sync of the objects' folder makes every new object's name durable before the
  // release that names them can appear.
  if (!syncFolder(store + "/" + std::string(objectsFolder), error)) return false;

  // With 0 releases no patches are listed at all, not even those from nothing. The earlier lists
  // are read before the new folder exists, so the release being recorded is not among them.
  if (options.patches.releases > 0) {
    const std::string patches = store + "/" + std::string(patchesFolder);
    std::vector<ReleaseList> earlier;
    if (!makeFolder(patches, error) ||
        !latestLists(store, options.patches.releases, earlier, error)) {
      return false;
    }
    for (ReleaseFile& file : list.files) {
      if (!offerPatches(store, earlier, options.patches, file, result, error)) return false;
    }
    // The patches' names are made durable for the same reason as the objects': the list signed
    // next refers to them.
    if (!syncFolder(patches, error)) return false;
  }

  const std::optional<std::string> signedList = signedReleaseList(list, key, error);
  if (!signedList) return false;
  const std::string releases = store + "/" + std::string(releasesFolder);
  // The leading dot keeps releaseFolderNumber from counting the folder, so readers pass over it
  // while it is being filled.
  const std::string incoming = releases + "/.incoming-" + std::to_string(list.release);
  const std::string incomingList = incoming + "/" + std::string(releaseListName);
  // Clears what a killed command left under this number. The results are ignored because usually
  // nothing is there, and makeFolder accepts a folder that could not be removed.
  unlink(incomingList.c_str());
  rmdir(incoming.c_str());
  if (!makeFolder(incoming, error) || !replaceFileDurably(incomingList, *signedList, 0644, error)) {
    return false;
  }
  const std::string target = releaseFolder(store, list.release);
  // The folder appears under its number with its list already complete, so a reader finds either
  // no such release or a whole one.
  if (rename(incoming.c_str(), target.c_str()) != 0) {
    error = systemError("cannot put release " + std::to_string(list.release) + " in place as " +
                        target);
    return false;
  }
  if (!syncFolder(releases, error)) return false;
  result.release = list.release;
  result.files = list.files.size();
  return true;
}

namespace {

// The list inside an export's ReleaseList reply, when it is one.
std::optional<std::string> exportedList(const std::string& out, std::string& error) {
  const std::string path = out + "/" + std::string(exportedReleaseList);
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    error = systemError(out + " is no export of a release store (" + path + ")");
    return std::nullopt;
  }
  std::optional<std::string> reply = readWholeFile(file.get(), largestListSize, error, path);
  if (!reply) return std::nullopt;
  // An export wraps the list in a framing that depends on its length. The framing for length 0
  // serves to measure the wrapping, which relies on its size being the same for every length: with
  // 20 bytes before and 4 after, a reply of 1024 bytes would hold a list of 1000.
  const DataFraming empty = dataFraming(0);
  if (reply->size() < empty.before.size() + empty.after.size()) {
    error = path + " is no release list reply";
    return std::nullopt;
  }
  const size_t length = reply->size() - empty.before.size() - empty.after.size();
  // Builds the framing this length should have and compares both ends with it, so a reply that was
  // cut short or is of another kind is refused. The read limit of 256 MiB keeps the length within
  // 32 bits.
  const DataFraming framing = dataFraming(static_cast<uint32_t>(length));
  if (reply->compare(0, framing.before.size(), framing.before) != 0 ||
      reply->compare(reply->size() - framing.after.size(), framing.after.size(), framing.after) !=
          0) {
    error = path + " is no release list reply";
    return std::nullopt;
  }
  return reply->substr(framing.before.size(), length);
}

// Compares the files by position, so the same files in another order count as different. The
// release number and the two dates are left out: the caller checks the number, and the dates
// differ after a renewal.
bool sameFiles(const ReleaseList& a, const ReleaseList& b) {
  if (a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    const ReleaseFile& x = a.files[i];
    const ReleaseFile& y = b.files[i];
    if (x.fileName != y.fileName || x.options != y.options || x.version != y.version ||
        x.time != y.time || x.size != y.size || x.length != y.length || x.sha256 != y.sha256 ||
        x.patches != y.patches) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Signs the newest release's list again with new dates, leaving its number, files and patches
// alone, and then writes it to the exports. `renewed` is set only when the store and every export
// were written.
bool renewRelease(const RenewOptions& options, const ReleaseKey& key, uint64_t& renewed,
                  std::string& error) {
  if (!checkDays(options.expiresInDays, error)) return false;
  ReleaseStore opened(options.store);
  if (!opened.open(error)) return false;
  const std::string& store = opened.folder();
  // The same lock as for recording, so no newer release can appear between finding the newest
  // number and replacing its list.
  const std::optional<FileHandle> lock = lockStore(store, error);
  if (!lock) return false;
  const std::optional<uint64_t> newest = newestReleaseNumber(store, error);
  if (!newest) return false;
  if (*newest == 0) {
    error = "the store " + options.store + " holds no release to renew";
    return false;
  }
  const std::string path =
      releaseFolder(store, *newest) + "/" + std::string(releaseListName);
  std::string oldBytes;
  ReleaseList list;
  if (!readList(path, oldBytes, list, error)) return false;
  // An export of another release keeps its own list: a list of this release beside that
  // release's files would make every loader with a key refuse it.
  for (const std::string& out : options.exports) {
    const std::optional<std::string> exported = exportedList(out, error);
    if (!exported) return false;
    std::optional<ReleaseList> held = readReleaseList(*exported, error);
    if (!held) {
      error = out + "/" + std::string(exportedReleaseList) + ": " + error;
      return false;
    }
    if (held->release != list.release || !sameFiles(*held, list)) {
      error = "the export " + out + " holds release " + std::to_string(held->release) +
              ", not the store's newest release " + std::to_string(list.release) +
              ": export the newest release anew";
      return false;
    }
  }
  list.signedAt = options.now;
  list.expiresAt = options.now + static_cast<int64_t>(options.expiresInDays) * 86400;
  const std::optional<std::string> signedList = signedReleaseList(list, key, error);
  // The store goes first. If an export fails after this, the store is already renewed, and the
  // command can be run again: the check above ignores dates, so exports with the old or the new
  // list both pass.
  if (!signedList || !replaceFileDurably(path, *signedList, 0644, error)) return false;
  for (const std::string& out : options.exports) {
    if (!replaceFileDurably(out + "/" + std::string(exportedReleaseList), releaseListReply(*signedList), 0644, error)) {
      return false;
    }
  }
  renewed = list.release;
  return true;
}

}  // namespace loader::server
