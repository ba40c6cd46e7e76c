// The read loop over a reply that arrives in blocks of any sizes, with an observer that may
// ask it to stop. The same bytes are then read again in the largest blocks the reader takes:
// whether a reply is complete must not depend on how the peer split it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "memory_cap.h"
#include "http/block_source.h"
#include "http/reply_reader.h"

using namespace loader;

namespace {

class Observer final : public ReceiveProgress {
 public:
  explicit Observer(uint32_t stopAfter) : stopAfter_(stopAfter) {}
  bool onReceived(int32_t bytes) override {
    FUZZ_CHECK(bytes > 0);
    total += static_cast<uint64_t>(bytes);
    ++calls;
    stopped = stopAfter_ != 0 && calls >= stopAfter_;
    return stopped;
  }
  uint64_t total = 0;
  uint32_t calls = 0;
  bool stopped = false;

 private:
  uint32_t stopAfter_;
};

struct Outcome {
  bool complete = false;
  ConnectionRecord record;
  size_t delivered = 0;
};

Outcome read(const Bytes& reply, std::vector<uint32_t> blocks, uint32_t initialSize,
             Observer* observer) {
  Outcome outcome;
  if (initialSize != ReplyBuffer::defaultSize) {
    outcome.record.reply.initialSize = initialSize;
    outcome.record.reply.bytes = {};
  }
  BlockSource source(reply, std::move(blocks));
  outcome.complete = readReply(outcome.record, source, observer);
  outcome.delivered = source.delivered();

  const ReplyBuffer& buffer = outcome.record.reply;
  if (observer) {
    FUZZ_CHECK(observer->total == source.delivered());
    // A stop ends the reading at once: no receive after the block that was answered so.
    if (observer->stopped) FUZZ_CHECK(source.offered().size() == observer->calls);
  }
  if (outcome.complete) {
    FUZZ_CHECK(outcome.record.statusCode == 200);
    FUZZ_CHECK(buffer.bytes.size() == source.delivered());
    FUZZ_CHECK(buffer.position <= buffer.bytes.size());
    FUZZ_CHECK(buffer.bytes.size() < 0x7FFFFFFFu);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  // Small first buffers reach the doubling of a long head with small inputs.
  static constexpr uint32_t initialSizes[] = {ReplyBuffer::defaultSize, 1, 5, 64};
  const uint32_t initialSize = input.PickValueInArray(initialSizes);
  const uint32_t stopAfter = input.ConsumeIntegralInRange<uint32_t>(0, 12);
  std::vector<uint32_t> blocks(input.ConsumeIntegralInRange<size_t>(0, 24));
  for (uint32_t& block : blocks) block = input.ConsumeIntegralInRange<uint32_t>(1, 700);
  const Bytes reply = input.ConsumeRemainingBytesAsString();

  Observer observer(stopAfter);
  const Outcome split = read(reply, blocks, initialSize, &observer);
  const Outcome whole = read(reply, {}, ReplyBuffer::defaultSize, nullptr);

  // Bytes beyond the reply that came with its head fail it, so only replies that were taken
  // up to their last byte are compared.
  if (!observer.stopped && split.complete && split.delivered == reply.size()) {
    FUZZ_CHECK(whole.complete);
  }
  if (whole.complete && whole.delivered == reply.size() && !observer.stopped) {
    FUZZ_CHECK(split.complete);
  }
  if (split.complete && whole.complete) {
    FUZZ_CHECK(split.record.reply.bytes == whole.record.reply.bytes);
    FUZZ_CHECK(split.record.reply.position == whole.record.reply.position);
    FUZZ_CHECK(split.record.contentType == whole.record.contentType);
    FUZZ_CHECK(split.record.reasonText == whole.record.reasonText);
  }
  return 0;
}
