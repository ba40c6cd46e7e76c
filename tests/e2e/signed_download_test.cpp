// The download thread of a loader with a verified release list, against a scripted server:
// a file is installed only when its bytes are the signed ones, whatever route they took (a
// whole reply, a kept partial continued), and no reply is read beyond the signed length.
// Downloads write beside the running executable, so each test runs in a copy of this program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "base/manifest_encoder.h"
#include "base/sha256.h"
#include "env/local_file.h"
#include "network_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "test_support.h"
#include "update/file_download.h"
#include "update/kept_download.h"
#include "update/signed_file.h"

namespace loader::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One answer of the scripted server: `first` goes at once, `rest` only when the loader still
// holds the connection open a while later, so that a loader which stops reading is seen to.
struct Answer {
  std::string first;
  std::string rest{};
};

// Answers each request with what `answerTo` makes of it.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<Answer(const std::string& request)> answerTo)
      : answerTo_(std::move(answerTo)),
        connections_([this](UniqueFd client) { serve(std::move(client)); }) {}

  uint16_t port() const { return connections_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }
  // Whether the rest of each answer had to be sent: the loader went on reading.
  std::vector<bool> restSent() {
    std::lock_guard hold(lock_);
    return restSent_;
  }

 private:
  void serve(UniqueFd client) {
    std::string request;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd waiting{client.get(), POLLIN, 0};
      if (poll(&waiting, 1, 1000) <= 0) continue;
      char block[4096];
      const ssize_t got = recv(client.get(), block, sizeof block, 0);
      if (got <= 0) break;
      request.append(block, static_cast<size_t>(got));
    }
    {
      std::lock_guard hold(lock_);
      requests_.push_back(request);
    }
    const Answer answer = answerTo_(request);
    const bool sentFirst = sendAll(client.get(), answer.first);
    bool sentRest = false;
    if (sentFirst && !answer.rest.empty() && !closedWithin(client.get(), std::chrono::seconds(5))) {
      sentRest = sendAll(client.get(), answer.rest);
    }
    {
      std::lock_guard hold(lock_);
      restSent_.push_back(sentRest);
    }
    shutdown(client.get(), SHUT_WR);
  }

  static bool sendAll(int socket, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t result = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (result <= 0) return false;
      sent += static_cast<size_t>(result);
    }
    return true;
  }

  // The peer closed the connection (or reset it) within `limit`.
  bool closedWithin(int socket, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd waits[2] = {{socket, POLLIN, 0}, {connections_.stopping(), POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(waits, 2, static_cast<int>(std::max<int64_t>(left.count(), 1))) < 0) return false;
      if (waits[1].revents != 0) return true;
      if (waits[0].revents == 0) continue;
      char block[4096];
      if (recv(socket, block, sizeof block, 0) <= 0) return true;
    }
    return false;
  }

  const std::function<Answer(const std::string&)> answerTo_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<bool> restSent_;
  AcceptLoop connections_;
};

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

std::string changedAt(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

// The download reply the update-server sends for `content`: a nameless root data node.
std::string replyBody(const std::string& content) {
  const ManifestBody encoded =
      encodeManifest({.name = {}, .value = {}, .data = Bytes(content), .attributes = {}, .children = {}});
  return std::string(encoded.begin(), encoded.end());
}

std::string head(const std::string& status, const std::string& fields, size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: rawxml\r\n" + fields +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string whole(const std::string& content) {
  const std::string body = replyBody(content);
  return head("200 OK", "ETag: \"v1\"\r\n", body.size()) + body;
}

// The rest of `content`'s reply from body offset `start`, as the answer to a range request.
std::string rest(const std::string& content, size_t start) {
  const std::string body = replyBody(content);
  return head("206 Partial Content",
              "ETag: \"v1\"\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n",
              body.size() - start) +
         body.substr(start);
}

bool isRange(const std::string& request) {
  return request.find("\r\nRange: bytes=") != std::string::npos;
}

ManifestNode listEntry(const std::string& name, size_t size) {
  ManifestNode node;
  node.addAttribute("FileName", asciiText(name));
  node.addAttribute("Size", asciiText(std::to_string(size)));
  node.addAttribute("Time", u"01.01.2030 00:00:00");
  node.addAttribute("Version", u"1");
  return node;
}

SignedFile signedAs(const std::string& content) {
  return SignedFile{content.size(), sha256Of(BytesView(content)), {}};
}

std::string lengthText(size_t length, size_t signedLength) {
  return "Файл не совпадает с подписанным издателем: его длина " + std::to_string(length) +
         " байт, а подписано " + std::to_string(signedLength) + ".";
}
const std::string changedText = "Файл не совпадает с подписанным издателем: его содержимое изменено.";
const std::string oldContent = "the installed file, as it was";

// What the log got since `from` bytes.
std::string logSince(size_t from) {
  const std::string log = readFile(copyFolder() + "/loader_copy.log");
  return log.size() > from ? log.substr(from) : std::string();
}

// The names in the loader's folder other than the program, its log, the key of the records
// (which the run, not a download, removes) and `target`: what a download left behind.
std::vector<std::string> leftBehind(const std::string& target) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(copyFolder())) {
    const std::string name = entry.path().filename().string();
    if (name != "loader_copy" && name != "loader_copy.log" && name != ".tarvik-records-key" &&
        name != target) {
      names.push_back(name);
    }
  }
  return names;
}

// The sum of every step of the bar.
class SummingBar final : public ProgressBar {
 public:
  void setMarquee(bool) override {}
  void setRange(int32_t) override {}
  void advance(int32_t delta) override { shown += delta; }
  std::atomic<int64_t> shown{0};
};

// One download of `node` as a run with the verified list does it; the run's pending count.
// `cancelled`: the user pressed Cancel before it began.
int32_t download(const ManifestNode& node, const SignedFile* signedFile, uint16_t port,
                 ProgressBar* bar = nullptr, bool cancelled = false) {
  LoaderState state(asciiText(copyFolder() + "/loader_copy.ini"));
  pointAt(state, "http", "127.0.0.1", port);
  UpdateRun run;
  run.progressReporter.progressBar = bar;
  run.progressReporter.stopRequested = cancelled;
  run.progressReporter.setTotal(int64_t{1} << 30);
  run.leftovers = platform::findLeftovers(loaderDirectory());
  run.pendingDownloads.store(1);
  downloadFileThread(node, state.route(), {}, signedFile, run);
  return run.pendingDownloads.load();
}

// A whole reply is installed only when it holds the signed bytes; an image must pass both
// checks; a reply that announces more than the signed length is given up with its first
// bytes, before its content is read.
TEST(SignedDownload, InstallsOnlyTheSignedBytesOfAWholeReply) {
  if (!runningInCopy()) {
    runInCopy("SignedDownload.InstallsOnlyTheSignedBytesOfAWholeReply");
    return;
  }
  const std::string data = randomBytes(300 * 1024, 1);
  const std::string image = "MZ" + randomBytes(200 * 1024, 2);
  const std::string overlong = data + randomBytes(8 << 20, 3);
  const std::string overlongBody = replyBody(overlong);
  // The head and the node's fields with a little content, then the rest once still read.
  const size_t firstPart = 28 + 4096;
  const Answer overlongAnswer{
      head("200 OK", "ETag: \"v1\"\r\n", overlongBody.size()) + overlongBody.substr(0, firstPart),
      overlongBody.substr(firstPart)};

  struct Case {
    const char* label;
    const char* name;
    const std::string& signedContent;
    Answer answer;
    // Empty: installed; otherwise the reason logged.
    std::string refusal;
  };
  const Case cases[] = {
      {"the signed bytes of a data file", "notes.dat", data, {whole(data)}, ""},
      {"a data file with one byte changed", "notes.dat", data,
       {whole(changedAt(data, 150000))}, changedText},
      {"an executable with one byte changed", "tool.dll", image,
       {whole(changedAt(image, 100))}, changedText},
      {"a reply shorter than signed", "notes.dat", data,
       {whole(data.substr(0, data.size() - 1))}, lengthText(data.size() - 1, data.size())},
      {"a reply announcing more than signed", "notes.dat", data, overlongAnswer,
       lengthText(overlong.size(), data.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = copyFolder() + "/" + c.name;
    ASSERT_TRUE(testing::writeFile(target, oldContent));
    const size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
    const SignedFile signedFile = signedAs(c.signedContent);
    ScriptedServer server([&](const std::string&) { return c.answer; });
    const int32_t pending =
        download(listEntry(c.name, c.signedContent.size()), &signedFile, server.port());

    const bool installed = c.refusal.empty();
    EXPECT_EQ(readFile(target), installed ? c.signedContent : oldContent);
    EXPECT_EQ(pending, installed ? 0 : 1);
    const std::string log = logSince(logged);
    if (installed) {
      EXPECT_EQ(log.rfind("File: " + std::string(c.name), 0), 0u) << log;
    } else {
      EXPECT_EQ(log, "Error getting file " + std::string(c.name) + ": " + c.refusal + "\r\n");
    }
    EXPECT_EQ(leftBehind(c.name), std::vector<std::string>{});
    const std::vector<bool> restSent = server.restSent();
    EXPECT_EQ(restSent, std::vector<bool>{false}) << "the loader read on past the signed length";
    std::filesystem::remove(target);
  }

  // The signed bytes of an image that is not validly signed: both checks must pass, so the
  // signature's refusal stands.
  const std::string target = copyFolder() + "/tool.dll";
  ASSERT_TRUE(testing::writeFile(target, oldContent));
  const size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
  const SignedFile signedImage = signedAs(image);
  ScriptedServer server([&](const std::string&) { return Answer{whole(image)}; });
  EXPECT_EQ(download(listEntry("tool.dll", image.size()), &signedImage, server.port()), 1);
  EXPECT_EQ(readFile(target), oldContent);
  const std::string log = logSince(logged);
  EXPECT_EQ(log.rfind("Error getting file tool.dll: ", 0), 0u) << log;
  EXPECT_EQ(log.find("подписанным издателем"), std::string::npos) << log;
}

// A partial an earlier run kept is continued only into the signed bytes: one whose bytes
// were changed on disk is discarded and the whole file fetched once more in the same run
// (only once), and one whose record speaks of another length is not continued at all.
TEST(SignedDownload, AKeptPartialEndsInTheSignedBytesOrIsFetchedWholeOnce) {
  if (!runningInCopy()) {
    runInCopy("SignedDownload.AKeptPartialEndsInTheSignedBytesOrIsFetchedWholeOnce");
    return;
  }
  const std::string data = randomBytes(256 * 1024, 4);
  const std::string longer = data + randomBytes(1000, 5);
  const std::string discarded =
      "Discarded file notes.dat kept from an earlier run: its bytes are not the signed ones\r\n";
  enum class Kept { asReceived, changedOnDisk, ofAnotherLength };
  struct Case {
    const char* label;
    Kept kept;
    // The answer to a whole request after the range.
    std::string wholeContent;
    bool installed;
    // Requests made: the range, and the whole one.
    std::vector<bool> ranges;
    std::string logStart;
    // The content whose reply the answer to the range is a part of, when not the signed one.
    std::string rangeOf{};
  };
  const std::string fileLine = "File: notes.dat";
  const Case cases[] = {
      {"the signed bytes kept", Kept::asReceived, data, true, {true}, fileLine},
      {"a kept byte changed on disk", Kept::changedOnDisk, data, true, {true, false},
       discarded + fileLine},
      {"a kept byte changed, and the whole reply changed too", Kept::changedOnDisk,
       changedAt(data, 7), false, {true, false},
       discarded + "Error getting file notes.dat: " + changedText + "\r\n"},
      {"a record of another length than signed", Kept::ofAnotherLength, data, true, {false},
       fileLine},
      // Refused from its head: the part is not even read, and the partial goes with it.
      {"the range answered with a part of a longer reply", Kept::asReceived, data, false, {true},
       "Error getting file notes.dat: " + lengthText(longer.size(), data.size()) + "\r\n",
       longer},
  };
  const ManifestNode node = listEntry("notes.dat", data.size());
  const SignedFile signedFile = signedAs(data);
  const Text target = pathBesideLoader(u"notes.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(testing::writeFile(toUtf8(target), oldContent));
    // A run cut off halfway keeps what arrived.
    const std::string cutContent = c.kept == Kept::ofAnotherLength ? longer : data;
    const std::string cutReply = whole(cutContent);
    {
      ScriptedServer cut(
          [&](const std::string&) { return Answer{cutReply.substr(0, cutReply.size() / 2)}; });
      download(node, c.kept == Kept::ofAnotherLength ? nullptr : &signedFile, cut.port());
    }
    const auto record = usablePartialRecord(target, node, platform::secondsSinceEpoch());
    ASSERT_TRUE(record.has_value()) << "the cut run kept no partial";
    const size_t start = record->body.bodyTaken();
    if (c.kept == Kept::changedOnDisk) {
      const std::string partial = toUtf8(platform::partialContentPath(target));
      const std::string bytes = readFile(partial);
      ASSERT_GT(bytes.size(), 5000u);
      ASSERT_TRUE(testing::writeFile(partial, changedAt(bytes, 5000)));
    }

    const size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
    const std::string restReply = rest(c.rangeOf.empty() ? data : c.rangeOf, start);
    const std::string wholeReply = whole(c.wholeContent);
    ScriptedServer server([&](const std::string& request) {
      return Answer{isRange(request) ? restReply : wholeReply};
    });
    SummingBar bar;
    const int32_t pending = download(node, &signedFile, server.port(), &bar);

    EXPECT_EQ(readFile(toUtf8(target)), c.installed ? data : oldContent);
    EXPECT_EQ(pending, c.installed ? 0 : 1);
    const std::string log = logSince(logged);
    EXPECT_EQ(log.substr(0, c.logStart.size()), c.logStart) << log;
    EXPECT_EQ(log.find("Resumed file") != std::string::npos,
              c.kept == Kept::asReceived && c.installed) << log;
    std::vector<bool> ranges;
    for (const std::string& request : server.requests()) ranges.push_back(isRange(request));
    EXPECT_EQ(ranges, c.ranges);
    // Bytes that were discarded leave the bar: it shows what the installed file took.
    const auto kept = static_cast<int64_t>(record->body.contentTaken);
    if (c.ranges != std::vector<bool>{true}) {
      EXPECT_EQ(bar.shown.load(), static_cast<int64_t>(wholeReply.size()));
    } else if (c.installed) {
      EXPECT_EQ(bar.shown.load(), kept + static_cast<int64_t>(restReply.size()));
    } else {
      EXPECT_LT(bar.shown.load(), kept) << "the refused partial is still on the bar";
    }
    EXPECT_EQ(leftBehind("notes.dat"), std::vector<std::string>{});
    std::filesystem::remove(toUtf8(target));
  }
}

// A patch as the publisher makes it: one zstd frame with `base` as the reference prefix,
// long-distance matching over a window that covers the base and the file together, the
// content size and a checksum in the frame.
std::string makePatch(const std::string& base, const std::string& content) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  int windowLog = 10;
  while ((size_t{1} << windowLog) < base.size() + content.size()) ++windowLog;
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (!base.empty()) ZSTD_CCtx_refPrefix(context, base.data(), base.size());
  std::string patch(ZSTD_compressBound(content.size()), '\0');
  const size_t made =
      ZSTD_compress2(context, patch.data(), patch.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(made));
  patch.resize(ZSTD_isError(made) ? 0 : made);
  return patch;
}

SignedPatch patchAs(const std::string& base, const std::string& patch) {
  return SignedPatch{base.size(), sha256Of(BytesView(base)), patch.size(),
                     sha256Of(BytesView(patch))};
}

bool isPatchRequest(const std::string& request) {
  return request.find("downloadPatch?") != std::string::npos;
}

// Through the download thread with a verified list that offers patches: the patch that
// applies to the local file is all that moves, and every patch that fails in any way falls
// back to the whole file in the same run, logged once, with no second try of the patch; where
// the whole file fails too, the old file stays with the whole file's reason.
TEST(SignedDownload, APatchMovesOnlyWhatChangedAndAnyBrokenOneFallsBackToTheWholeFileOnce) {
  if (!runningInCopy()) {
    runInCopy("SignedDownload.APatchMovesOnlyWhatChangedAndAnyBrokenOneFallsBackToTheWholeFileOnce");
    return;
  }
  // Half noise, half text that compresses, so the patch from nothing saves some too.
  std::string base = randomBytes(300 * 1024, 11);
  for (int line = 0; base.size() < 600 * 1024; ++line) {
    base += "line " + std::to_string(line * 7919 % 100003) + " of the data file\n";
  }
  const std::string added = randomBytes(3000, 12);
  const std::string inserted = randomBytes(500, 13);
  std::string content = changedAt(changedAt(base, 1000), 400000) + added;
  content.insert(200000, inserted);
  const std::string patch = makePatch(base, content);
  ASSERT_LT(patch.size(), content.size() / 20) << "the test's patch saves nothing";
  const std::string otherBase = changedAt(base, 300000);
  const std::string fromNothing = makePatch("", content);
  const std::string toOther = makePatch(base, changedAt(content, 5000));
  const std::string huge = makePatch(base, content + randomBytes(4 << 20, 14));
  const std::string ofOtherBase = makePatch(otherBase, content);
  // Made from a base of the same length that holds the new bytes too: the patch refers to
  // them where the local base has others.
  std::string holdingNew = base;
  holdingNew.replace(500000, added.size() + inserted.size(), added + inserted);
  const std::string ofContent = makePatch(holdingNew, content);
  ASSERT_LT(ofContent.size(), patch.size());
  const std::string patchReply = whole(patch);
  const std::string unnamed = head("200 OK", "", replyBody(patch).size()) + replyBody(patch);
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found";

  const std::string notUsed = "Patch of file notes.dat not used: ";
  const std::string applied = "Patched file notes.dat: ";
  const std::string installedLine = "File: notes.dat";
  struct Case {
    const char* label;
    // The local file before the run: none when empty.
    std::string local;
    std::vector<SignedPatch> offered;
    // The answer to a patch request.
    std::string patchAnswer;
    // What the whole file's reply holds.
    std::string wholeContent;
    // The requests expected, true for a patch request.
    std::vector<bool> patchRequests;
    bool installed;
    std::string logStart;
  };
  const std::vector<Case> cases = {
      {"the patch of the local file", base, {patchAs(otherBase, ofOtherBase), patchAs(base, patch)},
       patchReply, content, {true}, true, applied},
      {"no local file: the patch from nothing", "", {patchAs(base, patch), patchAs("", fromNothing)},
       whole(fromNothing), content, {true}, true, applied},
      {"a patch that decodes to other bytes", base, {patchAs(base, toOther)}, whole(toOther),
       content, {true, false}, true, notUsed + changedText + "\r\n" + installedLine},
      // From a server that names no reply, so nothing of it can be continued.
      {"a patch cut short", base, {patchAs(base, patch)},
       unnamed.substr(0, unnamed.size() - patch.size() / 2), content, {true, false}, true,
       notUsed},
      {"a patch that claims a huge output", base, {patchAs(base, huge)}, whole(huge), content,
       {true, false}, true, notUsed},
      {"a patch made from another base than listed", base,
       {SignedPatch{base.size(), sha256Of(BytesView(base)), ofContent.size(),
                    sha256Of(BytesView(ofContent))}},
       whole(ofContent), content, {true, false}, true, notUsed},
      // The right bytes would come out, but the patch is not the one signed.
      {"a patch other than the signed one", base,
       {SignedPatch{base.size(), sha256Of(BytesView(base)), patch.size(),
                    sha256Of(BytesView(changedAt(patch, 100)))}},
       patchReply, content, {true, false}, true,
       notUsed + "its bytes are not the signed ones\r\n" + installedLine},
      {"a patch longer than signed", base,
       {SignedPatch{base.size(), sha256Of(BytesView(base)), patch.size() - 1,
                    sha256Of(BytesView(patch))}},
       patchReply, content, {true, false}, true, notUsed},
      {"only a patch for another base", base, {patchAs(otherBase, ofOtherBase)}, patchReply,
       content, {false}, true,
       notUsed + "the local file is not one a patch was made from\r\n" + installedLine},
      {"the local base changed by the user", otherBase, {patchAs(base, patch)}, patchReply,
       content, {false}, true, notUsed},
      {"a server answering 404 for patches", base, {patchAs(base, patch)}, notFound, content,
       {true, false}, true, notUsed},
      {"a 404 for the patch and a changed whole file", base, {patchAs(base, patch)}, notFound,
       changedAt(content, 7), {true, false}, false, notUsed},
  };
  const ManifestNode node = listEntry("notes.dat", content.size());
  const std::string target = copyFolder() + "/notes.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(target);
    if (!c.local.empty()) {
      ASSERT_TRUE(testing::writeFile(target, c.local));
    }
    SignedFile signedFile = signedAs(content);
    signedFile.patches = c.offered;
    const std::string wholeReply = whole(c.wholeContent);
    ScriptedServer server([&](const std::string& request) {
      return Answer{isPatchRequest(request) ? c.patchAnswer : wholeReply};
    });
    const size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
    SummingBar bar;
    const int32_t pending = download(node, &signedFile, server.port(), &bar);

    EXPECT_EQ(readFile(target), c.installed ? content : c.local);
    EXPECT_EQ(pending, c.installed ? 0 : 1);
    const std::string log = logSince(logged);
    EXPECT_EQ(log.substr(0, c.logStart.size()), c.logStart) << log;
    // One line for the patch (applied or why not), one for the file's outcome: no loop.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    std::vector<bool> patchRequests;
    for (const std::string& request : server.requests()) {
      patchRequests.push_back(isPatchRequest(request));
      if (isPatchRequest(request)) {
        // The patch is asked for by the signed SHA-256 of the one chosen.
        bool named = false;
        for (const SignedPatch& offered : c.offered) {
          named = named || request.find("&Patch=" + hexText(offered.sha256) + " ") !=
                               std::string::npos;
        }
        EXPECT_TRUE(named) << request.substr(0, request.find("\r\n"));
      }
    }
    EXPECT_EQ(patchRequests, c.patchRequests);
    // The bar counts the file once, whatever came: the patch's saving on success, the
    // whole reply after a fallback.
    if (c.patchRequests == std::vector<bool>{true}) {
      EXPECT_EQ(bar.shown.load(), static_cast<int64_t>(content.size()));
    } else {
      EXPECT_EQ(bar.shown.load(), static_cast<int64_t>(wholeReply.size()));
    }
    EXPECT_EQ(leftBehind("notes.dat"), std::vector<std::string>{});
  }

  // A patch reply announcing far more than the signed patch is given up with its first bytes:
  // the rest is never read, and the whole file comes instead.
  const std::string overlongBody = replyBody(patch + randomBytes(8 << 20, 15));
  const size_t firstPart = 28 + 4096;
  const Answer overlong{head("200 OK", "ETag: \"p\"\r\n", overlongBody.size()) +
                            overlongBody.substr(0, firstPart),
                        overlongBody.substr(firstPart)};
  ASSERT_TRUE(testing::writeFile(target, base));
  SignedFile signedFile = signedAs(content);
  signedFile.patches = {patchAs(base, patch)};
  ScriptedServer server([&](const std::string& request) {
    return isPatchRequest(request) ? overlong : Answer{whole(content)};
  });
  const size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
  EXPECT_EQ(download(node, &signedFile, server.port()), 0);
  EXPECT_EQ(readFile(target), content);
  EXPECT_EQ(logSince(logged).rfind(notUsed + "the reply is longer than the signed patch of " +
                                       std::to_string(patch.size()) + " bytes\r\nFile: ", 0),
            0u)
      << logSince(logged);
  EXPECT_EQ(server.restSent(), (std::vector<bool>{false, false}))
      << "the loader read on past the signed patch length";
}

// A patch's reply that broke off is kept as a file's is: the next run continues it with a
// range request, reads the kept bytes back into the patch and installs the signed file. A kept
// patch that no longer fits (a byte changed on disk, a local base the user changed, a range
// refused) goes, and the whole file comes in that run. A Cancel during a patch ends the file's
// download with one line and nothing more fetched.
TEST(SignedDownload, ABrokenPatchIsContinuedByTheNextRunOrGoesForTheWholeFile) {
  if (!runningInCopy()) {
    runInCopy("SignedDownload.ABrokenPatchIsContinuedByTheNextRunOrGoesForTheWholeFile");
    return;
  }
  std::string base = randomBytes(200 * 1024, 21);
  for (int line = 0; base.size() < 400 * 1024; ++line) {
    base += "record " + std::to_string(line * 7919 % 100003) + " of the data\n";
  }
  const std::string content = changedAt(base, 5000) + randomBytes(48 * 1024, 22);
  const std::string patch = makePatch(base, content);
  ASSERT_GT(patch.size(), 40000u);
  ASSERT_LT(patch.size(), content.size() / 5);
  const std::string patchReply = whole(patch);
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found";
  const ManifestNode node = listEntry("notes.dat", content.size());
  SignedFile signedFile = signedAs(content);
  signedFile.patches = {patchAs(base, patch)};
  const std::string target = copyFolder() + "/notes.dat";
  const Text targetPath = pathBesideLoader(u"notes.dat");
  const std::string notUsed = "Patch of file notes.dat not used: ";
  // Each request of a run as a letter: R a patch's range, P a whole patch, F the whole file.
  const auto kinds = [](const std::vector<std::string>& requests) {
    std::string letters;
    for (const std::string& request : requests) {
      letters += isPatchRequest(request) ? (isRange(request) ? 'R' : 'P') : 'F';
    }
    return letters;
  };

  enum class Then { asKept, keptByteChanged, baseChanged };
  struct Case {
    const char* label;
    Then then;
    // The answer to the patch's range request; the rest of the patch when empty.
    std::string rangeAnswer;
    std::string requests;
    std::string logStart;
    bool resumed;
  };
  const Case cases[] = {
      {"the rest of the patch", Then::asKept, "", "R", "Patched file notes.dat: ", true},
      {"a server that answers the range with the whole patch", Then::asKept, patchReply, "R",
       "Patched file notes.dat: ", false},
      {"a kept byte changed on disk", Then::keptByteChanged, "", "RF", notUsed, false},
      {"the local base changed by the user", Then::baseChanged, "", "F",
       notUsed + "the local file is not one a patch was made from\r\nFile: notes.dat", false},
      {"the range answered 404", Then::asKept, notFound, "RF", notUsed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(testing::writeFile(target, base));
    size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
    {
      ScriptedServer cut([&](const std::string& request) {
        return Answer{isPatchRequest(request) ? patchReply.substr(0, patchReply.size() / 2)
                                              : whole(content)};
      });
      EXPECT_EQ(download(node, &signedFile, cut.port()), 1);
      EXPECT_EQ(kinds(cut.requests()), "P") << "a broken patch was not kept for the next run";
    }
    EXPECT_EQ(readFile(target), base);
    std::string log = logSince(logged);
    EXPECT_EQ(log.rfind("Error getting file notes.dat: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    const auto record = usablePartialRecord(targetPath, node, platform::secondsSinceEpoch());
    ASSERT_TRUE(record.has_value()) << "the cut run kept no partial";
    EXPECT_EQ(record->patch,
              Bytes(reinterpret_cast<const char*>(signedFile.patches[0].sha256.data()), 32));
    const size_t start = record->body.bodyTaken();
    ASSERT_GT(record->body.contentTaken, 10000u);
    if (c.then == Then::keptByteChanged) {
      const std::string partial = toUtf8(platform::partialContentPath(targetPath));
      ASSERT_TRUE(testing::writeFile(partial, changedAt(readFile(partial), 9000)));
    } else if (c.then == Then::baseChanged) {
      ASSERT_TRUE(testing::writeFile(target, changedAt(base, 100)));
    }

    logged = readFile(copyFolder() + "/loader_copy.log").size();
    const std::string rangeAnswer = c.rangeAnswer.empty() ? rest(patch, start) : c.rangeAnswer;
    const std::string wholeReply = whole(content);
    ScriptedServer server([&](const std::string& request) {
      if (!isPatchRequest(request)) return Answer{wholeReply};
      return Answer{isRange(request) ? rangeAnswer : patchReply};
    });
    SummingBar bar;
    EXPECT_EQ(download(node, &signedFile, server.port(), &bar), 0);
    EXPECT_TRUE(readFile(target) == content) << "notes.dat is not the signed file";
    EXPECT_EQ(kinds(server.requests()), c.requests);
    log = logSince(logged);
    EXPECT_EQ(log.substr(0, c.logStart.size()), c.logStart) << log;
    EXPECT_EQ(log.find("Resumed patch of file notes.dat: " +
                       std::to_string(record->body.contentTaken) + " bytes") != std::string::npos,
              c.resumed)
        << log;
    // The bar counts the file once: what the patch saved on success, the whole reply after a
    // fallback; never the kept bytes of a patch that went.
    const auto wholeShown = static_cast<int64_t>(c.requests.back() == 'F' ? wholeReply.size()
                                                                            : content.size());
    EXPECT_EQ(bar.shown.load(), wholeShown);
    EXPECT_EQ(leftBehind("notes.dat"), std::vector<std::string>{});
  }

  // Cancelled during the patch: the file's download ends there, with one line.
  ASSERT_TRUE(testing::writeFile(target, base));
  const size_t logged = readFile(copyFolder() + "/loader_copy.log").size();
  ScriptedServer server([&](const std::string& request) {
    return Answer{isPatchRequest(request) ? patchReply : whole(content)};
  });
  EXPECT_EQ(download(node, &signedFile, server.port(), nullptr, true), 1);
  EXPECT_EQ(readFile(target), base);
  EXPECT_EQ(kinds(server.requests()).find('F'), std::string::npos);
  const std::string log = logSince(logged);
  EXPECT_EQ(log.rfind("Error getting file notes.dat: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  ASSERT_TRUE(platform::removePartial(targetPath));
}

// The 64-bit build patches files of any size a reply can carry: the 32-bit program's limit
// on what it maps is not this build's.
TEST(SignedDownload, AFileAboveTheNarrowProgramsLimitIsPatchedHere) {
  if (!runningInCopy()) {
    runInCopy("SignedDownload.AFileAboveTheNarrowProgramsLimitIsPatchedHere");
    return;
  }
  static_assert(sizeof(void*) == 8, "this build maps without the 32-bit program's limit");
  std::string base(257u << 20, '\0');
  for (size_t at = 0; at < base.size(); at += 1 << 20) base.replace(at, 64, randomBytes(64, at));
  const std::string content = changedAt(changedAt(base, 3 << 20), 200u << 20);
  // Level 1 keeps making it quick; the decoder takes any level.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 30);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_refPrefix(context, base.data(), base.size());
  std::string patch(ZSTD_compressBound(content.size()), '\0');
  const size_t made =
      ZSTD_compress2(context, patch.data(), patch.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  ASSERT_FALSE(ZSTD_isError(made));
  patch.resize(made);
  ASSERT_LT(patch.size(), 1u << 20);

  const std::string target = copyFolder() + "/large.dat";
  ASSERT_TRUE(testing::writeFile(target, base));
  SignedFile signedFile = signedAs(content);
  signedFile.patches = {patchAs(base, patch)};
  const std::string patchReply = whole(patch);
  ScriptedServer server([&](const std::string& request) {
    return Answer{isPatchRequest(request) ? patchReply : std::string()};
  });
  EXPECT_EQ(download(listEntry("large.dat", content.size()), &signedFile, server.port()), 0);
  EXPECT_TRUE(readFile(target) == content) << "large.dat is not the signed file";
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(isPatchRequest(requests[0]));
  std::filesystem::remove(target);
}

}  // namespace
}  // namespace loader::e2e
