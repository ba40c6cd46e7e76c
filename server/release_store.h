#pragma once
// The release store: every release of the client as its signed list, and each distinct file
// content once, by its SHA-256, so that a release costs only the files it changed.
//
//   STORE/objects/<64 hex digits>        a file's content, read-only, never replaced
//   STORE/patches/<64 hex digits>        a patch (zstd frame) by its own SHA-256, read-only
//   STORE/releases/<N>/release.list      release N's signed list (N decimal, no leading zero)
//   STORE/lock                           held while a command changes the store
//
// A release appears whole or not at all: its folder is made aside and renamed into place
// after its objects are durable. A renewed list replaces the old one by rename. Readers
// never take the lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_catalog.h"
#include "release_list_writer.h"
#include "release_patch.h"

namespace loader::server {

class ReleaseKey;

// One release as a reply is made from: the signed list's exact bytes and what they say.
struct StoredRelease {
  std::string listBytes;
  ReleaseList list;
  // The entry for a FileName, none when the release has no such file.
  const ReleaseFile* find(std::string_view fileName) const;
  // A patch the release lists for any of its files, none when it lists no such patch.
  const ReleasePatch* findPatch(const Sha256Digest& patchSha256) const;
};

// The entry for a FileName in a list, none when the list has no such file.
const ReleaseFile* findReleaseFile(const ReleaseList& list, std::string_view fileName);

inline constexpr uint64_t defaultExpiryDays = 7;

class ReleaseStore {
 public:
  explicit ReleaseStore(std::string folder);

  // Resolves the folder; false with a message when it is no readable directory.
  bool open(std::string& error);
  const std::string& folder() const { return canonical_; }

  // The newest release, read once per change of its list: kept as long as the newest
  // release's number and its list's file identity stay the same. None with the reason (an
  // empty store among them).
  std::shared_ptr<const StoredRelease> newest(std::string& error) const;

  // The stored content of a file of a release, when it is there with the signed length.
  std::optional<OpenedFile> openObject(const ReleaseFile& file, std::string& error) const;
  // The stored patch, when it is there with the listed length.
  std::optional<OpenedFile> openPatch(const ReleasePatch& patch, std::string& error) const;

 private:
  std::string folder_;
  std::string canonical_;

  struct Identity {
    uint64_t release = 0;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t changedNs = 0, statusChangedNs = 0;
    bool operator==(const Identity&) const = default;
  };
  mutable std::mutex cacheLock_;
  mutable Identity cachedIdentity_;
  mutable std::shared_ptr<const StoredRelease> cached_;
};

struct RecordOptions {
  std::string store;
  std::string root;
  std::string optionsFile;         // optional file names, as for serving
  std::optional<uint64_t> release; // none: the newest + 1
  uint64_t expiresInDays = defaultExpiryDays;
  int64_t now = 0;                 // the signing time, seconds since the epoch
  PatchSettings patches;
};

struct RecordResult {
  uint64_t release = 0;
  size_t files = 0;
  size_t storedObjects = 0;  // contents new to the store
  size_t patchesListed = 0;
  size_t patchesMade = 0;    // of those, made by this record (the others were made before)
};

// Records the files under options.root as a new release, signed with `key`. A file whose
// content differs from the previous release's gets a patch from each distinct content it had
// in the last `patches.releases` releases and one from nothing, each listed only when
// smaller than the set share of the file; a file unchanged keeps the patches the previous
// release listed for it whose base is still one of those. A patch's bytes are stored once.
bool recordRelease(const RecordOptions& options, const ReleaseKey& key, RecordResult& result,
                   std::string& error);

struct RenewOptions {
  std::string store;
  uint64_t expiresInDays = defaultExpiryDays;
  int64_t now = 0;
  std::vector<std::string> exports;  // export folders whose ReleaseList is replaced too
};

// Signs the newest release's list again with new times, its patches kept; `renewed` is its
// number. Every export is checked to hold that release before anything is written.
bool renewRelease(const RenewOptions& options, const ReleaseKey& key, uint64_t& renewed,
                  std::string& error);

// The newest release number in a store's folder, 0 for none; none with the reason when the
// folder cannot be read.
std::optional<uint64_t> newestReleaseNumber(const std::string& store, std::string& error);

// Writes `bytes` to `path` so that a reader sees the old file or the new one whole, and the
// new one survives a power cut once this returns: a file beside it, synced, renamed over,
// the folder synced.
bool replaceFileDurably(const std::string& path, std::string_view bytes, mode_t mode,
                        std::string& error);

}  // namespace loader::server
