#include "env/log_file.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/temporary_folder.h"

namespace loader {
namespace {

using testing::HoldingChild;
using testing::readFile;
using testing::TemporaryFolder;
using testing::writeFile;

TEST(LogFile, AppendsTheLineFormatsAsSingleBytesAfterEarlierContent) {
  TemporaryFolder dir;
  ASSERT_TRUE(writeFile(dir.file("setup.log"), "earlier run\r\n"));
  {
    LogFileAt log(dir.text("setup.log"));
    log.append(u"[Update: %.2u.%.2u.%.4u %.2u:%.2u:%.2u Server: %s:%s]\r\n",
               {3u, 4u, 2024u, 5u, 6u, 7u, u"update.example", u"8080"});
    log.append(u"File: %-14s Version: %-11s Date: %-21s Size: %s\r\n",
               {u"tarvik.exe", u"5.2.14.3", u"01.02.2024 10:11:12", u"1024"});
    log.append(u"File: %-14s Version: %-11s Date: %-21s Size: %s\r\n",
               {u"a-very-long-name.pkg", u"10.20.30.40", u"1.2.2024", u"7"});
    log.append(u"Error getting file %s: %s\r\n", {u"caf\u00e9.dll", u"Bad"});
    log.append(u"Error getting file %s: %s\r\n", {u"caf\u00e9.dll", u"Сбой 1"});
    log.append(u"Failed to install Updates\r\n", {});
  }
  EXPECT_EQ(readFile(dir.file("setup.log")),
            "earlier run\r\n"
            "[Update: 03.04.2024 05:06:07 Server: update.example:8080]\r\n"
            "File: tarvik.exe     Version: 5.2.14.3    Date: 01.02.2024 10:11:12   Size: 1024\r\n"
            "File: a-very-long-name.pkg Version: 10.20.30.40 Date: 1.2.2024              Size: 7\r\n"
            "Error getting file caf\xe9.dll: Bad\r\n"
            // A line holding Cyrillic goes out in the ANSI code page as a whole.
            "Error getting file caf\xc3\xa9.dll: \xd0\xa1\xd0\xb1\xd0\xbe\xd0\xb9 1\r\n"
            "Failed to install Updates\r\n");
}

TEST(LogFile, TextsFromOutsideNeverStartALineOfTheirOwn) {
  TemporaryFolder dir;
  {
    LogFileAt log(dir.text("setup.log"));
    // A refused name that tries to forge a line of a written file, and a server's error text
    // with line breaks inside.
    log.append(u"Error getting file %s: %s\r\n",
               {u"\r\nFile tarvik.exe Version 9.9.9.9", u"Недопустимое имя файла"});
    log.append(u"Error getting file %s: %s\r\n",
               {u"readme.txt", u"Bad\r\nFile: forged.txt Version: 1.0.0.0\n"});
    log.append(u"[Update: %.2u.%.2u.%.4u %.2u:%.2u:%.2u Server: %s:%s]\r\n",
               {3u, 4u, 2024u, 5u, 6u, 7u, u"host\rx", u"80\x85"});
  }
  EXPECT_EQ(readFile(dir.file("setup.log")),
            "Error getting file \\r\\nFile tarvik.exe Version 9.9.9.9: Недопустимое имя файла\r\n"
            "Error getting file readme.txt: Bad\\r\\nFile: forged.txt Version: 1.0.0.0\\n\r\n"
            "[Update: 03.04.2024 05:06:07 Server: host\\rx:80\\x85]\r\n");
}

// However long its texts, an event is one line that ends with its own line break: the texts
// are cut (ending in "..."), never the format.
TEST(LogFile, ALongLineHasItsTextsCutAndKeepsItsLineBreak) {
  TemporaryFolder dir;
  // A refused name of 600 control characters escapes to 2,400.
  const Text controls(600, u'\x1b');
  const Text longReason(2000, u'r');
  {
    LogFileAt log(dir.text("setup.log"));
    log.append(u"Error getting file %s: %s\r\n",
               {controls, u"Недопустимое имя файла: имя содержит управляющий символ."});
    log.append(u"Error getting file %s: %s\r\n", {u"f.dll", longReason});
    log.append(u"Error getting file %s: %s\r\n", {controls, longReason});
    log.append(u"Failed to install Updates\r\n", {});
  }
  const std::string log = readFile(dir.file("setup.log"));
  std::vector<std::string> lines;
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    lines.push_back(log.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u) << log;
  // The short reason stays whole; the name takes the rest of the line, cut between escapes.
  const std::string reason = "Недопустимое имя файла: имя содержит управляющий символ.";
  const size_t nameRoom = 1024 - 2 - std::string("Error getting file : ").size() -
                          Text(u"Недопустимое имя файла: имя содержит управляющий символ.").size();
  std::string name;
  while (name.size() + 4 <= nameRoom - 3) name += "\\x1B";
  EXPECT_EQ(lines[0], "Error getting file " + name + "...: " + reason);
  EXPECT_EQ(lines[1], "Error getting file f.dll: " +
                          std::string(1024 - 2 - std::string("Error getting file f.dll: ").size() - 3, 'r') +
                          "...");
  // Two long texts share the line evenly.
  EXPECT_EQ(lines[2].size(), 1024u - 2u);
  EXPECT_EQ(lines[2].find("Error getting file \\x1B"), 0u) << lines[2];
  EXPECT_NE(lines[2].find("...: rrr"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "r...");
  EXPECT_EQ(lines[3], "Failed to install Updates");
  // Every line, cut or not, stays within the limit with its line break.
  for (const std::string& line : lines) EXPECT_LE(Text(fromUtf8(line)).size() + 2, 1024u) << line;
}

TEST(LogFile, ACutNeverSplitsAnEscapeOrASurrogatePair) {
  Text faces;
  for (int i = 0; i < 20; ++i) faces += u"\U0001F600";
  // Each row is shifted along the line so that the cut falls on every position of the unit
  // it must not split; `ends` are the characters a whole one ends with.
  struct Case {
    const char* label;
    Text tail;
    TextView ends;
  };
  const Case cases[] = {
      {"escape", Text(40, u'\x1b'), u"aB"},
      {"surrogate pair", faces, u"a\xDE00"},
  };
  for (const Case& c : cases) {
    for (size_t shift = 0; shift < 4; ++shift) {
      const Text text = Text(1000 - shift, u'a') + c.tail;
      const Text line = logLine(u"%s\r\n", {text});
      ASSERT_GE(line.size(), 5u);
      EXPECT_EQ(line.substr(line.size() - 5), u"...\r\n") << c.label << shift;
      EXPECT_LE(line.size(), logLineLimit) << c.label << shift;
      const Text kept = line.substr(0, line.size() - 5);
      EXPECT_EQ(withVisibleControls(text).substr(0, kept.size()), kept) << c.label << shift;
      EXPECT_NE(c.ends.find(kept.back()), TextView::npos)
          << c.label << shift << " ends in " << static_cast<unsigned>(kept.back());
    }
  }
}

TEST(LogFile, ConcurrentLinesArriveWhole) {
  TemporaryFolder dir;
  constexpr int threadCount = 8;
  constexpr int linesPerThread = 300;
  const Text filler(150, u'.');
  {
    LogFileAt log(dir.text("setup.log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < linesPerThread; ++n) {
          log.append(u"File: %u %u %s\r\n", {static_cast<uint32_t>(t), static_cast<uint32_t>(n), filler});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string fill(150, '.');
  std::set<std::string> expected;
  for (int t = 0; t < threadCount; ++t) {
    for (int n = 0; n < linesPerThread; ++n) {
      expected.insert("File: " + std::to_string(t) + " " + std::to_string(n) + " " + fill);
    }
  }
  std::set<std::string> seen;
  // Each thread's lines come in the order it wrote them, also when written in one batch.
  std::vector<int> nextOfThread(threadCount, 0);
  const std::string content = readFile(dir.file("setup.log"));
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string line = content.substr(start, end - start);
    EXPECT_EQ(expected.count(line), 1u) << "mixed line: " << line;
    std::istringstream fields(line.substr(6));
    int thread = -1;
    int number = -1;
    fields >> thread >> number;
    if (thread >= 0 && thread < threadCount) {
      EXPECT_EQ(number, nextOfThread[static_cast<size_t>(thread)]) << "out of order: " << line;
      nextOfThread[static_cast<size_t>(thread)] = number + 1;
    }
    seen.insert(line);
    start = end + 2;
  }
  EXPECT_EQ(seen, expected);
}

TEST(LogFile, ASecondHolderWritesNothingWhileTheFirstHoldsTheLog) {
  TemporaryFolder dir;
  const Text path = dir.text("setup.log");
  {
    HoldingChild firstLoader([&] {
      // Static: the child keeps its log open until it exits.
      static LogFileAt log(path);
      log.append(u"first\r\n", {});
      return true;
    });
    ASSERT_TRUE(firstLoader.ready());

    LogFileAt second(path);
    second.append(u"second\r\n", {});
    // The holder's log stays readable to others.
    EXPECT_EQ(readFile(dir.file("setup.log")), "first\r\n");
    ASSERT_EQ(firstLoader.finish(), 0);
    // A log that could not be opened stays closed for the rest of the run.
    second.append(u"still second\r\n", {});
  }
  LogFileAt later(path);
  later.append(u"later\r\n", {});
  EXPECT_EQ(readFile(dir.file("setup.log")), "first\r\nlater\r\n");
}

TEST(LogFile, CreatesNoFileUntilALineIsWritten) {
  TemporaryFolder dir;
  { LogFileAt unused(dir.text("setup.log")); }
  EXPECT_TRUE(dir.names().empty());

  // An unreachable log drops its lines without harm.
  LogFileAt unreachable(dir.text("missing-folder/setup.log"));
  unreachable.append(u"dropped\r\n", {});
  LogFileAt nowhere(Text{});
  nowhere.append(u"dropped\r\n", {});
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace loader
