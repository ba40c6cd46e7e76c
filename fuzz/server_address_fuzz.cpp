// The server address as typed into the settings file or the settings dialog. Its reading
// depends on that address alone, and an accepted address reads the same when written back
// from its value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "app/loader_state.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "http/server_address.h"
#include "memory_cap.h"

using namespace loader;

namespace {

// Pairs bytes low byte first, so 0x34 0x04 becomes the single unit 0x0434. An odd byte at the end
// is dropped, and unpaired surrogates pass through unchecked.
Text utf16(const Bytes& bytes) {
  Text text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to uint8_t matter where char is signed: 0xE4 would otherwise widen to a negative
    // int and fill the high half of the unit.
    text.push_back(char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
  }
  return text;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  const Text earlier = utf16(input.ConsumeRandomLengthString(200));
  const Text address = utf16(input.ConsumeRemainingBytesAsString());

  const AddressReading reading = readServerAddress(address);
  if (reading.accepted()) {
    const ServerAddress& value = reading.address;
    FUZZ_CHECK(!value.host.text.empty());
    FUZZ_CHECK(value.host.text.find_first_of(u" /?#@[]\r\n") == Text::npos);
    FUZZ_CHECK(value.path.empty() || value.path.front() == u'/' || value.path.front() == u'?' ||
               value.path.front() == u'#');
    FUZZ_CHECK(!value.tls || value.host.zone.empty());
    // The text can only be rebuilt from a value that has a scheme, so the round trip is limited to
    // those.
    if (!value.scheme.empty()) {
      FUZZ_CHECK(value.port != 0);
      const AddressReading again = readServerAddress(value.scheme + u"://" + value.hostAndPort() + value.path);
      FUZZ_CHECK(again.accepted() && again.address == value);
    }
  } else {
    FUZZ_CHECK(reading.address == ServerAddress());
  }

  // One state reads only the address, the other reads an unrelated one before it. A field or
  // refusal left over from the earlier reading shows up as a difference between the two.
  LoaderState fresh(u"/nonexistent/setup.ini");
  fresh.parseServerAddress(address);
  LoaderState reused(u"/nonexistent/setup.ini");
  reused.parseServerAddress(earlier);
  reused.parseServerAddress(address);
  FUZZ_CHECK(fresh.server == reused.server && fresh.serverRefusal == reused.serverRefusal);
  FUZZ_CHECK(fresh.server == reading.address && fresh.serverRefusal == reading.refusal);
  return 0;
}
