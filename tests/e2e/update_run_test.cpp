// The update run against update-server, with a front end of the test's own: what exhausted
// resources in a download thread make of the run. A download writes beside the running
// executable, so the run itself happens in a copy of this test program in a folder of its
// own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "app/update_run.h"
#include "network_fixture.h"
#include "test_support.h"
#include "ui/front_end.h"

namespace loader::e2e {
namespace {

constexpr char copyMarker[] = "LOADER_TEST_RUN_IN_COPY";

// A progress view that is always shown and never offers the settings dialog.
class QuietView final : public UpdateRunView {
 public:
  bool isVisible() override { return true; }
  bool exists() override { return true; }
  void hide() override {}
  void close() override {}
  int runSettingsDialog(SettingsDialogValues&) override { return settingsCancel; }
  void showWarning(TextView) override {}
};

// Runs out of memory the second time a download names its file: after the file was put in
// place and counted, when the thread shows the name once more.
class ExhaustedStatusLabel final : public StatusLabel {
 protected:
  void showText(TextView) override {
    if (++calls_ == 2) throw std::bad_alloc();
  }

 private:
  std::atomic<int> calls_{0};
};

// Copies this program into a folder of its own and runs the named test there.
void runInCopy(const char* test) {
  TemporaryFolder folder;
  const std::string copy = folder.path() + "/loader_copy";
  std::filesystem::copy_file("/proc/self/exe", copy);
  ChildProcess child({copy, std::string("--gtest_filter=") + test}, {}, {{copyMarker, "1"}});
  std::string output;
  while (const auto line = child.readLine(std::chrono::seconds(60))) output += *line + "\n";
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(UpdateRun, ADownloadThreadOutOfMemoryFailsTheRunThoughItsFileArrived) {
  if (std::getenv(copyMarker) == nullptr) {
    runInCopy("UpdateRun.ADownloadThreadOutOfMemoryFailsTheRunThoughItsFileArrived");
    return;
  }
  TemporaryFolder served;
  served.write("root/notes.txt", "fresh notes");
  UpdateServerProcess server(served.path() + "/root");
  const std::string beside =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

  LoaderState state(asciiText(beside + "/loader_copy.ini"));
  pointAt(state, "http", "127.0.0.1", server.port());
  QuietView view;
  UpdateRun run;
  ExhaustedStatusLabel label;
  run.statusLabel.store(&label);
  updateWorker(view, state, run);

  EXPECT_EQ(readFile(beside + "/notes.txt"), "fresh notes");
  EXPECT_EQ(run.pendingDownloads.load(), 0);
  EXPECT_TRUE(run.failed.load()) << "the thread's exception went unrecorded";
}

}  // namespace
}  // namespace loader::e2e
