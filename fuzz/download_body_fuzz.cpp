// A download reply's body decoded as it arrives, in blocks of any sizes, against the same
// body decoded whole: the names, entries and data block must agree, the content that went
// to the file being the whole decoding's data block less its trailing counts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "memory_cap.h"
#include "update/download_body.h"
#include "update/manifest_decoder.h"

using namespace loader;

namespace {

class Collected final : public ContentTarget {
 public:
  bool beginContent(uint64_t length) override {
    FUZZ_CHECK(begins++ == 0);
    FUZZ_CHECK(length >= 1);
    announced = length;
    return true;
  }
  bool writeContent(const uint8_t* bytes, size_t length) override {
    FUZZ_CHECK(begins == 1);
    content.insert(content.end(), bytes, bytes + length);
    FUZZ_CHECK(content.size() <= announced);
    return true;
  }
  int begins = 0;
  uint64_t announced = 0;
  std::vector<uint8_t> content;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  std::vector<size_t> blocks(input.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& block : blocks) block = input.ConsumeIntegralInRange<size_t>(0, 300);
  const std::vector<uint8_t> body = input.ConsumeRemainingBytes<uint8_t>();

  Collected target;
  DownloadBodyDecoder decoder(static_cast<uint32_t>(body.size()), target);
  size_t at = 0;
  for (size_t block : blocks) {
    const size_t part = std::min(block, body.size() - at);
    FUZZ_CHECK(decoder.take(body.data() + at, part));
    at += part;
  }
  FUZZ_CHECK(decoder.take(body.data() + at, body.size() - at));
  RawXmlDocument streamed;
  decoder.finish(streamed);

  const RawXmlDocument whole = decodeManifest(std::span<const uint8_t>(body));
  FUZZ_CHECK(streamed.lastName() == whole.lastName());
  FUZZ_CHECK(streamed.lastValue() == whole.lastValue());
  FUZZ_CHECK(streamed.hasContent() == whole.hasContent());
  FUZZ_CHECK(streamed.nodes().size() == whole.nodes().size());
  for (size_t i = 0; i < whole.nodes().size(); ++i) {
    FUZZ_CHECK(streamed.nodes()[i].attributes() == whole.nodes()[i].attributes());
  }
  const auto block = whole.dataBlock();
  if (decoder.streamed()) {
    FUZZ_CHECK(block.size() > 8);
    FUZZ_CHECK(target.content.size() == block.size() - 8);
    FUZZ_CHECK(std::equal(target.content.begin(), target.content.end(), block.begin()));
    FUZZ_CHECK(streamed.dataBlock().empty());
  } else {
    FUZZ_CHECK(target.begins == 0);
    FUZZ_CHECK(std::equal(block.begin(), block.end(), streamed.dataBlock().begin(),
                          streamed.dataBlock().end()));
  }
  return 0;
}
