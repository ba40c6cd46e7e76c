// The file list of a loader built with release keys, against a scripted server: the signed
// release list is asked for after each file list, a mismatch is asked for once more at once,
// and only what still fails reaches the settings dialog, with its reason.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../support/release_signing.h"
#include "app/update_run.h"
#include "base/manifest_encoder.h"
#include "network_fixture.h"
#include "test_support.h"
#include "ui/front_end.h"

namespace loader::e2e {
namespace {

using loader::testing::ReleaseSigner;
using loader::testing::releaseFileLine;
using loader::testing::releaseHeader;

// A progress view whose settings dialog records what it was shown and cancels.
class DialogView final : public UpdateRunView {
 public:
  bool isVisible() override { return true; }
  bool exists() override { return true; }
  void hide() override {}
  void close() override {}
  int runSettingsDialog(SettingsDialogValues& values) override {
    shown.push_back(values.infoText);
    return settingsCancel;
  }
  void showWarning(TextView) override {}
  std::vector<Text> shown;
};

std::string rawxmlReply(const ManifestBody& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body.begin(), body.end());
}

ManifestBody fileListBody(BytesView version) {
  const FileListEntry entries[] = {
      {.fileName = "notes.txt", .options = "0", .version = Bytes(version),
       .time = "01.01.2030 00:00:00", .size = "5"}};
  return encodeFileList(entries);
}

// Answers the file list with the next of `lists` (the last one again when they run out) and
// the release list with the next of `releases`; records each request line.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string> lists, std::vector<std::string> releases)
      : lists_(std::move(lists)), releases_(std::move(releases)),
        loop_([this](UniqueFd client) { serve(std::move(client)); }) {}

  uint16_t port() const { return loop_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  void serve(UniqueFd client) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{client.get(), POLLIN, 0};
      if (poll(&waiting, 1, 10000) <= 0) return;
      char block[4096];
      const ssize_t got = recv(client.get(), block, sizeof block, 0);
      if (got <= 0) return;
      head.append(block, static_cast<size_t>(got));
    }
    std::string reply;
    {
      std::lock_guard hold(lock_);
      const std::string line = head.substr(0, head.find("\r\n"));
      requests_.push_back(line);
      const bool release = line.find("ReleaseList") != std::string::npos;
      std::vector<std::string>& answers = release ? releases_ : lists_;
      size_t& next = release ? nextRelease_ : nextList_;
      reply = answers[std::min(next++, answers.size() - 1)];
    }
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t result =
          send(client.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (result <= 0) return;
      sent += static_cast<size_t>(result);
    }
  }

  std::mutex lock_;
  std::vector<std::string> lists_;
  std::vector<std::string> releases_;
  size_t nextList_ = 0;
  size_t nextRelease_ = 0;
  std::vector<std::string> requests_;
  AcceptLoop loop_;
};

class ReleaseFetch : public ::testing::Test {
 protected:
  std::string releaseReply(uint64_t release, BytesView version) const {
    const Bytes list = signer.sign(
        releaseHeader(release, "2026-12-01T00:00:00Z", "2099-01-01T00:00:00Z") +
        releaseFileLine("notes.txt", "0", version, "01.01.2030 00:00:00", "5", 5,
                        sha256Of(BytesView("fresh"))));
    return rawxmlReply(encodeFileContent(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(list.data()), list.size())));
  }

  // Runs fetchFileList with the signer's key; the requests' kinds in order ("list",
  // "release").
  bool fetch(ScriptedServer& server, std::vector<std::string>& kinds) {
    pointAt(state, "http", "127.0.0.1", server.port());
    state.releaseKeys = {signer.publicKey()};
    const std::atomic<bool> stop{false};
    const bool arrived = fetchFileList(view, state, stop);
    for (const std::string& line : server.requests()) {
      kinds.push_back(line.find("ReleaseList") != std::string::npos ? "release" : "list");
    }
    return arrived;
  }

  ReleaseSigner signer;
  TemporaryFolder folder;
  LoaderState state{asciiText(folder.path() + "/setup.ini")};
  DialogView view;
};

TEST_F(ReleaseFetch, AServerSwitchingReleasesBetweenTheRequestsCostsNoDialog) {
  // The list of release 2, then release 1's signed list (the switch), then both of release 2.
  ScriptedServer server({rawxmlReply(fileListBody("2"))},
                        {releaseReply(1, "1"), releaseReply(2, "2")});
  std::vector<std::string> kinds;
  EXPECT_TRUE(fetch(server, kinds));
  EXPECT_TRUE(view.shown.empty()) << toUtf8(view.shown.front());
  EXPECT_EQ(kinds, (std::vector<std::string>{"list", "release", "list", "release"}));
  ASSERT_TRUE(state.release);
  EXPECT_EQ(state.release->list.release, 2u);
  ASSERT_EQ(state.release->nodeFiles.size(), 1u);
  EXPECT_EQ(state.release->nodeFiles[0].length, 5u);
}

TEST_F(ReleaseFetch, AMismatchThatStaysIsAskedForOnceMoreThenShown) {
  ScriptedServer server({rawxmlReply(fileListBody("2"))}, {releaseReply(1, "1")});
  std::vector<std::string> kinds;
  EXPECT_FALSE(fetch(server, kinds));
  EXPECT_EQ(kinds, (std::vector<std::string>{"list", "release", "list", "release"}));
  EXPECT_EQ(view.shown, std::vector<Text>{u"Список файлов сервера обновлений не совпадает с "
                                          u"подписанным списком выпуска (файл notes.txt)."});
  EXPECT_FALSE(state.release);
  EXPECT_FALSE(state.fileList.hasContent()) << "a refused list stayed to be evaluated";
}

TEST_F(ReleaseFetch, ARefusedSignatureIsNotAskedForAgain) {
  const ReleaseSigner other;
  const Bytes forged = other.sign(
      releaseHeader(2, "2026-12-01T00:00:00Z", "2099-01-01T00:00:00Z") +
      releaseFileLine("notes.txt", "0", "2", "01.01.2030 00:00:00", "5", 5, Sha256Digest{}));
  ScriptedServer server(
      {rawxmlReply(fileListBody("2"))},
      {rawxmlReply(encodeFileContent(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(forged.data()), forged.size())))});
  std::vector<std::string> kinds;
  EXPECT_FALSE(fetch(server, kinds));
  EXPECT_EQ(kinds, (std::vector<std::string>{"list", "release"}));
  ASSERT_EQ(view.shown.size(), 1u);
  EXPECT_EQ(view.shown[0],
            u"Подпись списка выпуска неверна: список подписан не издателем этой программы "
            u"установки или изменён после подписи.");
}

TEST_F(ReleaseFetch, AServerWithoutSignedReleasesIsRefusedWithItsOwnWords) {
  ScriptedServer server({rawxmlReply(fileListBody("2"))},
                        {rawxmlReply(encodeError("No signed release on this server"))});
  std::vector<std::string> kinds;
  EXPECT_FALSE(fetch(server, kinds));
  EXPECT_EQ(kinds, (std::vector<std::string>{"list", "release"}));
  ASSERT_EQ(view.shown.size(), 1u);
  EXPECT_EQ(view.shown[0],
            u"Не удалось получить подписанный список выпуска: No signed release on this server");
}

TEST_F(ReleaseFetch, WithoutKeysNoReleaseListIsAskedFor) {
  ScriptedServer server({rawxmlReply(fileListBody("2"))}, {releaseReply(1, "1")});
  pointAt(state, "http", "127.0.0.1", server.port());
  const std::atomic<bool> stop{false};
  EXPECT_TRUE(fetchFileList(view, state, stop));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(state.release);
}

}  // namespace
}  // namespace loader::e2e
