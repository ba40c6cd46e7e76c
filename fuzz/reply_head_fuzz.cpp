// The head of a reply as the reader hands it over: everything up to the first CR LF CR LF,
// then whatever body bytes came along in the same buffer.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "memory_cap.h"
#include "http/reply_reader.h"
#include "platform/system_message.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  ConnectionRecord record;
  record.reply.bytes.assign(data, data + size);
  const std::string_view view(reinterpret_cast<const char*>(data), size);
  size_t headEnd = view.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // The reader only ever calls with the offset of a blank line it found.
    headEnd = size;
    for (char c : std::string_view("\r\n\r\n")) record.reply.bytes.push_back(static_cast<uint8_t>(c));
  }
  const auto bufferLength = static_cast<uint32_t>(record.reply.bytes.size());
  uint32_t expected = bufferLength;

  if (parseHead(record, static_cast<uint32_t>(headEnd), expected)) {
    FUZZ_CHECK(expected > 0 && expected < 0x7FFFFFFFu);
    // The whole reply has its place; memory beyond what arrived is committed later.
    FUZZ_CHECK(record.reply.bytes.capacity() >= expected);
    FUZZ_CHECK(record.reply.bytes.size() <= expected);
    FUZZ_CHECK(record.reply.bytes.size() >= std::min<size_t>(expected, bufferLength));
    FUZZ_CHECK(record.reply.position == headEnd + 4);
    FUZZ_CHECK(record.reply.position <= expected);
  }

  (void)contentType(record);
  const Text error = errorText(record);
  // A reply too large to hold (a body that is no download and claims more than the reader
  // keeps in memory) fails with the system's own words, never as an HTTP result.
  if (record.systemError != 0) {
    FUZZ_CHECK(error == platform::systemMessage(record.systemError));
    return 0;
  }
  // The code, the blank of the format and at most 1023 characters of the reason.
  constexpr std::u16string_view prefix = u"HTTP Result (";
  FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0);
  FUZZ_CHECK(error.size() <= prefix.size() + 10 + 2 + 1023);
  return 0;
}
