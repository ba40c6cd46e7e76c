#include "app/update_run.h"

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "app/download_total.h"
#include "env/local_file.h"
#include "env/log_file.h"
#include "http/request_text.h"
#include "platform/clock.h"
#include "platform/release_files.h"
#include "platform/thread.h"
#include "update/document_request.h"
#include "update/file_download.h"
#include "update/kept_download.h"
#include "update/manifest_evaluation.h"
#include "update/release_check.h"
#include "update/release_number.h"

namespace loader {

namespace {

using namespace std::chrono_literals;

// Lets the progress view become visible first (it shows itself after a second), so the
// settings dialog always opens over it.
void pauseBeforeSettings(UpdateRunView& view, const std::atomic<bool>& stopRequested) {
  if (view.isVisible()) {
    std::this_thread::sleep_for(1000ms);
    return;
  }
  int naps = 0;
  while (!view.isVisible() && !stopRequested.load() && view.exists()) {
    std::this_thread::sleep_for(1ms);
    ++naps;
  }
  if (naps < 1000) std::this_thread::sleep_for(1000ms);
}

void applyConfirmedSettings(LoaderState& state, const SettingsDialogValues& values) {
  const uint16_t previousPort = state.server.port;
  state.serverAddress = values.addressText;
  state.parseServerAddress(state.serverAddress);
  // An address typed without a port keeps the port in force, just as at start-up such an
  // address takes the port from the settings file.
  if (state.serverRefusal.empty() && state.server.port == 0) {
    state.server.port = previousPort != 0 ? previousPort : defaultServerPort;
  }
  state.proxyEnabled.exchange(values.useProxy);
  state.setProxyServer(values.proxyText);
  state.setProxyCredentials(values.userText, values.passwordText);
  state.saveSettings();
}

// The address offered in the settings dialog. Without a path the dialog shows host and port
// as they were read (so a bare host's port from the settings file can be seen); an https
// server keeps its scheme, because "host:443" confirmed unchanged would be read back as a
// plain HTTP address. A refused address is shown as typed, for the user to correct.
Text settingsAddress(const LoaderState& state) {
  if (!state.serverRefusal.empty() || !state.server.path.empty()) return state.serverAddress;
  if (state.server.tls) return u"https://" + state.server.hostAndPort();
  return state.server.hostAndPort();
}

void runDownload(const ManifestNode* node, const ServerRoute* route,
                 std::span<const SignerPin> signerPins, const SignedFile* signedFile,
                 UpdateRun* run) {
  try {
    downloadFileThread(*node, *route, signerPins, signedFile, *run);
  } catch (...) {
    // Out of memory or threads: this file stays pending and the run fails.
    run->failed.store(true);
  }
}

// The signed release list from the address that answered the file list, judged against it.
ReleaseCheck checkSignedRelease(const LoaderState& state, TextView path,
                                const Bytes& listAddress) {
  ServerRoute route = state.route();
  route.firstAddress = listAddress;
  RawXmlDocument reply;
  Text error;
  if (!fetchFromServer(route, reply, path, error, nullptr)) {
    ReleaseCheck failed;
    failed.error = releaseRequestFailure(error);
    return failed;
  }
  return checkRelease(state.fileList, releaseListBytes(reply.dataBlock()), state.releaseKeys,
                      readReleaseNumber(platform::releaseNumberPath(loaderDirectory())),
                      platform::secondsSinceEpoch());
}

// One attempt: the file list, and with release keys the signed list that must match it. A
// mismatch asks for both once more at once, since a server may have switched releases
// between the two requests.
bool requestFileList(LoaderState& state, TextView listPath, TextView releasePath, Text& error,
                     Bytes* reachedAddress) {
  for (int round = 0;; ++round) {
    state.release.reset();
    Bytes reached;
    const bool arrived = fetchFromServer(state.route(), state.fileList, listPath, error, nullptr,
                                         nullptr, &reached);
    if (reachedAddress != nullptr) *reachedAddress = reached;
    if (!arrived || state.releaseKeys.empty()) return arrived;
    ReleaseCheck check = checkSignedRelease(state, releasePath, reached);
    if (check.release) {
      state.release = std::move(check.release);
      return true;
    }
    error = std::move(check.error);
    if (!check.mismatch || round > 0) return false;
  }
}

}  // namespace

bool fetchFileList(UpdateRunView& view, LoaderState& state,
                   const std::atomic<bool>& stopRequested, Bytes* reachedAddress) {
  // Obtained once: every retry sends the same path, also after the address changed.
  const Text path = fileListPath(state.route());
  const Text releasePath = releaseListPath(state.route());
  Text error;
  bool arrived = requestFileList(state, path, releasePath, error, reachedAddress);
  while (!arrived) {
    if (stopRequested.load()) break;
    pauseBeforeSettings(view, stopRequested);

    SettingsDialogValues values;
    values.infoText = error;
    values.addressText = settingsAddress(state);
    values.proxyText = state.proxyServer;
    values.useProxy = state.getProxyCredentials(values.userText, values.passwordText);
    const int result = view.runSettingsDialog(values);
    if (result == settingsCancel) break;
    if (result == settingsOk) applyConfirmedSettings(state, values);

    arrived = requestFileList(state, path, releasePath, error, reachedAddress);
  }
  // What a failed request left behind (an error document may well carry attributes) is no
  // file list: nothing of it may be evaluated, nor count as a list that arrived.
  if (!arrived) {
    state.fileList.clear();
    state.release.reset();
  }
  return arrived;
}

void updateWorker(UpdateRunView& view, LoaderState& state, UpdateRun& run) {
  const std::atomic<bool>& stopRequested = run.progressReporter.stopRequested;
  try {
    // The address that answered for the list is where the downloads knock first: a name with
    // many addresses then costs its race once per run, not once per file.
    Bytes listAddress;
    int32_t count = 0;
    if (fetchFileList(view, state, stopRequested, &listAddress)) {
      count = evaluateManifest(state.fileList, state.excludeIniFiles.load());
      // Only a list that arrived says which kept downloads are still wanted.
      removeUnwantedPartials(state.fileList, run.leftovers);
    }
    if (count > 0) {
      run.pendingDownloads.exchange(count);
      run.progressReporter.setTotal(markedSizeTotal(state.fileList));

      const platform::CalendarTime now = platform::localTimeNow();
      logFile().append(u"[Update: %.2u.%.2u.%.4u %.2u:%.2u:%.2u Server: %s:%s]\r\n",
                       {now.day, now.month, now.year, now.hour, now.minute, now.second,
                        state.serverHost(), state.serverPort()});

      {
        // Every file at once, the largest first, each on a small stack; the threads are
        // joined when the block ends, also when an exception leaves it early.
        // Every download goes the way the file list came.
        ServerRoute route = state.route();
        route.firstAddress = listAddress;
        std::vector<platform::SmallStackThread> downloads;
        downloads.reserve(static_cast<size_t>(count));
        const std::vector<ManifestNode>& nodes = state.fileList.nodes();
        for (size_t i = 0; i < nodes.size(); ++i) {
          const ManifestNode& node = nodes[i];
          if (stopRequested.load()) break;
          if (!node.needsDownload) continue;
          platform::SmallStackThread download;
          // A file without a thread stays pending and the run fails.
          const std::span<const SignerPin> pins = state.signerPins;
          const SignedFile* signedFile =
              state.release ? &state.release->nodeFiles.at(i) : nullptr;
          const auto work = [&node, &route, pins, signedFile, &run] {
            runDownload(&node, &route, pins, signedFile, &run);
          };
          if (download.start(work, platform::downloadThreadStack)) {
            downloads.push_back(std::move(download));
          }
        }
      }
      removeRecordKeyWhenUnused();
    }
    // The release counts as installed here only once every one of its files is in place
    // (each install durable before it was counted); from then on no older one is taken.
    if (state.release && run.pendingDownloads.load() == 0 && !run.failed.load()) {
      raiseReleaseNumber(platform::releaseNumberPath(loaderDirectory()),
                         state.release->list.release);
    }
    if (count > 0) {
      if (run.clientWasRunning.load()) {
        view.hide();
        view.showWarning(clientRunningWarning);
      }
    }
  } catch (...) {
    run.failed.store(true);
  }
  if (view.exists()) view.close();
}

}  // namespace loader
