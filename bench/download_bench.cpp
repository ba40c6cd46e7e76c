// Fetches the file list from an update server and then every listed file at once, one
// thread per file, as the loader's update run does, each download's content decoded as it
// arrives and then dropped (the network side of a download without the disk); prints time,
// throughput and peak memory.
// Usage: download_bench HOST PORT [ROUNDS]
//        download_bench --tls-context-cost   (what one TLS client context with the system's
//                                              trusted roots costs to build)
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/loader_state.h"
#include "http/request_text.h"
#include "update/document_request.h"
#include "update/download_body.h"
#include "update/manifest_document.h"

namespace {

// A download's body decoded as it arrives, its content counted and dropped.
class CountedBody final : public loader::StreamedBody, private loader::ContentTarget {
 public:
  bool beginBody(const loader::ConnectionRecord&, uint32_t length) override {
    decoder_.emplace(length, static_cast<loader::ContentTarget&>(*this));
    return true;
  }
  bool takeBody(const uint8_t* bytes, uint32_t length) override {
    return decoder_->take(bytes, length);
  }
  bool bodyTaken() const override { return decoder_.has_value(); }
  void decodeInto(loader::RawXmlDocument& document) override { decoder_->finish(document); }
  loader::Text failure() const override { return {}; }
  uint64_t content = 0;

 private:
  bool beginContent(uint64_t) override { return true; }
  bool writeContent(const uint8_t*, size_t length) override {
    content += length;
    return true;
  }
  std::optional<loader::DownloadBodyDecoder> decoder_;
};

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

// The transport keeps one client context for the process instead of one per connection;
// this is the figure that decision rests on.
int printTlsContextCost() {
  constexpr int contexts = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < contexts; ++i) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) return 1;
    SSL_CTX_free(context);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      contexts;
  std::printf(
      "   one TLS client context with the system's trusted roots: %.1f ms to build "
      "(72 downloads would spend %.1f s of processor time on them)\n",
      ms, ms * 72 / 1000);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--tls-context-cost") return printTlsContextCost();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  loader::LoaderState state(u"bench.ini");
  state.parseServerAddress(loader::asciiText(std::string(argv[1]) + ":" + argv[2]));

  loader::RawXmlDocument list;
  loader::Text error;
  if (!loader::fetchFromServer(state.route(), list, loader::fileListPath(state.route()), error, nullptr)) {
    std::fprintf(stderr, "file list failed: %s\n", loader::toUtf8(error).c_str());
    return 1;
  }
  std::vector<loader::Text> names;
  for (const loader::ManifestNode& node : list.nodes()) names.push_back(node.attribute("FileName"));

  for (int round = 0; round < rounds; ++round) {
    std::atomic<uint64_t> received{0};
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(names.size());
    for (const loader::Text& name : names) {
      threads.emplace_back([&state, &received, &failed, &name] {
        loader::RawXmlDocument document;
        loader::Text errorText;
        CountedBody body;
        if (loader::fetchFromServer(state.route(), document, loader::downloadPath(state.route(), name), errorText,
                                    nullptr, &body)) {
          received += body.content;
        } else {
          ++failed;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mib = static_cast<double>(received.load()) / (1024.0 * 1024.0);
    std::printf(
        "loader  round %d: %zu files, %.1f MiB in %.3f s = %.0f MiB/s, failed %d, "
        "peak RSS %.1f MiB\n",
        round + 1, names.size(), mib, seconds, mib / seconds, failed.load(),
        static_cast<double>(peakResidentKiB()) / 1024.0);
  }
  return 0;
}
