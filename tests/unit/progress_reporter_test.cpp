#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ui/progress_reporter.h"
#include "ui/run_record.h"

namespace loader {
namespace {

// A bar whose position is advanced without a lock, the way a careless front end would do it,
// would lose bytes; this one is what the reporter relies on: an indivisible advance.
class CountingBar final : public ProgressBar {
 public:
  void setMarquee(bool on) override {
    marquee = on;
    ++marqueeCalls;
  }
  void setRange(int32_t high) override { range = high; }
  void advance(int32_t delta) override { position.fetch_add(delta); }

  std::atomic<bool> marquee{true};
  std::atomic<int> marqueeCalls{0};
  std::atomic<int32_t> range{100};
  std::atomic<int64_t> position{0};
};

TEST(ProgressReporter, FirstBlockLeavesMarqueeAndLaterBlocksOnlyAdvance) {
  CountingBar bar;
  ProgressReporter reporter;
  reporter.progressBar = &bar;
  reporter.setTotal(10000);
  EXPECT_EQ(bar.range, 10000);

  EXPECT_FALSE(reporter.onReceived(4096));
  EXPECT_FALSE(bar.marquee);
  EXPECT_TRUE(reporter.marqueeStopped);
  EXPECT_FALSE(reporter.onReceived(1000));
  EXPECT_EQ(bar.marqueeCalls, 1);
  EXPECT_EQ(bar.position, 5096);
}

TEST(ProgressReporter, ConcurrentBlocksAreAllCounted) {
  CountingBar bar;
  ProgressReporter reporter;
  reporter.progressBar = &bar;
  reporter.setTotal(1 << 30);

  constexpr int threads = 8;
  constexpr int blocksPerThread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&reporter, t] {
      for (int i = 0; i < blocksPerThread; ++i) reporter.onReceived(t % 2 ? 4096 : 1000);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(bar.position, int64_t{threads / 2} * blocksPerThread * (4096 + 1000));
}

TEST(ProgressReporter, StopAnswersTrueAndLeavesTheBarAlone) {
  CountingBar bar;
  ProgressReporter reporter;
  reporter.progressBar = &bar;
  reporter.onReceived(10);
  reporter.stopRequested = true;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reporter.onReceived(500));
  EXPECT_EQ(bar.position, 10);
  EXPECT_EQ(bar.marqueeCalls, 1);
}

TEST(ProgressReporter, WorksWithoutABar) {
  ProgressReporter reporter;
  EXPECT_FALSE(reporter.onReceived(100));
  EXPECT_TRUE(reporter.marqueeStopped);
  reporter.stopRequested = true;
  EXPECT_TRUE(reporter.onReceived(100));
}

TEST(ProgressReporter, TotalsBeyondThe32BitRangeAreScaledToFill) {
  struct Case {
    const char* label;
    int64_t total;
  };
  const Case cases[] = {
      {"largest 32-bit total", 2147483647},
      {"one past it", 2147483648},
      {"three files of 1.5 GB", 4500000000},
      {"terabyte", int64_t{1} << 40},
  };
  for (const auto& c : cases) {
    CountingBar bar;
    ProgressReporter reporter;
    reporter.progressBar = &bar;
    reporter.setTotal(c.total);
    EXPECT_GT(bar.range, 1 << 29) << c.label;
    EXPECT_LE(int64_t{bar.range}, int64_t{2147483647}) << c.label;

    // Receive the whole total in uneven blocks from two threads: the bar ends exactly full.
    std::atomic<int64_t> left{c.total};
    auto receive = [&] {
      for (;;) {
        const int64_t chunk = 7777777;
        const int64_t before = left.fetch_sub(chunk);
        if (before <= 0) break;
        reporter.onReceived(static_cast<int32_t>(before < chunk ? before : chunk));
      }
    };
    std::thread other(receive);
    receive();
    other.join();
    EXPECT_EQ(bar.position, int64_t{bar.range}) << c.label;
  }
}

// A kept partial is shown at once and taken back when the server starts over: the whole
// reply received then fills the bar exactly, also when the range is scaled to 32 bits.
TEST(ProgressReporter, TakenBackBytesLeaveRoomForTheWholeAgain) {
  struct Case {
    const char* label;
    int64_t total;
    int64_t kept;
  };
  const Case cases[] = {
      {"small file", 1000000, 600001},
      {"a single byte", 1000000, 1},
      {"scaled range", 4500000000, 3000000001},
      {"more taken back than was shown", 1000000, -1},
  };
  for (const auto& c : cases) {
    CountingBar bar;
    ProgressReporter reporter;
    reporter.progressBar = &bar;
    reporter.setTotal(c.total);
    const uint64_t shown = c.kept < 0 ? 1000 : static_cast<uint64_t>(c.kept);
    for (uint64_t left = shown; left > 0;) {
      const uint64_t step = std::min<uint64_t>(left, 1u << 30);
      reporter.onReceived(static_cast<int32_t>(step));
      left -= step;
    }
    reporter.takeBack(c.kept < 0 ? shown + 5000 : shown);
    EXPECT_EQ(bar.position, 0) << c.label;
    for (int64_t left = c.total; left > 0; left -= 7777777) {
      reporter.onReceived(static_cast<int32_t>(std::min<int64_t>(left, 7777777)));
    }
    EXPECT_EQ(bar.position, int64_t{bar.range}) << c.label;
  }
}

TEST(ProgressReporter, NothingIsTakenBackAfterStop) {
  CountingBar bar;
  ProgressReporter reporter;
  reporter.progressBar = &bar;
  reporter.onReceived(700);
  reporter.stopRequested = true;
  reporter.takeBack(700);
  EXPECT_EQ(bar.position, 700);
}

TEST(ProgressReporter, NonPositiveTotalKeepsTheDefaultRange) {
  for (int64_t total : {int64_t{0}, int64_t{-5}}) {
    CountingBar bar;
    ProgressReporter reporter;
    reporter.progressBar = &bar;
    reporter.setTotal(total);
    EXPECT_EQ(bar.range, 100) << total;
  }
}

class RecordingLabel final : public StatusLabel {
 public:
  Text shown;

 protected:
  void showText(TextView text) override { shown = Text(text); }
};

TEST(StatusText, GoesToTheLabelWhenOneIsShown) {
  UpdateRun run;
  run.setStatusText(u"ignored: no label");
  RecordingLabel label;
  run.statusLabel = &label;
  run.setStatusText(u"setup.dll");
  run.statusLabel = nullptr;
  run.setStatusText(u"ignored again");
  EXPECT_EQ(label.shown, u"setup.dll");
}

// Whatever sets a status (a download naming its file, a front end's own texts), every front
// end receives it with its controls escaped as the log writes them: a terminal never obeys
// an escape sequence from a server, and a dialog's label never breaks a line for one.
TEST(StatusText, EveryFrontEndReceivesItWithItsControlsEscaped) {
  struct Case {
    const char* label;
    TextView text;
    TextView shown;
  };
  const Case cases[] = {
      {"plain name", u"setup.dll", u"setup.dll"},
      {"line break", u"a.exe\r\nforged line", u"a.exe\\r\\nforged line"},
      {"terminal title", u"\x1B]0;owned\x07x.dll", u"\\x1B]0;owned\\x07x.dll"},
      {"C1 control and separators", u"a\u009Bb\u2028c\u2029", u"a\\x9Bb\\u2028c\\u2029"},
      {"tab and NUL", TextView(u"a\tb\0c", 5), u"a\\tb\\x00c"},
      {"backslash and Cyrillic stay", u"C:\\клиент\\a.exe", u"C:\\клиент\\a.exe"},
  };
  RecordingLabel label;
  UpdateRun run;
  run.statusLabel = &label;
  for (const Case& c : cases) {
    run.setStatusText(c.text);
    EXPECT_EQ(label.shown, c.shown) << c.label;
    label.shown.clear();
    StatusLabel& direct = label;
    direct.setText(c.text);
    EXPECT_EQ(label.shown, c.shown) << c.label << ", set by the front end";
  }
}

}  // namespace
}  // namespace loader
