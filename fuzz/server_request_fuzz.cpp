// A request as it reaches the update server from any client. The head is found and parsed
// without reading past what arrived, a download names only files inside the published
// directory, and the server undoes exactly the escapes the loader applies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "file_catalog.h"
#include "fuzz_check.h"
#include "http/request_text.h"
#include "http_request.h"
#include "memory_cap.h"
#include "request_route.h"

using namespace loader;
using namespace loader::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  const std::string prefix = input.ConsumeRandomLengthString(16);
  const std::string received = input.ConsumeRemainingBytesAsString();

  (void)cannotStartRequest(received);
  const size_t length = headLength(received);
  if (length == 0) {
    FUZZ_CHECK(received.find("\r\n\r\n") == std::string::npos);
  } else {
    FUZZ_CHECK(length == received.find("\r\n\r\n") + 4);
  }
  // A complete head on its own, then whatever the fuzzer made of one.
  const std::string_view head =
      length != 0 ? std::string_view(received).substr(0, length) : std::string_view(received);
  if (const std::optional<RequestHead> request = parseRequestHead(head)) {
    FUZZ_CHECK(request->version == "HTTP/1.0" || request->version == "HTTP/1.1");
    FUZZ_CHECK(!request->method.empty());
    if (const std::optional<Route> route = routeTarget(request->target, normalizePrefix(prefix))) {
      if (route->fileName && isConfinedName(*route->fileName)) {
        const std::string& name = *route->fileName;
        FUZZ_CHECK(name.front() != '/' && name.find('\0') == std::string::npos);
        FUZZ_CHECK(name != ".." && name.rfind("../", 0) != 0 &&
                   name.find("/../") == std::string::npos &&
                   (name.size() < 3 || name.compare(name.size() - 3, 3, "/..") != 0));
      }
    }
  }

  // What the loader escapes, the server unescapes to the same bytes.
  const Text name = fromSingleBytes(received);
  Bytes escaped;
  FUZZ_CHECK(toSingleBytes(escapeQueryValue(name), escaped));
  FUZZ_CHECK(unescapeQueryValue(escaped) == received);
  return 0;
}
