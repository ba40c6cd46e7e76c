// What the check of signed releases costs inside the real download path: the file list of an
// update-server, then every listed file at once, one small-stack thread per file running the
// loader's own download thread (reply decoded as it arrives, written into a reserved file
// beside this program, checked at the gate, renamed over its target), once without the
// signed facts of the files and once with them (each file's SHA-256 kept as its bytes are
// written, then compared with the signed one). Prints the wall and processor time of the
// downloads; the caller gives it a fresh folder (a copy of the program) for every round.
// Usage: signed_download_bench HOST PORT DIGESTS plain|signed
//   DIGESTS: `sha256sum` lines ("<64 hex>  <name>") of the published files, read before
//   anything is timed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/loader_state.h"
#include "base/sha256.h"
#include "http/request_text.h"
#include "platform/thread.h"
#include "ui/run_record.h"
#include "update/document_request.h"
#include "update/file_download.h"
#include "update/signed_file.h"

namespace {

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

std::map<std::string, loader::Sha256Digest> readDigests(const char* path) {
  std::map<std::string, loader::Sha256Digest> digests;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    loader::Sha256Digest digest{};
    if (line.size() < 67 || !loader::parseSha256Hex(loader::BytesView(line).substr(0, 64), digest)) {
      continue;
    }
    digests[line.substr(66)] = digest;
  }
  return digests;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[4]) != "plain" && std::string(argv[4]) != "signed")) {
    std::fprintf(stderr, "usage: %s HOST PORT DIGESTS plain|signed\n", argv[0]);
    return 2;
  }
  const bool withSignedFacts = std::string(argv[4]) == "signed";
  const std::map<std::string, loader::Sha256Digest> digests = readDigests(argv[3]);

  loader::LoaderState state(u"bench.ini");
  state.serverAddress =
      loader::fromUtf8(std::string("http://") + argv[1] + ":" + argv[2]);
  state.parseServerAddress(state.serverAddress);
  loader::Text error;
  if (!loader::fetchFromServer(state.route(), state.fileList, loader::fileListPath(state.route()),
                               error, nullptr)) {
    std::fprintf(stderr, "file list: %s\n", loader::toUtf8(error).c_str());
    return 1;
  }
  const std::vector<loader::ManifestNode>& nodes = state.fileList.nodes();
  std::vector<loader::SignedFile> signedFiles(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string name = loader::toUtf8(nodes[i].attribute("FileName"));
    const auto found = digests.find(name);
    if (found == digests.end()) {
      std::fprintf(stderr, "no digest of %s\n", name.c_str());
      return 1;
    }
    signedFiles[i].length = std::stoull(loader::toUtf8(nodes[i].attribute("Size")));
    signedFiles[i].sha256 = found->second;
  }

  loader::UpdateRun run;
  run.pendingDownloads.store(static_cast<int32_t>(nodes.size()));
  const loader::ServerRoute route = state.route();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<loader::platform::SmallStackThread> threads(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const loader::SignedFile* signedFile = withSignedFacts ? &signedFiles[i] : nullptr;
      const loader::ManifestNode* node = &nodes[i];
      if (!threads[i].start(
              [&, node, signedFile] {
                loader::downloadFileThread(*node, route, {}, signedFile, run);
              },
              loader::platform::downloadThreadStack)) {
        std::fprintf(stderr, "no thread for file %zu\n", i);
        return 1;
      }
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  if (run.pendingDownloads.load() != 0) {
    std::fprintf(stderr, "%d files not installed\n", run.pendingDownloads.load());
    return 1;
  }
  std::printf("%s %zu files: wall %.3f s, user %.3f s, system %.3f s\n", argv[4], nodes.size(),
              wall, seconds(after.ru_utime) - seconds(before.ru_utime),
              seconds(after.ru_stime) - seconds(before.ru_stime));
  return 0;
}
