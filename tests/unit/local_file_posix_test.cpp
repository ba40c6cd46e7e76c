// Local file facts against real files: opening under another process's lock, last-write
// times against server time stamps, versions of files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "base/format.h"
#include "env/local_file.h"
#include "../support/child_process.h"
#include "../support/temporary_folder.h"
#include "../support/versioned_pe.h"

namespace loader {
namespace {

using testing::HoldingChild;
using testing::TemporaryFolder;
using testing::writeFile;

// Sets the time zone rules for one test.
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The call
  // to tzset makes the new rules take effect, as localtime_r need not look at TZ again by itself.
  explicit TimeZone(const char* rules) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", rules, 1);
    tzset();
  }
  // A variable that was unset is removed again and not set to an empty text, which is a different
  // setting. The zone is then loaded anew for the tests that follow.
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> previous_;
};

// Sets access and modification time alike, in whole seconds, so a comparison to the second is
// exact.
bool setLastWrite(const std::string& path, time_t when) {
  const utimbuf times{when, when};
  return utime(path.c_str(), &times) == 0;
}

// The server's text for a moment given as calendar fields.
Text serverText(time_t fieldsAsUtc) {
  // Splits the number without any zone shift, so a caller who wants local time adds the offset
  // first. 1580551872 gives "01.02.2020 10:11:12"; the month counts from 0 and the year from 1900,
  // hence the additions below.
  tm fields{};
  gmtime_r(&fieldsAsUtc, &fields);
  return formatText(u"%.2u.%.2u.%.4u %.2u:%.2u:%.2u",
                    {static_cast<uint32_t>(fields.tm_mday), static_cast<uint32_t>(fields.tm_mon + 1),
                     static_cast<uint32_t>(fields.tm_year + 1900), static_cast<uint32_t>(fields.tm_hour),
                     static_cast<uint32_t>(fields.tm_min), static_cast<uint32_t>(fields.tm_sec)});
}

TEST(LocalFileOpen, OpensOnlyExistingFilesNoOtherProcessWrites) {
  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file("free.dll"), "x"));
  ASSERT_TRUE(writeFile(dir.file("written.dll"), "x"));
  ASSERT_TRUE(writeFile(dir.file("read.dll"), "x"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder.dll")));
  // Starts a child that opens the file and locks it. The lock lasts as long as the descriptor is
  // open, so the child must not close it. LOCK_NB makes a lock that cannot be had fail at once
  // instead of blocking the child.
  const auto holder = [&](const char* name, int operation) {
    return HoldingChild([path = dir.file(name), operation] {
      const int fd = open(path.c_str(), O_RDONLY);  // stays open until the child exits
      return fd >= 0 && flock(fd, operation | LOCK_NB) == 0;
    });
  };
  // Both children are kept in variables that outlive the loop below, so the locks are still held
  // while the cases run.
  HoldingChild writer = holder("written.dll", LOCK_EX);
  HoldingChild reader = holder("read.dll", LOCK_SH);
  ASSERT_TRUE(writer.ready());
  ASSERT_TRUE(reader.ready());

  struct Case {
    const char* name;
    bool opens;
    bool sharingViolation;
  };
  // An exclusive lock keeps the file from being opened and counts as a sharing violation, while a
  // shared one does not get in the way. A missing file and a folder fail as well, but must not
  // look like a file in use.
  const Case cases[] = {
      {"free.dll", true, false},   {"read.dll", true, false},     {"written.dll", false, true},
      {"missing.dll", false, false}, {"folder.dll", false, false},
  };
  for (const auto& c : cases) {
    LocalFile file;
    EXPECT_EQ(file.open(dir.text(c.name)), c.opens) << c.name;
    EXPECT_EQ(file.isOpen(), c.opens) << c.name;
    EXPECT_EQ(file.result() == 0, c.opens) << c.name;
    EXPECT_EQ(platform::isSharingViolation(file.result()), c.sharingViolation) << c.name;
  }
  LocalFile missing;
  missing.open(dir.text("missing.dll"));
  EXPECT_EQ(missing.result(), ENOENT);
  // A file that is not open is never older, however late the date.
  EXPECT_FALSE(missing.isOlderThan(u"01.01.2999 00:00:00"));
}

TEST(LocalFileOpen, KeepsWritersOutUntilClosed) {
  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file("client.dll"), "installed"));
  const uint8_t content[] = {'n', 'e', 'w'};
  LocalFile file;
  ASSERT_TRUE(file.open(dir.text("client.dll")));
  // Reader and writer are the same process here, so the refusal has to work between two separate
  // opens and not just between processes.
  EXPECT_FALSE(writeWholeFile(dir.text("client.dll"), content, sizeof content));
  EXPECT_TRUE(platform::isSharingViolation(platform::lastFileError()));
  file.close();
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(writeWholeFile(dir.text("client.dll"), content, sizeof content));
}

TEST(LocalFileIsOlderThan, ComparesToTheSecondInLocalTime) {
  // With the zone at UTC, the local times in the table equal the stamp set on the file.
  const TimeZone zone("UTC0");
  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file("client.dll"), "x"));
  const time_t written = 1580551872;  // 01.02.2020 10:11:12
  ASSERT_TRUE(setLastWrite(dir.file("client.dll"), written));
  LocalFile file;
  ASSERT_TRUE(file.open(dir.text("client.dll")));

  struct Case {
    const char16_t* text;
    bool later;
  };
  // Missing time fields count as zero: "1.2.2020 10:12" means 10:12:00, 48 seconds after the
  // write. A text that is no valid time gives false even where its date would lie later, as with
  // 31.04.2999.
  const Case cases[] = {
      {u"01.02.2020 10:11:12", false},  // equal to the second
      {u"01.02.2020 10:11:13", true},
      {u"01.02.2020 10:11:11", false},
      {u"1.2.2020 10:12", true},
      {u"01.02.2020", false},           // midnight of that day
      {u"02.02.2020", true},
      {u"", false},
      {u"garbage", false},
      {u"31.04.2999", false},           // no such day, however late
      {u"01.02.99 10:11:12", false},    // two-digit year
      {u"01.02.2020 24:00:00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file.isOlderThan(c.text), c.later) << toUtf8(c.text);
  }
}

TEST(LocalFileIsOlderThan, ConvertsWithTodaysOffsetNotTheOneOfTheWritingDay) {
  // Central European rules: +1 hour in winter, +2 in summer.
  const TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const time_t now = std::time(nullptr);
  tm nowLocal{};
  ASSERT_NE(localtime_r(&now, &nowLocal), nullptr);
  // A moment of last year in the other season than today.
  const bool summerNow = nowLocal.tm_isdst > 0;
  // The fields are taken as UTC by timegm, so the written moment does not depend on the zone under
  // test.
  tm writtenFields{};
  writtenFields.tm_year = nowLocal.tm_year - 1;
  writtenFields.tm_mon = summerNow ? 0 : 6;  // January or July
  writtenFields.tm_mday = 15;
  writtenFields.tm_hour = 12;
  const time_t written = timegm(&writtenFields);
  const long offsetNow = summerNow ? 7200 : 3600;
  const long offsetThen = summerNow ? 3600 : 7200;

  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file("client.dll"), "x"));
  ASSERT_TRUE(setLastWrite(dir.file("client.dll"), written));
  LocalFile file;
  ASSERT_TRUE(file.open(dir.text("client.dll")));

  // With summer time today, the file is written on 15 January at 12:00 UTC. Today's offset of 7200
  // makes that 14:00:00, so the text 14:00:00 is equal and 14:00:01 is later. The winter offset
  // gives 13:00:00, which is earlier. With winter time today, the July file counts as 13:00:00 and
  // its summer text 14:00:00 is later.
  EXPECT_FALSE(file.isOlderThan(serverText(written + offsetNow)));
  EXPECT_TRUE(file.isOlderThan(serverText(written + offsetNow + 1)));
  // The offset of the writing day would make these equal or reversed.
  EXPECT_EQ(file.isOlderThan(serverText(written + offsetThen)), offsetThen > offsetNow);
}

TEST(FileVersion, ReadsTheVersionOfAFileOnDisk) {
  TemporaryFolder dir;
  const auto image = testing::buildTinyPe({true, {5, 2, 14, 3}}).bytes;
  ASSERT_TRUE(writeFile(dir.file("tarvik.exe"), std::string(image.begin(), image.end())));
  // Starts with the letters of an executable, so the first two bytes alone must not be enough to
  // get a version.
  ASSERT_TRUE(writeFile(dir.file("readme.txt"), "MZ but no image"));
  // The four parts become one decimal number: 5 * 1000000 + 2 * 10000 + 14 * 100 + 3 = 5021403.
  EXPECT_EQ(fileVersion(dir.text("tarvik.exe")), 5021403u);
  EXPECT_EQ(fileVersion(dir.text("readme.txt")), 0u);
  EXPECT_EQ(fileVersion(dir.text("missing.exe")), 0u);
  // The folder's own path gives 0, like a file without a version.
  EXPECT_EQ(fileVersion(fromUtf8(dir.path())), 0u);
}

}  // namespace
}  // namespace loader
