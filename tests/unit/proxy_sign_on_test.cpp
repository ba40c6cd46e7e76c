/*
 * Walks a proxy sign-on through its decisions without a network. The tests build a route, feed the
 * sign-on hand-made answers or lost connections, and check the next step it names, the header for
 * the next request and the failure text. A sign-on keeps state between calls, so order matters:
 * the same 407 first brings out the credentials and, once they have been sent, ends the attempt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "http/proxy_sign_on.h"
#include "http/server_address.h"

namespace loader {
namespace {

// The record an answer with this head leaves (status from its status line).
ConnectionRecord answerWith(const std::string& head) {
  // No parser runs here, so the headers reach the sign-on only as raw bytes and reasonText stays
  // empty. The position at the end of those bytes means an empty body. The status is cut from
  // offset 9, just after "HTTP/1.1 ".
  ConnectionRecord record;
  const std::string whole = head + "\r\n\r\n";
  record.reply.bytes.assign(whole.begin(), whole.end());
  record.reply.position = static_cast<uint32_t>(whole.size());
  record.statusCode = static_cast<uint32_t>(std::stoul(head.substr(9, 3)));
  return record;
}

// The credentials are already Base64 and appear unchanged in the Basic header.
ServerRoute routeWith(const char16_t* credentials) {
  ServerRoute route;
  route.server = readServerAddress(u"updates.example:80").address;
  route.proxyEnabled = true;
  route.proxy = readProxyAddress(u"proxy.example:3128").address;
  route.proxyCredentials = credentials;
  return route;
}

constexpr char basicRefusal[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"";
// Base64 of "user:pw".
constexpr char16_t credentials[] = u"dXNlcjpwdw==";

using Next = ProxySignOn::Next;

TEST(ProxySignOn, BasicFollowsTheChallengeAndOnlyWithCredentials) {
  ProxySignOn without(routeWith(u""));
  EXPECT_EQ(without.authorization(), u"");
  EXPECT_EQ(without.answer(answerWith(basicRefusal), true), Next::giveUp);
  // The plain 407 text asks for credentials; nothing of ours to add.
  EXPECT_EQ(without.failure(), u"");

  ProxySignOn with(routeWith(credentials));
  EXPECT_EQ(with.authorization(), u"") << "the first request carries none";
  EXPECT_EQ(with.answer(answerWith(basicRefusal), true), Next::sameConnection);
  EXPECT_EQ(with.authorization(), u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n");
  // The same refusal after the header was handed out means the credentials were rejected, so
  // sending them again would not help.
  EXPECT_EQ(with.answer(answerWith(basicRefusal), true), Next::giveUp);
  EXPECT_EQ(with.failure(), u"") << "a refused Basic alone keeps the plain 407 text";
}

TEST(ProxySignOn, ANewConnectionWhenTheProxyDoesNotKeepThisOne) {
  const struct {
    const char* label;
    std::string head;
    // An unread rest of the body would be taken for the start of the next answer on that
    // connection.
    bool wholeAnswerRead;
    Next expected;
  } cases[] = {
      {"kept", basicRefusal, true, Next::sameConnection},
      {"Connection: close", std::string(basicRefusal) + "\r\nConnection: close", true,
       Next::newConnection},
      {"HTTP/1.0", "HTTP/1.0 407 x\r\nProxy-Authenticate: Basic realm=x", true,
       Next::newConnection},
      {"body not read to its end", basicRefusal, false, Next::newConnection},
  };
  for (const auto& c : cases) {
    ProxySignOn signOn(routeWith(credentials));
    EXPECT_EQ(signOn.answer(answerWith(c.head), c.wholeAnswerRead), c.expected) << c.label;
    EXPECT_EQ(signOn.authorization(), u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n") << c.label;
  }
}

TEST(ProxySignOn, UnknownSchemesAndOtherStatusesEndIt) {
  ProxySignOn unknown(routeWith(credentials));
  // Scheme names are gathered from both header lines and from the comma list in the first; the
  // parameter realm=x is not taken for a scheme.
  EXPECT_EQ(unknown.answer(answerWith("HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=x, "
                                      "Bearer\r\nProxy-Authenticate: Mutual"),
                           true),
            Next::giveUp);
  EXPECT_EQ(unknown.failure(),
            u"HTTP Result (407) Вход на прокси-сервер не удался. прокси-сервер предлагает только "
            u"неизвестные способы входа: Digest, Bearer, Mutual");

  ProxySignOn passed(routeWith(credentials));
  // Here giveUp means only that no further step is needed, which is why no failure text goes with
  // it.
  EXPECT_EQ(passed.answer(answerWith("HTTP/1.1 200 OK"), true), Next::giveUp);
  EXPECT_EQ(passed.failure(), u"");
}

TEST(ProxySignOn, AProxyThatDropsEveryConnectionGetsABoundedNumberOfLegs) {
  ProxySignOn signOn(routeWith(credentials));
  ASSERT_EQ(signOn.answer(answerWith(basicRefusal), true), Next::sameConnection);
  int reconnects = 0;
  while (signOn.connectionLost() == Next::newConnection) {
    ASSERT_LT(++reconnects, 100);
    EXPECT_EQ(signOn.authorization(), u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n");
  }
  // The leg begun by the 407 counts too: a maximum of 5, say, would allow 4 reconnects, and the
  // fifth loss would end it.
  EXPECT_EQ(reconnects + 1, ProxySignOn::maximumLegs);
  EXPECT_EQ(signOn.failure(), u"HTTP Result (407) Вход на прокси-сервер не удался. Basic: "
                              u"прокси-сервер требует вход снова и снова");
  // Nothing under way: a lost connection is not ours to retry.
  ProxySignOn idle(routeWith(credentials));
  EXPECT_EQ(idle.connectionLost(), Next::giveUp);
}

}  // namespace
}  // namespace loader
