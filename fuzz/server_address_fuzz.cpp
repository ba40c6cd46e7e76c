// The server address as typed into the settings file or the settings dialog. The parts it
// splits into depend on that address alone, and a URL cracks the same when written back from
// its parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>

#include "app/loader_state.h"
#include "base/format.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "http/server_address.h"
#include "memory_cap.h"

using namespace loader;

namespace {

Text utf16(const Bytes& bytes) {
  Text text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
  }
  return text;
}

struct Parts {
  Text scheme, host, port, path;
  bool tls;
  bool operator==(const Parts&) const = default;
};

Parts partsOf(const LoaderState& state) {
  return {state.serverScheme, state.serverHost, state.serverPort, state.serverPath,
          state.useTls.load()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  const Text earlier = utf16(input.ConsumeRandomLengthString(200));
  const Text address = utf16(input.ConsumeRemainingBytesAsString());

  if (const std::optional<CrackedUrl> url = crackUrl(address)) {
    FUZZ_CHECK(url->host.find_first_of(u"/?#@") == Text::npos || url->host.front() == u'[');
    FUZZ_CHECK(url->path.empty() || url->path.front() == u'/' || url->path.front() == u'?' ||
               url->path.front() == u'#');
    const Text again = url->scheme + u"://" + url->host + u":" +
                       formatText(u"%u", {uint32_t{url->port}}) + url->path;
    const std::optional<CrackedUrl> second = crackUrl(again);
    FUZZ_CHECK(second && second->scheme == url->scheme && second->host == url->host &&
               second->port == url->port && second->path == url->path &&
               second->schemeKind == url->schemeKind);
  }

  LoaderState fresh(u"/nonexistent/setup.ini");
  fresh.parseServerAddress(address);
  LoaderState reused(u"/nonexistent/setup.ini");
  reused.parseServerAddress(earlier);
  reused.parseServerAddress(address);
  FUZZ_CHECK(partsOf(fresh) == partsOf(reused));
  if (fresh.useTls) FUZZ_CHECK(!fresh.serverScheme.empty() && !fresh.serverHost.empty());
  return 0;
}
