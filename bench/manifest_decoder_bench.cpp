// Decoding figures for the reply shapes that matter: a long file list, a large download
// (taken over, not copied), a very deep tree and counts far beyond a tiny body. Each line
// shows the time and the bytes allocated at peak beside a baseline: one copy of the body.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/manifest_encoder.h"
#include "update/manifest_decoder.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void noteAllocated(void* block) {
  if (block == nullptr) return;
  const size_t now = liveBytes += malloc_usable_size(block);
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  noteAllocated(block);
  return block;
}
// GCC cannot see that this operator new is the malloc above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  liveBytes -= malloc_usable_size(block);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }

namespace {

using loader::ManifestBody;

struct Figures {
  double milliseconds;
  size_t peakExtraBytes;
};

template <typename Work>
Figures measure(int repetitions, Work&& work) {
  peakBytes = liveBytes.load();
  const size_t before = liveBytes.load();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) work();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return {std::chrono::duration<double, std::milli>(elapsed).count() / repetitions,
          peakBytes.load() - before};
}

void report(const char* what, const ManifestBody& body, int repetitions) {
  volatile size_t sink = 0;
  const Figures baseline = measure(repetitions, [&] {
    ManifestBody copy = body;
    sink = sink + copy.size();
  });
  const Figures decode = measure(repetitions, [&] {
    loader::ReplyBuffer buffer;
    buffer.bytes = body;  // the reply reader's buffer; not part of the decoding below
    buffer.position = 0;
    loader::RawXmlDocument document;
    document.decode(buffer);
    sink = sink + document.nodes().size() + document.dataBlock().size();
  });
  std::printf("%-34s body %10zu B | copy %9.3f ms %11zu B | copy+decode %9.3f ms %11zu B\n", what,
              body.size(), baseline.milliseconds, baseline.peakExtraBytes, decode.milliseconds,
              decode.peakExtraBytes);
}

ManifestBody fileList(int count) {
  std::vector<loader::FileListEntry> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back({.fileName = "client\\modules\\module" + std::to_string(i) + ".dll",
                       .options = i % 5 == 0 ? "1" : "0",
                       .version = std::to_string(5021403 + i),
                       .time = "01.02.2020 10:00:00",
                       .size = std::to_string((i * 7919) % 100000)});
  }
  return loader::encodeFileList(entries);
}

ManifestBody deepTree(int depth) {
  loader::ManifestWriter writer;
  for (int level = 0; level < depth; ++level) writer.beginNode({}, {}, {}, {}, 1);
  writer.beginNode("leaf", {}, {}, {}, 0);
  return writer.take();
}

ManifestBody hugeCounts() {
  loader::ManifestWriter writer;
  constexpr int32_t most = std::numeric_limits<int32_t>::max();
  for (int level = 0; level < 64; ++level) {
    writer.writeZeros(4 + 4 + 4 + 12 + 4);
    writer.writeCount(level == 0 ? most : 0);
    if (level == 0) {
      writer.writeString("a=1");
      writer.writeZeros(8);
    }
    writer.writeCount(most);
  }
  return writer.take();
}

}  // namespace

int main() {
  std::printf("The copy column is the baseline: one copy of the body, as the reply reader's\n"
              "buffer costs; copy+decode includes that copy.\n");
  report("file list, 100 entries", fileList(100), 200);
  report("file list, 10000 entries", fileList(10000), 5);
  std::vector<uint8_t> content(64u << 20, 0x5a);
  report("download, 64 MiB", loader::encodeFileContent(content), 5);
  report("tree 1000000 levels deep", deepTree(1000000), 3);
  report("counts of 2^31-1, 64 levels", hugeCounts(), 1000);
  return 0;
}
