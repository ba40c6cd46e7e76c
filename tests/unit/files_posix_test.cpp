// The Linux file layer: whole-file replacement, locks standing in for share modes, stale
// temporary files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env/local_file.h"
#include "platform/files.h"
#include "../support/child_process.h"
#include "../support/temporary_folder.h"

namespace loader {
namespace {

using testing::HoldingChild;
using testing::readFile;
using testing::runInChild;
using testing::TemporaryFolder;
using testing::writeFile;

bool write(const Text& path, const std::string& content) {
  return platform::writeWholeFile(path, reinterpret_cast<const uint8_t*>(content.data()),
                                  static_cast<int64_t>(content.size()));
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// New files get their mode through the umask; fix it for the test.
class FixedUmask {
 public:
  explicit FixedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~FixedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

// For a child process: files may grow to `bytes` at most, and growing one further fails with
// EFBIG (the signal it would raise is ignored), as on a disk with that much room left.
bool limitFileSizes(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A child process holding an advisory lock on `path`, as another loader or a client that
// opened the file without sharing would.
HoldingChild lockHolder(const std::string& path, int operation) {
  return HoldingChild([path, operation] {
    const int fd = open(path.c_str(), O_RDONLY);  // stays open until the child exits
    return fd >= 0 && flock(fd, operation | LOCK_NB) == 0;
  });
}

TEST(WriteWholeFile, CreatesOrReplacesWithExactContentAndFittingMode) {
  const FixedUmask umask(022);
  struct Case {
    const char* label;
    std::optional<mode_t> existingMode;  // none: the file is new
    std::string content;
    mode_t expectedMode;
  };
  const Case cases[] = {
      {"new text file", std::nullopt, "plain text", 0644},
      {"new executable image", std::nullopt, std::string("MZ\x90\0\x03", 5), 0755},
      {"new script", std::nullopt, "#!/bin/sh\necho hi\n", 0755},
      {"new file with a lone M", std::nullopt, "M", 0644},
      {"replaced private file keeps its mode", 0600, "MZ image", 0600},
      {"replaced executable keeps its mode", 0755, "now text", 0755},
      {"replaced group-readable file", 0640, std::string(200000, 'z'), 0640},
  };
  for (const auto& c : cases) {
    TemporaryFolder dir;
    const std::string target = dir.file("client.dll");
    if (c.existingMode) {
      ASSERT_TRUE(writeFile(target, "previous content, longer than some new ones"));
      ASSERT_EQ(chmod(target.c_str(), *c.existingMode), 0);
    }
    ASSERT_TRUE(write(dir.text("client.dll"), c.content)) << c.label;
    EXPECT_EQ(readFile(target), c.content) << c.label;
    EXPECT_EQ(modeOf(target), c.expectedMode) << c.label;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"client.dll"}) << c.label;
  }
}

// The syncs of a crowd take turns: every writer of many more than get a turn at once must
// still get one and install its file. They all start together, so that most of them wait.
TEST(WriteWholeFile, ACrowdOfWritersAtOnceAllInstallTheirFiles) {
  TemporaryFolder dir;
  constexpr int writers = 100;
  const std::string content(256 * 1024, 'c');
  std::latch started(writers);
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0;
  std::vector<int> failed;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      started.arrive_and_wait();
      const bool written = write(dir.text("file" + std::to_string(i)), content + std::to_string(i));
      const std::lock_guard<std::mutex> lock(mutex);
      if (!written) failed.push_back(i);
      ++done;
      ended.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  const bool allEnded =
      ended.wait_for(lock, std::chrono::seconds(60), [&] { return done == writers; });
  const int endedInTime = done;
  lock.unlock();
  if (!allEnded) {
    // The stuck writers wait for a turn that never comes; the process ends with them.
    for (std::thread& thread : threads) thread.detach();
    FAIL() << "only " << endedInTime << " of " << writers << " writers ended within 60 s";
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, std::vector<int>{}) << "the writers of these files failed";
  for (int i = 0; i < writers; ++i) {
    EXPECT_EQ(readFile(dir.file("file" + std::to_string(i))), content + std::to_string(i)) << i;
  }
  EXPECT_EQ(dir.names().size(), static_cast<size_t>(writers)) << "staged files were left behind";
}

TEST(WriteWholeFile, RefusesWhatCannotBeAWholeFileAndTouchesNothing) {
  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file("kept.dll"), "kept"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
  const uint8_t byte = 'x';
  struct Case {
    const char* label;
    Text path;
    const uint8_t* bytes;
    int64_t length;
  };
  const Case cases[] = {
      {"zero length", dir.text("kept.dll"), &byte, 0},
      {"negative length", dir.text("kept.dll"), &byte, -8},
      {"zero length, new file", dir.text("new.dll"), &byte, 0},
      {"no bytes", dir.text("kept.dll"), nullptr, 1},
      {"a directory", dir.text("folder"), &byte, 1},
      {"a name ending in a slash", dir.text("kept.dll/"), &byte, 1},
      {"a missing folder", dir.text("missing/new.dll"), &byte, 1},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(platform::writeWholeFile(c.path, c.bytes, c.length)) << c.label;
    EXPECT_NE(platform::lastFileError(), 0) << c.label;
    EXPECT_FALSE(platform::isSharingViolation(platform::lastFileError())) << c.label;
  }
  EXPECT_EQ(readFile(dir.file("kept.dll")), "kept");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "kept.dll"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
}

TEST(WriteWholeFile, AHeldTargetFailsWithASharingViolationAndStaysUnchanged) {
  struct Case {
    const char* label;
    int lock;
  };
  const Case cases[] = {
      {"held without sharing", LOCK_EX},
      {"held by a reader", LOCK_SH},
  };
  for (const auto& c : cases) {
    TemporaryFolder dir;
    const std::string target = dir.file("tarwin.pkg");
    ASSERT_TRUE(writeFile(target, "installed"));
    {
      HoldingChild client = lockHolder(target, c.lock);
      ASSERT_TRUE(client.ready()) << c.label;
      EXPECT_FALSE(write(dir.text("tarwin.pkg"), "downloaded")) << c.label;
      EXPECT_TRUE(platform::isSharingViolation(platform::lastFileError()))
          << c.label << ": " << toUtf8(platform::fileErrorMessage(platform::lastFileError()));
      EXPECT_EQ(readFile(target), "installed") << c.label;
      EXPECT_EQ(dir.names(), std::vector<std::string>{"tarwin.pkg"}) << c.label;
    }
    // Once the holder is gone the same write goes through.
    EXPECT_TRUE(write(dir.text("tarwin.pkg"), "downloaded")) << c.label;
    EXPECT_EQ(readFile(target), "downloaded") << c.label;
  }
}

// Starts a copy of a system program from `path` and waits until it runs.
class RunningProgram {
 public:
  explicit RunningProgram(const std::string& path) {
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char* const arguments[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
      execv(path.c_str(), arguments);
      const char failed = 1;
      [[maybe_unused]] const auto ignored = ::write(started[1], &failed, 1);
      _exit(127);
    }
    close(started[1]);
    // The pipe closes on a successful exec; a byte means exec failed.
    char failed = 0;
    running_ = pid_ > 0 && read(started[0], &failed, 1) == 0;
    close(started[0]);
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

TEST(WriteWholeFile, ARunningExecutableFailsWithASharingViolation) {
  TemporaryFolder dir;
  const std::string target = dir.file("tarvik.exe");
  std::error_code error;
  std::filesystem::copy_file("/bin/sleep", target, error);
  if (error) GTEST_SKIP() << "no /bin/sleep to run: " << error.message();
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  const std::string before = readFile(target);

  RunningProgram client(target);
  ASSERT_TRUE(client.running());
  EXPECT_FALSE(write(dir.text("tarvik.exe"), "MZ new client"));
  EXPECT_TRUE(platform::isSharingViolation(platform::lastFileError()));
  EXPECT_EQ(readFile(target), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"tarvik.exe"});
}

TEST(WriteWholeFile, AFullDiskFailsBeforeCopyingAndKeepsTheErrorAndThePreviousFile) {
  TemporaryFolder dir;
  const std::string target = dir.file("basewin.pkg");
  ASSERT_TRUE(writeFile(target, "installed"));
  const Text targetText = dir.text("basewin.pkg");
  // A file-size limit makes reserving the space fail just as a full disk does.
  const int outcome = runInChild([&] {
    if (!limitFileSizes(4096)) return 10;
    errno = 0;
    if (write(targetText, std::string(65536, 'n'))) return 12;
    if (platform::lastFileError() != EFBIG) return 13;
    if (errno != EFBIG) return 14;
    return 0;
  });
  EXPECT_EQ(outcome, 0) << "10: no limit, 12: written, 13: error code lost, 14: errno lost";
  EXPECT_EQ(readFile(target), "installed");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"basewin.pkg"});
}

TEST(StagedFile, IsCreatedOnlyInTheFolderItsTargetNames) {
  TemporaryFolder dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
  {
    // A folder named as the target would put the staged file into the folder's parent.
    platform::StagedFile staged;
    EXPECT_FALSE(staged.create(dir.text("folder"), 10));
    EXPECT_EQ(platform::lastFileError(), EISDIR);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"folder"});
  }
  // A relative target would put it wherever the process was started.
  const int outcome = runInChild([&] {
    if (chdir(dir.file("folder").c_str()) != 0) return 10;
    platform::StagedFile staged;
    if (staged.create(u"new.dll", 10)) return 11;
    return std::filesystem::is_empty(".") ? 0 : 12;
  });
  EXPECT_EQ(outcome, 0) << "10: no folder, 11: created, 12: something left in the folder";
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
}

TEST(StagedFile, SurvivesAnotherLoadersCleanUpUntilItReplacesItsTarget) {
  TemporaryFolder dir;
  platform::StagedFile staged;
  ASSERT_TRUE(staged.create(dir.text("client.dll"), 4));
  ASSERT_TRUE(staged.write(reinterpret_cast<const uint8_t*>("new!"), 4));
  // A second loader starting beside this one clears what killed runs left behind.
  const int cleanUp = runInChild([&] {
    platform::removeStaleTemporaryFiles(fromUtf8(dir.path()));
    return 0;
  });
  ASSERT_EQ(cleanUp, 0);
  EXPECT_TRUE(platform::fileExists(staged.path()));
  EXPECT_TRUE(staged.replaceTarget());
  EXPECT_EQ(readFile(dir.file("client.dll")), "new!");
}

TEST(StagedFile, AFileSizeLimitFailsAtCreationWithTheSystemsReason) {
  TemporaryFolder dir;
  const Text target = dir.text("big.dat");
  // The whole length is reserved at creation, so the limit strikes before any byte is
  // received, not somewhere in the middle of the download.
  const int outcome = runInChild([&] {
    if (!limitFileSizes(4096)) return 10;
    platform::StagedFile staged;
    if (staged.create(target, 65536)) return 12;
    if (platform::lastFileError() != EFBIG) return 13;
    return platform::fileErrorMessage(platform::lastFileError()) == fromUtf8(strerror(EFBIG))
               ? 0
               : 14;
  });
  EXPECT_EQ(outcome, 0) << "10: no limit, 12: created, 13: another error, 14: another text";
  EXPECT_TRUE(dir.names().empty());
}

// A kept partial is taken back only as far as its record claims: cut to the claim, held
// against a second loader, and refused when it holds less than claimed.
TEST(StagedFile, PartialIsTakenBackCutToItsClaim) {
  TemporaryFolder dir;
  const Text target = dir.text("client.pkg");
  {
    platform::StagedFile staged;
    ASSERT_TRUE(staged.createPartial(target, 10));
    ASSERT_TRUE(staged.write(reinterpret_cast<const uint8_t*>("abcdef"), 6));
    ASSERT_TRUE(staged.sync());
    staged.keep();
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{".client.pkg.tarvik-partial"});
  EXPECT_EQ(platform::partialTargetNames(fromUtf8(dir.path())), std::vector<Text>{u"client.pkg"});

  platform::StagedFile staged;
  EXPECT_FALSE(staged.reopenPartial(target, 11, 10));  // a claim beyond the content
  // Reserved to full length, the file is longer than what arrived; the claim decides.
  ASSERT_TRUE(staged.reopenPartial(target, 4, 10));
  // A second loader gets a sharing violation and leaves it alone.
  const int second = runInChild([&] {
    platform::StagedFile other;
    if (other.reopenPartial(target, 4, 10)) return 10;
    if (!platform::isSharingViolation(platform::lastFileError())) return 11;
    if (platform::removePartial(target)) return 12;
    return 0;
  });
  EXPECT_EQ(second, 0) << "10: taken twice, 11: another error, 12: removed while held";
  ASSERT_TRUE(staged.write(reinterpret_cast<const uint8_t*>("XYZ!!!"), 6));
  ASSERT_TRUE(staged.replaceTarget());
  EXPECT_EQ(readFile(dir.file("client.pkg")), "abcdXYZ!!!");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"client.pkg"});
}

TEST(StagedFile, PartialShorterThanItsClaimIsNotTakenBack) {
  TemporaryFolder dir;
  const Text target = dir.text("client.pkg");
  ASSERT_TRUE(writeFile(dir.file(".client.pkg.tarvik-partial"), "abc"));
  platform::StagedFile staged;
  EXPECT_FALSE(staged.reopenPartial(target, 4, 10));
  EXPECT_EQ(readFile(dir.file(".client.pkg.tarvik-partial")), "abc");
}

ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Whatever lies under a partial's name before the download begins is not written into:
// the name is made anew for a file of our own. A file someone else planted there would
// otherwise become the installed file, with its owner and whatever they still have open.
TEST(StagedFile, APartialIsNeverAdoptedFromWhatLiesUnderItsName) {
  struct Case {
    const char* label;
    void (*plant)(const TemporaryFolder& dir);
  };
  const Case cases[] = {
      {"a file with a second link",
       [](const TemporaryFolder& dir) {
         ASSERT_TRUE(writeFile(dir.file("planted"), "planted"));
         ASSERT_EQ(link(dir.file("planted").c_str(), dir.file(".client.pkg.tarvik-partial").c_str()),
                   0);
       }},
      {"a link to another file",
       [](const TemporaryFolder& dir) {
         ASSERT_TRUE(writeFile(dir.file("planted"), "planted"));
         ASSERT_EQ(symlink("planted", dir.file(".client.pkg.tarvik-partial").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    TemporaryFolder dir;
    c.plant(dir);
    const ino_t planted = inodeOf(dir.file("planted"));
    platform::StagedFile staged;
    ASSERT_TRUE(staged.createPartial(dir.text("client.pkg"), 10)) << c.label;
    ASSERT_TRUE(staged.write(reinterpret_cast<const uint8_t*>("0123456789"), 10));
    ASSERT_TRUE(staged.sync());
    staged.keep();
    EXPECT_EQ(readFile(dir.file("planted")), "planted") << c.label;
    EXPECT_NE(inodeOf(dir.file(".client.pkg.tarvik-partial")), planted) << c.label;
    struct stat status {};
    ASSERT_EQ(lstat(dir.file(".client.pkg.tarvik-partial").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.label;
    EXPECT_EQ(readFile(dir.file(".client.pkg.tarvik-partial")), "0123456789") << c.label;
    EXPECT_EQ(modeOf(dir.file(".client.pkg.tarvik-partial")), 0600u) << c.label;
  }
}

TEST(StagedFile, APartialAnotherHolderHasIsLeftAlone) {
  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file(".client.pkg.tarvik-partial"), "held"));
  const int held = open(dir.file(".client.pkg.tarvik-partial").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  platform::StagedFile staged;
  EXPECT_FALSE(staged.createPartial(dir.text("client.pkg"), 10));
  EXPECT_TRUE(platform::isSharingViolation(platform::lastFileError()));
  EXPECT_EQ(readFile(dir.file(".client.pkg.tarvik-partial")), "held");
  close(held);
}

// A partial is continued only when it is a file this user made with no other name: one that
// is also reachable elsewhere, or another user's (put in its place in a folder others can
// write to), was not left by a download of ours, whatever record lies beside it.
TEST(StagedFile, APartialOfSomeoneElsesIsNotTakenBack) {
  struct Case {
    const char* label;
    bool asRoot;  // changing a file's owner needs root
    void (*plant)(const TemporaryFolder& dir);
  };
  const Case cases[] = {
      {"a second link", false,
       [](const TemporaryFolder& dir) {
         ASSERT_EQ(link(dir.file(".client.pkg.tarvik-partial").c_str(), dir.file("elsewhere").c_str()),
                   0);
       }},
      {"another user's", true,
       [](const TemporaryFolder& dir) {
         ASSERT_EQ(chown(dir.file(".client.pkg.tarvik-partial").c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    if (c.asRoot && geteuid() != 0) continue;
    TemporaryFolder dir;
    ASSERT_TRUE(writeFile(dir.file(".client.pkg.tarvik-partial"), "abcdef"));
    c.plant(dir);
    platform::StagedFile staged;
    EXPECT_FALSE(staged.reopenPartial(dir.text("client.pkg"), 4, 10)) << c.label;
    EXPECT_EQ(readFile(dir.file(".client.pkg.tarvik-partial")), "abcdef") << c.label;
  }
}

// The key of the records: made once, mode 0600, the same for every later call; a file under
// its name that is not such a key is replaced, never read.
TEST(FolderSecret, IsMadeOnceForThisUserAlone) {
  TemporaryFolder dir;
  const Text path = fromUtf8(dir.path());
  EXPECT_FALSE(platform::folderSecret(path, 32, false).has_value());
  EXPECT_TRUE(dir.names().empty());
  const std::optional<Bytes> first = platform::folderSecret(path, 32, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(platform::folderSecret(path, 32, true), first);
  EXPECT_EQ(modeOf(dir.file(".tarvik-records-key")), 0600u);
  EXPECT_EQ(platform::folderSecret(path, 32, false), first);
  EXPECT_EQ(dir.names(), std::vector<std::string>{".tarvik-records-key"});
  EXPECT_TRUE(platform::removeFolderSecret(path));
  EXPECT_TRUE(dir.names().empty());

  struct Case {
    const char* label;
    void (*plant)(const TemporaryFolder& folder);
  };
  const Case cases[] = {
      {"readable by others",
       [](const TemporaryFolder& folder) {
         ASSERT_TRUE(writeFile(folder.file(".tarvik-records-key"), std::string(32, 'k')));
         chmod(folder.file(".tarvik-records-key").c_str(), 0644);
       }},
      {"not a whole key",
       [](const TemporaryFolder& folder) {
         ASSERT_TRUE(writeFile(folder.file(".tarvik-records-key"), std::string(31, 'k')));
         chmod(folder.file(".tarvik-records-key").c_str(), 0600);
       }},
      {"a link to a file of the right shape",
       [](const TemporaryFolder& folder) {
         ASSERT_TRUE(writeFile(folder.file("known"), std::string(32, 'k')));
         chmod(folder.file("known").c_str(), 0600);
         ASSERT_EQ(symlink("known", folder.file(".tarvik-records-key").c_str()), 0);
       }},
      {"a second link",
       [](const TemporaryFolder& folder) {
         ASSERT_TRUE(writeFile(folder.file("known"), std::string(32, 'k')));
         chmod(folder.file("known").c_str(), 0600);
         ASSERT_EQ(link(folder.file("known").c_str(), folder.file(".tarvik-records-key").c_str()), 0);
       }},
      {"another user's",
       [](const TemporaryFolder& folder) {
         ASSERT_TRUE(writeFile(folder.file(".tarvik-records-key"), std::string(32, 'k')));
         chmod(folder.file(".tarvik-records-key").c_str(), 0600);
         ASSERT_EQ(chown(folder.file(".tarvik-records-key").c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    // Changing a file's owner needs root.
    if (std::string(c.label) == "another user's" && geteuid() != 0) continue;
    TemporaryFolder planted;
    c.plant(planted);
    const std::optional<Bytes> secret = platform::folderSecret(fromUtf8(planted.path()), 32, true);
    ASSERT_TRUE(secret.has_value()) << c.label;
    EXPECT_NE(*secret, std::string(32, 'k')) << c.label;
    EXPECT_EQ(secret->size(), 32u) << c.label;
    EXPECT_EQ(modeOf(planted.file(".tarvik-records-key")), 0600u) << c.label;
    EXPECT_EQ(platform::folderSecret(fromUtf8(planted.path()), 32, true), secret) << c.label;
  }
}

TEST(RemovePartial, RemovesTheRecordThenTheContent) {
  TemporaryFolder dir;
  const Text target = dir.text("client.pkg");
  ASSERT_TRUE(writeFile(dir.file(".client.pkg.tarvik-partial"), "abc"));
  ASSERT_TRUE(writeFile(dir.file(".client.pkg.tarvik-partial-record"), "record"));
  ASSERT_TRUE(writeFile(dir.file(".other.tarvik-partial-record"), "record"));
  EXPECT_EQ(platform::partialRecordPath(target), dir.text(".client.pkg.tarvik-partial-record"));
  std::vector<Text> names = platform::partialTargetNames(fromUtf8(dir.path()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<Text>{u"client.pkg", u"other"}));
  EXPECT_TRUE(platform::removePartial(target));
  EXPECT_EQ(dir.names(), std::vector<std::string>{".other.tarvik-partial-record"});
  EXPECT_TRUE(platform::removePartial(target));  // nothing left is no failure
}

TEST(RemoveStaleTemporaryFiles, RemovesOnlyUnheldTemporaryFiles) {
  TemporaryFolder dir;
  const std::vector<std::string> files = {
      ".client.dll.tarvik-tmp-Ab3x9Z",  // left by a killed writer: removed
      ".busy.dll.tarvik-tmp-Qw12er",    // a writer still at work: kept
      "client.dll",
      ".client.dll.tarvik-tmp-abc",     // no six-character suffix
      ".tarvik-tmp-Ab3x9Z",             // no name
      "x.tarvik-tmp-Ab3x9Z",            // not hidden
      "xy.tarvik-tmp-Ab3x9Z",           // not hidden, though as long as a hidden one
      ".x.tarvik-tmp-Ab3x9!",
  };
  for (const auto& name : files) ASSERT_TRUE(writeFile(dir.file(name), name));
  HoldingChild writer = lockHolder(dir.file(".busy.dll.tarvik-tmp-Qw12er"), LOCK_EX);
  ASSERT_TRUE(writer.ready());

  platform::removeStaleTemporaryFiles(fromUtf8(dir.path()));
  std::vector<std::string> expected(files.begin() + 1, files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected);
}

// One listing at the start of a run: it sorts what earlier runs left, and the clean-up
// touches only what it showed, never a staged file that appeared after it.
TEST(FolderLeftovers, OneListingFindsStagedFilesPartialsAndRecordsAndOnlyThoseAreRemoved) {
  TemporaryFolder dir;
  for (const char* name : {".old.dll.tarvik-tmp-Ab3x9Z", ".a.pkg.tarvik-partial",
                           ".a.pkg.tarvik-partial-record", ".b.bin.tarvik-partial-record",
                           ".c.txt.tarvik-partial", "a.pkg", ".tarvik-partial", "x.tarvik-partial",
                           ".d.tarvik-partial-recordx"}) {
    ASSERT_TRUE(writeFile(dir.file(name), name));
  }
  const platform::FolderLeftovers found = platform::findLeftovers(fromUtf8(dir.path()));
  EXPECT_EQ(found.stagedFiles, std::vector<Text>{dir.text(".old.dll.tarvik-tmp-Ab3x9Z")});
  std::vector<Text> contents = found.partialContents;
  std::vector<Text> records = found.partialRecords;
  std::vector<Text> targets = found.partialTargetNames();
  std::sort(contents.begin(), contents.end());
  std::sort(records.begin(), records.end());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(contents, (std::vector<Text>{u"a.pkg", u"c.txt"}));
  EXPECT_EQ(records, (std::vector<Text>{u"a.pkg", u"b.bin"}));
  EXPECT_EQ(targets, (std::vector<Text>{u"a.pkg", u"b.bin", u"c.txt"}));
  EXPECT_TRUE(found.hasPartialContent(u"c.txt"));
  EXPECT_FALSE(found.hasPartialRecord(u"c.txt"));
  EXPECT_FALSE(found.hasPartialContent(u"b.bin"));

  // Killed after the listing: its staged file is left for the next run's listing.
  ASSERT_TRUE(writeFile(dir.file(".new.dll.tarvik-tmp-Qw12er"), "later"));
  platform::removeStaleTemporaryFiles(found);
  EXPECT_FALSE(std::filesystem::exists(dir.file(".old.dll.tarvik-tmp-Ab3x9Z")));
  EXPECT_TRUE(std::filesystem::exists(dir.file(".new.dll.tarvik-tmp-Qw12er")));
}

TEST(FileBasics, ReadExistRemoveAndTheirErrors) {
  TemporaryFolder dir;
  const Text path = dir.text("settings.ini");
  ASSERT_TRUE(write(path, std::string("a\0b", 3)));
  Bytes content;
  ASSERT_TRUE(platform::readWholeFile(path, content));
  EXPECT_EQ(content, std::string("a\0b", 3));
  EXPECT_TRUE(platform::fileExists(path));
  EXPECT_TRUE(platform::fileExists(fromUtf8(dir.path())));

  ASSERT_TRUE(platform::removeFile(path));
  EXPECT_FALSE(platform::fileExists(path));
  EXPECT_FALSE(platform::readWholeFile(path, content));
  EXPECT_EQ(platform::lastFileError(), ENOENT);
  EXPECT_FALSE(platform::removeFile(path));
  EXPECT_EQ(platform::lastFileError(), ENOENT);
  EXPECT_FALSE(platform::readWholeFile(fromUtf8(dir.path()), content));
  EXPECT_EQ(platform::lastFileError(), EISDIR);
  EXPECT_EQ(platform::fileErrorMessage(ENOENT), u"No such file or directory");
}

}  // namespace
}  // namespace loader
