#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/proxy_challenge.h"

namespace loader {
namespace {

// One challenge as the test writes it: "Scheme", "Scheme token" or "Scheme a=1 b=2", with
// " !" at the end when it is malformed.
std::string describe(const ProxyChallenge& challenge) {
  std::string text = challenge.scheme;
  if (!challenge.token.empty()) text += " " + challenge.token;
  for (const auto& [name, value] : challenge.parameters) text += " " + name + "=" + value;
  if (challenge.malformed) text += " !";
  return text;
}

std::vector<std::string> describeAll(const std::string& headers) {
  std::vector<std::string> out;
  for (const ProxyChallenge& c :
       parseProxyChallenges("HTTP/1.1 407 Proxy Authentication Required\r\n" + headers)) {
    out.push_back(describe(c));
  }
  return out;
}

TEST(ProxyChallenge, ReadsEverySchemeOfEveryHeader) {
  const std::string bigToken(challengeTokenLimit + 1, 'A');
  const std::string fullToken(challengeTokenLimit - 2, 'B');
  struct Case {
    const char* label;
    std::string headers;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"squid's three headers",
       "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
       "Proxy-Authenticate: Basic realm=\"Squid proxy\"\r\nContent-Length: 0",
       {"Negotiate", "NTLM", "Basic realm=Squid proxy"}},
      {"several schemes in one header",
       "Proxy-Authenticate: Basic realm=\"a, b\", Negotiate, NTLM",
       {"Basic realm=a, b", "Negotiate", "NTLM"}},
      {"a token and its padding", "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA+/8=",
       {"NTLM TlRMTVNTUAACAAAA+/8="}},
      {"a token then another scheme", "Proxy-Authenticate: Negotiate oYG3MIG0oAMKAQA=, Basic",
       {"Negotiate oYG3MIG0oAMKAQA=", "Basic"}},
      {"header name and scheme in any case", "PROXY-authenticate: negotiate\r\n"
       "proxy-Authenticate: nTlM abc",
       {"negotiate", "nTlM abc"}},
      {"parameters: quoted with escapes, bare, blanks around =",
       "Proxy-Authenticate: Digest realm=\"a\\\"b\" , qop = auth,nonce=\"x\", Basic realm=r",
       {"Digest realm=a\"b qop=auth nonce=x", "Basic realm=r"}},
      {"empty list elements and trailing blanks",
       "Proxy-Authenticate: , Negotiate ,, Basic   ", {"Negotiate", "Basic"}},
      {"other headers are not challenges",
       "WWW-Authenticate: Negotiate\r\nX-Proxy-Authenticate: NTLM\r\nConnection: keep-alive", {}},
      {"a token at the cap is kept", "Proxy-Authenticate: Negotiate " + fullToken + "==",
       {"Negotiate " + fullToken + "=="}},
      {"a token over the cap is dropped and marked",
       "Proxy-Authenticate: Negotiate " + bigToken, {"Negotiate !"}},
      {"a quoted value that never ends", "Proxy-Authenticate: Basic realm=\"open",
       {"Basic !"}},
      {"junk after a scheme", "Proxy-Authenticate: NTLM abc def", {"NTLM !"}},
      {"a zero byte ends the line", std::string("Proxy-Authenticate: NTLM abc\0def", 32),
       {"NTLM abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeAll(c.headers), c.expected) << c.label;
  }
}

TEST(ProxyChallenge, ChoosesNegotiateThenNtlmAndBasicOnlyWhenNothingStrongerIsOffered) {
  const auto offered = [](const std::string& headers) {
    return parseProxyChallenges("HTTP/1.1 407 x\r\n" + headers);
  };
  using S = SignOnScheme;
  struct Case {
    const char* label;
    std::string headers;
    bool ntlmAvailable;
    bool credentials;
    std::vector<SignOnScheme> expected;
  };
  const Case cases[] = {
      {"all three, in any order: never Basic beside them",
       "Proxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: NTLM\r\n"
       "Proxy-Authenticate: Negotiate",
       true, true, {S::negotiate, S::ntlm}},
      {"Negotiate beside Basic", "Proxy-Authenticate: Negotiate, Basic realm=x", true, true,
       {S::negotiate}},
      {"NTLM beside Basic, in any case", "Proxy-Authenticate: ntlm\r\nProxy-Authenticate: Basic",
       true, true, {S::ntlm}},
      {"NTLM the platform lacks still rules Basic out", "Proxy-Authenticate: NTLM, Basic realm=x",
       false, true, {}},
      {"Basic alone, with credentials", "Proxy-Authenticate: Basic realm=x", true, true,
       {S::basic}},
      {"Basic only with credentials", "Proxy-Authenticate: Basic realm=x", true, false, {}},
      {"Basic beside unknown schemes", "Proxy-Authenticate: Digest realm=x, Basic realm=x", true,
       true, {S::basic}},
      {"unknown schemes only", "Proxy-Authenticate: Digest realm=x, Bearer", true, true, {}},
      {"no challenge at all: Basic, as older proxies mean", "Content-Length: 0", true, true,
       {S::basic}},
      {"no challenge and no credentials", "Content-Length: 0", true, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usableSchemes(offered(c.headers), c.ntlmAvailable, c.credentials), c.expected)
        << c.label;
  }
}

TEST(ProxyChallenge, TellsWhetherTheConnectionStays) {
  struct Case {
    const char* head;
    bool stays;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 x\r\nContent-Length: 0", true},
      {"HTTP/1.1 407 x\r\nConnection: close", false},
      {"HTTP/1.1 407 x\r\nProxy-Connection: Close", false},
      {"HTTP/1.1 407 x\r\nConnection: keep-alive, CLOSE", false},
      {"HTTP/1.0 407 x\r\nContent-Length: 0", false},
      {"HTTP/1.0 407 x\r\nProxy-Connection: keep-alive", true},
      {"HTTP/1.1 407 x\r\nX-Connection: close", true},
  };
  for (const Case& c : cases) EXPECT_EQ(connectionMayStay(c.head), c.stays) << c.head;
}

}  // namespace
}  // namespace loader
