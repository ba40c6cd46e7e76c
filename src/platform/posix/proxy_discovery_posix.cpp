// Linux stand-in for the system's proxy configuration: the proxy variables of the
// environment, as command-line tools read them.
#include <cstdlib>

#include "base/proxy_url.h"
#include "platform/proxy_discovery.h"

namespace loader::platform {

Text discoverProxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return proxyHostAndPort(fromUtf8(value));
  }
  return Text();
}

}  // namespace loader::platform
