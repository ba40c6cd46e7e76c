// The update run against update-server, with a front end of the test's own: what exhausted
// resources in a download thread make of the run. A download writes beside the running
// executable, so the run itself happens in a copy of this test program in a folder of its
// own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "app/update_run.h"
#include "base/manifest_encoder.h"
#include "env/local_file.h"
#include "network_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "test_support.h"
#include "ui/front_end.h"
#include "update/file_download.h"
#include "update/kept_download.h"

namespace loader::e2e {
namespace {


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

TEST(UpdateRun, ADownloadThreadOutOfMemoryFailsTheRunThoughItsFileArrived) {
  if (!runningInCopy()) {
    runInCopy("UpdateRun.ADownloadThreadOutOfMemoryFailsTheRunThoughItsFileArrived");
    return;
  }
  TemporaryFolder served;
  served.write("root/notes.txt", "fresh notes");
  UpdateServerProcess server(served.path() + "/root");
  const std::string beside = copyFolder();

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


// Every step of the bar, in order.
class RecordingBar final : public ProgressBar {
 public:
  void setMarquee(bool) override {}
  void setRange(int32_t high) override { range = high; }
  void advance(int32_t delta) override {
    std::lock_guard hold(lock_);
    steps_.push_back(delta);
  }
  std::vector<int32_t> steps() {
    std::lock_guard hold(lock_);
    return steps_;
  }
  std::atomic<int32_t> range{0};

 private:
  std::mutex lock_;
  std::vector<int32_t> steps_;
};

std::string httpHead(const std::string& status, const std::string& fields, size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: rawxml\r\n" + fields +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A download whose link broke halfway is continued by a later run: the bar starts at the
// kept bytes before the server has answered, and when the answer discards them (a 200 that
// starts over, a part of another version) they are taken back, so the bar counts exactly
// what arrived and never runs past its end.
TEST(DownloadProgress, StartsAtTheKeptBytesAndNeverCountsDiscardedOnes) {
  if (!runningInCopy()) {
    runInCopy("DownloadProgress.StartsAtTheKeptBytesAndNeverCountsDiscardedOnes");
    return;
  }
  const std::string beside = copyFolder();
  Bytes content(256 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const ManifestBody encoded = encodeManifest({.name = {}, .value = {}, .data = content,
                                               .attributes = {}, .children = {}});
  const std::string body(encoded.begin(), encoded.end());
  ManifestNode node;
  node.addAttribute("FileName", u"progress.bin");
  node.addAttribute("Size", asciiText(std::to_string(content.size())));
  node.addAttribute("Time", u"01.01.2030 00:00:00");
  node.addAttribute("Version", u"1");
  const Text target = pathBesideLoader(u"progress.bin");

  enum class Answer { rest, whole, otherVersion };
  struct Case {
    const char* label;
    Answer answer;
  };
  for (const Case& c : {Case{"the rest", Answer::rest}, Case{"the whole again", Answer::whole},
                        Case{"a part of another version", Answer::otherVersion}}) {
    std::filesystem::remove(utf8(target));
    LoaderState state(asciiText(beside + "/loader_copy.ini"));
    {
      FakeServer cut({.reply = httpHead("200 OK", "ETag: \"v1\"\r\n", body.size()) +
                               body.substr(0, body.size() / 2)});
      pointAt(state, "http", "127.0.0.1", cut.port());
      UpdateRun run;
      downloadFileThread(node, state.route(), {}, nullptr, run);
    }
    const auto record = usablePartialRecord(target, node, platform::secondsSinceEpoch());
    ASSERT_TRUE(record.has_value()) << c.label << ": the cut run kept no partial";
    const int32_t kept = static_cast<int32_t>(record->body.contentTaken);
    const size_t start = record->body.bodyTaken();
    ASSERT_GT(kept, 0) << c.label;

    const bool rest = c.answer == Answer::rest;
    const std::string part =
        httpHead("206 Partial Content",
                 std::string(rest ? "ETag: \"v1\"\r\n" : "ETag: \"v2\"\r\n") +
                     "Content-Range: bytes " + std::to_string(start) + "-" +
                     std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n",
                 body.size() - start) +
        body.substr(start);
    const std::string reply = c.answer == Answer::whole
                                  ? httpHead("200 OK", "ETag: \"v2\"\r\n", body.size()) + body
                                  : part;
    FakeServer server({.reply = reply});
    pointAt(state, "http", "127.0.0.1", server.port());
    UpdateRun run;
    // As a run starts: the listing of the folder shows the partial the cut run kept.
    run.leftovers = platform::findLeftovers(loaderDirectory());
    RecordingBar bar;
    run.progressReporter.progressBar = &bar;
    run.progressReporter.setTotal(static_cast<int64_t>(content.size()));
    downloadFileThread(node, state.route(), {}, nullptr, run);

    EXPECT_EQ(readFile(utf8(target)),
              c.answer == Answer::otherVersion ? std::string() : std::string(content))
        << c.label;
    const std::vector<int32_t> steps = bar.steps();
    ASSERT_FALSE(steps.empty()) << c.label;
    EXPECT_EQ(steps.front(), kept) << c.label << ": the bar did not start at the kept bytes";
    const int64_t shown = std::accumulate(steps.begin(), steps.end(), int64_t{0});
    const int64_t arrived = static_cast<int64_t>(reply.size());
    if (c.answer == Answer::otherVersion) {
      // The loader stops reading a part it refuses: what it read is less than it had kept.
      EXPECT_LT(shown, kept) << c.label << ": the refused partial is still on the bar";
    } else {
      EXPECT_EQ(shown, rest ? kept + arrived : arrived)
          << c.label << ": kept " << kept << ", arrived " << arrived;
    }
    // What the bar shows beyond its range is at most the reply's head and framing.
    const size_t head =
        reply.size() - (c.answer == Answer::whole ? body.size() : body.size() - start);
    EXPECT_LE(shown, bar.range.load() + static_cast<int64_t>(head + body.size() - content.size()))
        << c.label;
  }
}

}  // namespace
}  // namespace loader::e2e
