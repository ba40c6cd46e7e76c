/*
 * Checks how a proxy URL is reduced to host and port and, on systems other than Windows, which
 * environment variable supplies that URL.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/proxy_url.h"
#include "platform/proxy_discovery.h"

namespace loader {
namespace {

TEST(ProxyHostAndPort, KeepsOnlyHostAndPort) {
  struct Case {
    const char16_t* url;
    const char16_t* expected;
  };
  // The user part ends at the last '@', so a password may contain one: user:p@ss@proxy:8080 gives
  // proxy:8080. A colon with no port after it is dropped too.
  const Case cases[] = {
      {u"http://proxy.local:3128", u"proxy.local:3128"},
      {u"http://proxy.local:3128/", u"proxy.local:3128"},
      {u"proxy.local:3128", u"proxy.local:3128"},
      {u"http://user:p@ss@proxy:8080/path?x", u"proxy:8080"},
      {u"https://proxy", u"proxy"},
      {u"http://proxy:/", u"proxy"},
      {u"  10.0.0.1:3128\t", u"10.0.0.1:3128"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyHostAndPort(c.url), c.expected) << toUtf8(c.url);
}

#if !defined(_WIN32)
// Linux takes the proxy from the environment.
TEST(DiscoverProxy, ReadsTheEnvironmentLowerCaseFirst) {
  // Values inherited from the shell would otherwise decide the first lookup.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(platform::discoverProxy(), u"");
  setenv("HTTP_PROXY", "http://upper:1111/", 1);
  EXPECT_EQ(platform::discoverProxy(), u"upper:1111");
  setenv("http_proxy", "http://lower:2222", 1);
  EXPECT_EQ(platform::discoverProxy(), u"lower:2222");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
}

#endif  // !_WIN32

}  // namespace
}  // namespace loader
