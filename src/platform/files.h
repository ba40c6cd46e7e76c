#pragma once
// The file operations the logic needs, one system thing each.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sha256.h"
#include "base/text.h"
#include "platform/shared_sync.h"

namespace loader::platform {

// Calendar fields of a moment in local time, one-second resolution.
struct CalendarTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;

  friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

// The system's error code of the calling thread's last failed file operation (errno on
// Linux, GetLastError() on Windows). Kept intact by the cleanup that follows a failure.
int32_t lastFileError();

// True when `code` means that another process holds the file (Windows:
// ERROR_SHARING_VIOLATION; Linux: ETXTBSY, which the Linux build reports both for a file
// another process holds under an advisory lock and for an executable being run).
bool isSharingViolation(int32_t code);

// The system's message text for a file error code.
Text fileErrorMessage(int32_t code);

// Reads a whole regular file. False when it cannot be opened or read.
bool readWholeFile(TextView path, Bytes& out);

// Creates or replaces the file at `path` with exactly `length` bytes, never leaving a
// half-written file behind: the previous content stays on every failure. A `length` below 1
// fails without touching anything. A target held by another process fails with a code for
// which isSharingViolation() is true (see lastFileError()).
//
// The content goes first into a StagedFile, which then replaces the target.
bool writeWholeFile(TextView path, const uint8_t* bytes, int64_t length);

// A new file written beside its target, which replaces the target in one step once it is
// complete. Until then the target stays as it was, and the file is removed again when the
// object goes without having replaced it (also when the process is killed, by the next
// removeStaleTemporaryFiles() in that directory). While it exists its writer holds it, so
// another loader's clean-up never removes it, and nobody else can write it.
//
// Its name: Linux ".<target name>.tarvik-tmp-<6 letters or digits>", Windows
// "~tarvik-<process>-<thread>-<n>.tmp". On Linux a replaced file keeps its permission bits
// and a new one whose content starts with "MZ" or "#!" is made executable.
//
// With StagedDigest::sha256 it also keeps the SHA-256 of the bytes in the file from offset 0,
// fed by every write() as the bytes go out, and for a reopened partial by reading its kept
// bytes back through the handle: what an earlier run (or anyone) left there counts only for
// what it is.
enum class StagedDigest { none, sha256 };

class StagedFile {
 public:
  explicit StagedFile(StagedDigest digest = StagedDigest::none);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file beside `targetPath` and reserves `length` bytes of disk for it, so a
  // full disk fails here, before anything is written. False with lastFileError() set.
  bool create(TextView targetPath, uint64_t length);
  // Appends bytes; never more in all than the length given to create().
  bool write(const uint8_t* bytes, size_t length);
  // Bytes written so far.
  uint64_t written() const { return written_; }
  // The open file, for checks that must see exactly what will be installed (a descriptor on
  // Linux, a HANDLE on Windows); -1 when there is none.
  intptr_t nativeHandle() const { return handle_; }
  const Text& path() const { return path_; }
  // Up to `count` bytes from the start of what was written, read back from the file through
  // the handle held (fewer when less was written); none when they cannot be read. What the
  // file holds decides what it is, never what was said of it.
  std::optional<Bytes> head(size_t count) const;
  // Exactly `count` bytes from `offset` of what was written, read back through the handle
  // held; the position where the next write() goes is left as it was. False with
  // lastFileError() set.
  bool readAt(uint64_t offset, uint8_t* into, size_t count) const;
  // The SHA-256 of the bytes in the file, from offset 0 to written(), for a file that keeps
  // one and was created, emptied or reopened since; none otherwise. Taken once the writing is
  // done: it seals the content, and a later write() fails.
  std::optional<Sha256Digest> contentDigest();
  // Puts the complete file in place of the target. A target that another process holds
  // fails with a code for which isSharingViolation() is true, and stays as it was.
  bool replaceTarget();

  // The kept form, for a download that may be continued by a later run: the file has the
  // fixed name partialContentPath(target) and is held like any staged file.
  //
  // Creates that file, or empties it when it exists or is already this object's, and
  // reserves `length` bytes. A partial that another loader holds fails with a code for
  // which isSharingViolation() is true and is left alone.
  bool createPartial(TextView targetPath, uint64_t length);
  // Takes the existing partial back: it must hold at least `kept` bytes; it is cut to
  // exactly `kept`, reserved to `length`, and the next write() continues at `kept`.
  bool reopenPartial(TextView targetPath, uint64_t kept, uint64_t length);
  // Makes what was written so far durable, before anything may claim it.
  bool sync();
  // Closes the file and leaves it where it is, for a later run to continue.
  void keep();
  // Removes the file now (what the destructor does unless it replaced the target or was
  // kept).
  void discard();

 private:
  bool openPartial(TextView targetPath, bool create);
  // A new digest of nothing, when the file keeps one.
  void restartDigest();
  // Feeds the first `kept` bytes of the file, read back through the handle, to a restarted
  // digest.
  bool digestKeptBytes(uint64_t kept);
  void digestWritten(const uint8_t* bytes, size_t length) {
    if (digest_) digest_->update(bytes, length);
  }
  // The content was sealed by contentDigest(): no more bytes may join it.
  bool sealed() const { return sealedDigest_.has_value(); }

  const StagedDigest digestKind_;
  std::optional<Sha256> digest_;
  std::optional<Sha256Digest> sealedDigest_;
  Text targetPath_;
  Text path_;
  intptr_t handle_ = -1;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
};

// Removes the temporary files that a StagedFile left in `directory` when its process was
// killed mid-write. Files that a running writer still holds are left alone.
void removeStaleTemporaryFiles(TextView directory);

// What earlier runs left in a folder, from one listing of it: the staged files of killed
// writers, and the kept partial downloads with their records. A run lists its folder once at
// the start and touches only what the listing showed, so a crowd of downloads of new files
// does not queue on the folder's lock to remove names that are not there.
struct FolderLeftovers {
  // Full paths.
  std::vector<Text> stagedFiles;
  // The targets' names (last components) with a kept content file, and with a record.
  std::vector<Text> partialContents;
  std::vector<Text> partialRecords;

  bool hasPartialContent(TextView targetName) const;
  bool hasPartialRecord(TextView targetName) const;
  // The targets with a content file or a record, each once.
  std::vector<Text> partialTargetNames() const;
};
FolderLeftovers findLeftovers(TextView directory);
// Removes the staged files of `leftovers` that no running writer holds.
void removeStaleTemporaryFiles(const FolderLeftovers& leftovers);

// Where a download kept for a later run lies beside its target: the content received so far
// (Linux ".<name>.tarvik-partial", Windows "~tarvik-<name>.partial") and the record of
// what it holds (the same name with "-record" appended). None of them is ever a name the
// loader installs, starts or takes for an installed file.
Text partialContentPath(TextView targetPath);
Text partialRecordPath(TextView targetPath);
// The names of the targets in `directory` that have a kept content file or record.
std::vector<Text> partialTargetNames(TextView directory);
// Removes the record of `targetPath`'s partial for good (the removal is durable before this
// returns), then its content file. False, touching nothing, while another loader holds the
// content file; true when nothing is left.
bool removePartial(TextView targetPath);

// The secret of `directory` that only this user's loaders can read (the key of the partials'
// records): `length` random bytes, made (when `create`) once and published under its name
// exclusively, so a second loader starting at the same moment takes the first one's. Linux:
// the file ".tarvik-records-key", which must be a regular file of this user with mode 0600
// and no other link; Windows: "~tarvik-records.key", sealed for the current user (see
// protectForCurrentUser), so that no other user can read or forge it. A file under that
// name that is not such a secret is removed (and, when `create`, made anew); none when no
// secret can be had.
std::optional<Bytes> folderSecret(TextView directory, size_t length, bool create);
// Removes that secret; what was sealed with it can no longer be opened.
bool removeFolderSecret(TextView directory);

// True when something exists at `path` (a file or a directory).
bool fileExists(TextView path);
bool removeFile(TextView path);
// Removes the file, and on Linux makes the removal durable (its folder synced) before it
// returns. A missing file counts as removed.
bool removeFileDurably(TextView path);

// An existing file opened for reading; others may read it too, but while it is open no
// writer gets it (Linux: a shared advisory lock, which writeWholeFile() and the log respect).
class SharedReadFile {
 public:
  SharedReadFile() = default;
  ~SharedReadFile();
  SharedReadFile(SharedReadFile&& other) noexcept;
  SharedReadFile& operator=(SharedReadFile&& other) noexcept;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;

  // 0 on success, otherwise the system error code. A missing file, a directory and a file
  // another process holds for writing all fail.
  int32_t open(TextView path);
  void close();
  bool isOpen() const;

  // The last-write time in local time, to the second, converted with the UTC offset in force
  // now (so a file written in summer and read in winter gets today's offset).
  std::optional<CalendarTime> lastWriteLocalTime() const;

 private:
  intptr_t handle_ = -1;
};

// A file that only this process appends to: created when missing, its content kept. While one
// holder has it open, no other can open it (Linux: an exclusive advisory lock).
class AppendOnlyFile {
 public:
  AppendOnlyFile() = default;
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // False when the file cannot be opened or another holder has it.
  bool open(TextView path);
  bool isOpen() const;
  // Appends `bytes` whole and returns once they are on the disk, so lines of several threads
  // never mix. The syncs are shared: bytes appended while a sync runs are written, in the
  // order they came, in one system call by the thread that runs the next sync, and that one
  // sync makes them all durable. A disk may keep a later write of a file and lose an earlier
  // one, so only one write at a time is ever unsynced, and a power cut costs the file nothing
  // but its end. After a failed write or sync every later append fails too: what follows a
  // lost line must not look like the rest of the file.
  bool append(BytesView bytes);

 private:
  // Writes and syncs what is pending; 0 or the system's error code.
  int32_t writePending();

  intptr_t handle_ = -1;
  std::mutex appending_;
  Bytes pending_;
  int32_t failure_ = 0;
  SharedSync durable_{[this] { return writePending(); }};
};

}  // namespace loader::platform
