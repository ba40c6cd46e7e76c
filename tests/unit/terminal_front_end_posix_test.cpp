#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ui/run_record.h"
#include "ui/terminal/terminal_front_end.h"

namespace loader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TerminalProgress : public ::testing::Test {
 protected:
  UpdateRun run;
  TerminalFrontEnd frontEnd;
};

TEST_F(TerminalProgress, EndsWithThePendingCountWhenTheWorkerCloses) {
  bool workerEnded = false;
  const auto started = Clock::now();
  const int32_t quit = frontEnd.runProgress(
      [this](UpdateRunView& view) {
        EXPECT_TRUE(view.exists());
        EXPECT_FALSE(view.isVisible()) << "shown before a second has passed";
        run.pendingDownloads = 3;
        view.close();
        // Pending files that finish after the close no longer change the result.
        std::this_thread::sleep_for(50ms);
        run.pendingDownloads = 0;
      },
      run, workerEnded);
  EXPECT_EQ(quit, 3);
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(TerminalProgress, AWorkerThatForgetsToCloseStillEndsTheRun) {
  bool workerEnded = false;
  EXPECT_EQ(
      frontEnd.runProgress([](UpdateRunView&) { throw std::bad_alloc(); }, run, workerEnded), 0);
  EXPECT_TRUE(workerEnded);
}

TEST_F(TerminalProgress, ShowsItselfAfterASecondAndCancelsOnCtrlC) {
  ::testing::internal::CaptureStderr();
  bool workerEnded = false;
  bool sawVisible = false;
  frontEnd.runProgress(
      [this, &sawVisible](UpdateRunView& view) {
        const auto deadline = Clock::now() + 5s;
        while (!view.isVisible() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        sawVisible = view.isVisible();
        // A status carrying a terminal's title sequence is shown, never obeyed.
        run.setStatusText(u"\x1b]0;owned\x07" u"basewin.pkg");
        std::this_thread::sleep_for(300ms);
        kill(getpid(), SIGINT);  // the user presses Ctrl+C
        while (!run.progressReporter.stopRequested && Clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        view.close();
      },
      run, workerEnded);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sawVisible);
  EXPECT_TRUE(workerEnded);
  EXPECT_TRUE(run.progressReporter.stopRequested);
  EXPECT_NE(shown.find("Подождите, пытаюсь подключиться к серверу обновлений..."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\\x1B]0;owned\\x07basewin.pkg"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Отмена операции..."), std::string::npos) << shown;
  // Captured into a file, not a terminal: plain lines without escape codes.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
}

TEST_F(TerminalProgress, GivesUpOnAWorkerThatIgnoresTheCancelAfterFiveSeconds) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool workerEnded = true;
  const auto started = Clock::now();
  frontEnd.runProgress(
      [&](UpdateRunView&) {
        kill(getpid(), SIGINT);
        while (!release) std::this_thread::sleep_for(10ms);
        finished = true;
      },
      run, workerEnded);
  const auto waited = Clock::now() - started;
  EXPECT_FALSE(workerEnded);
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7s);
  release = true;
  const auto deadline = Clock::now() + 5s;
  while (!finished && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace loader
