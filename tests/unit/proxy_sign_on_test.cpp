/*
 * Drives ProxySignOn through whole sign-on conversations with made-up replies in place of a live
 * proxy. A test builds a route, then reports what became of each request through answer() or
 * connectionLost(). The returned Next says whether to send again and on which connection, and
 * authorization() and toProbe() then describe that next request. Once giveUp comes back, failure()
 * holds the text for the user, or is empty when there is nothing to add. The object carries its
 * state from leg to leg, so the order of calls matters and each case starts with a fresh one.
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
  ConnectionRecord record;
  const std::string whole = head + "\r\n\r\n";
  record.reply.bytes.assign(whole.begin(), whole.end());
  // The position stands just past the blank line that ends the head, so the record holds a
  // complete head and no body.
  record.reply.position = static_cast<uint32_t>(whole.size());
  // "HTTP/1.1 " is nine characters long, so the three digits at offset 9 are the status: "HTTP/1.1
  // 407 x" gives 407. A head passed in must keep that shape, or stoul throws.
  record.statusCode = static_cast<uint32_t>(std::stoul(head.substr(9, 3)));
  return record;
}

ServerRoute routeWith(const char16_t* credentials) {
  ServerRoute route;
  route.server = readServerAddress(u"updates.example:80").address;
  route.proxyEnabled = true;
  route.proxy = readProxyAddress(u"proxy.example:3128").address;
  // Already in Base64, as it will stand after "Basic " in the header. An empty string means the
  // user gave no credentials.
  route.proxyCredentials = credentials;
  return route;
}

// Has no line break at its end: answerWith adds the blank line, and a test can append further
// headers first.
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
  // The same connection serves because the reply is HTTP/1.1, names no close and was read to its
  // end.
  EXPECT_EQ(with.answer(answerWith(basicRefusal), true), Next::sameConnection);
  EXPECT_EQ(with.authorization(), u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n");
  // The same refusal now answers a request that carried Basic, so it means the credentials were
  // turned down; sending them again would change nothing.
  EXPECT_EQ(with.answer(answerWith(basicRefusal), true), Next::giveUp);
  EXPECT_EQ(with.failure(), u"") << "a refused Basic alone keeps the plain 407 text";
}

TEST(ProxySignOn, ANewConnectionWhenTheProxyDoesNotKeepThisOne) {
  const struct {
    const char* label;
    std::string head;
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
    // A new object for each case, since a second 407 to the same one would count as Basic refused.
    ProxySignOn signOn(routeWith(credentials));
    EXPECT_EQ(signOn.answer(answerWith(c.head), c.wholeAnswerRead), c.expected) << c.label;
    // Basic carries no state of the connection, so the header is the same whether or not a new one
    // is opened.
    EXPECT_EQ(signOn.authorization(), u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n") << c.label;
  }
}

TEST(ProxySignOn, UnknownSchemesAndOtherStatusesEndIt) {
  ProxySignOn unknown(routeWith(credentials));
  EXPECT_EQ(unknown.answer(answerWith("HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=x, "
                                      "Bearer\r\nProxy-Authenticate: Mutual"),
                           true),
            Next::giveUp);
  // The text lists the schemes in the order offered, gathered from both header lines and without
  // their parameters: "Digest realm=x" appears as Digest.
  EXPECT_EQ(unknown.failure(),
            u"HTTP Result (407) Вход на прокси-сервер не удался. прокси-сервер предлагает только "
            u"неизвестные способы входа: Digest, Bearer, Mutual");

  ProxySignOn passed(routeWith(credentials));
  // giveUp means only that no further leg is due. After a 200 it is the normal end, told from a
  // failed sign-on by the empty failure text.
  EXPECT_EQ(passed.answer(answerWith("HTTP/1.1 200 OK"), true), Next::giveUp);
  EXPECT_EQ(passed.failure(), u"");
}

TEST(ProxySignOn, AProxyThatDropsEveryConnectionGetsABoundedNumberOfLegs) {
  ProxySignOn signOn(routeWith(credentials));
  ASSERT_EQ(signOn.answer(answerWith(basicRefusal), true), Next::sameConnection);
  int reconnects = 0;
  while (signOn.connectionLost() == Next::newConnection) {
    // Keeps the loop finite should the bound ever fail to work. It also means maximumLegs can be
    // at most 100 for this test to pass.
    ASSERT_LT(++reconnects, 100);
    EXPECT_EQ(signOn.authorization(), u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n");
  }
  // The added one is the leg that the first 407 called for; each lost connection after it uses up
  // one more from the same allowance.
  EXPECT_EQ(reconnects + 1, ProxySignOn::maximumLegs);
  EXPECT_EQ(signOn.failure(), u"HTTP Result (407) Вход на прокси-сервер не удался. Basic: "
                              u"прокси-сервер требует вход снова и снова");
  // Nothing under way: a lost connection is not ours to retry.
  ProxySignOn idle(routeWith(credentials));
  EXPECT_EQ(idle.connectionLost(), Next::giveUp);

  // The probe that asks the proxy itself is asked again, within the same bound, and never
  // with credentials; what ends it names no scheme, since the proxy never offered one.
  ProxySignOn confirming(routeWith(credentials), ProxySignOn::Way::plain);
  // On the plain way the first 407 does not release the credentials. It only leads to a probe, and
  // that probe is what keeps getting lost below.
  ASSERT_EQ(confirming.answer(answerWith(basicRefusal), true), Next::sameConnection);
  reconnects = 0;
  while (confirming.connectionLost() == Next::newConnection) {
    ASSERT_LT(++reconnects, 100);
    EXPECT_TRUE(confirming.toProbe());
    EXPECT_EQ(confirming.authorization(), u"");
  }
  EXPECT_EQ(reconnects + 1, ProxySignOn::maximumLegs);
  EXPECT_EQ(confirming.failure(), u"HTTP Result (407) Вход на прокси-сервер не удался. "
                                  u"прокси-сервер требует вход снова и снова");
}

// A 407 offering `offers` (one Proxy-Authenticate line each; none for an empty list).
std::string refusalOffering(const std::vector<std::string>& offers) {
  std::string head = "HTTP/1.1 407 Proxy Authentication Required";
  for (const std::string& offer : offers) head += "\r\nProxy-Authenticate: " + offer;
  return head;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool isBasic(const Text& authorization) {
  return authorization.rfind(u"Proxy-Authorization: Basic ", 0) == 0;
}

// The reason given for holding Basic back: the proxy offers a stronger method, and the password
// would have gone in clear text. It must match the end of the failure text exactly.
constexpr char16_t basicWithheld[] =
    u"Basic: не отправляется: прокси-сервер предлагает способ надёжнее, а пароль ушёл бы "
    u"открытым текстом";

TEST(ProxySignOn, BasicGoesOnlyToAProxyThatOffersNothingStronger) {
  const struct {
    const char* label;
    std::vector<std::string> offers;
    bool basicSent;
  } cases[] = {
      {"Negotiate, NTLM and Basic", {"Negotiate", "NTLM", "Basic realm=\"x\""}, false},
      {"NTLM and Basic in one line", {"NTLM, Basic realm=x"}, false},
      {"Basic first, then Negotiate", {"Basic realm=x", "Negotiate"}, false},
      {"Basic alone", {"Basic realm=x"}, true},
      {"no scheme named, as older proxies send", {}, true},
  };
  for (const auto& c : cases) {
    ProxySignOn signOn(routeWith(credentials));
    // Every leg is refused the same way, until the sign-on gives up.
    const ConnectionRecord refusal = answerWith(refusalOffering(c.offers));
    bool basicSent = false;
    int legs = 0;
    // How many legs Negotiate or NTLM take is left open, so the loop runs until giveUp and only
    // bounds the count. With Basic alone the first refusal brings out the Basic header and the
    // second ends it.
    while (signOn.answer(refusal, true) != Next::giveUp) {
      ASSERT_LT(++legs, 20) << c.label;
      // Remembers Basic from any leg, since a later leg would otherwise hide that the password had
      // already gone out.
      basicSent = basicSent || isBasic(signOn.authorization());
    }
    EXPECT_EQ(basicSent, c.basicSent) << c.label;
    if (!c.basicSent) {
      // Each offered scheme is named: those tried with why, Basic last as not sent.
      const Text& failure = signOn.failure();
      EXPECT_EQ(failure.rfind(u"HTTP Result (407) Вход на прокси-сервер не удался. ", 0), 0u)
          << c.label << ": " << toUtf8(failure);
      EXPECT_TRUE(failure.ends_with(basicWithheld)) << c.label << ": " << toUtf8(failure);
      const std::string offered = refusalOffering(c.offers);
      for (const char* scheme : {"Negotiate", "NTLM"}) {
        // Compares two yes-or-no answers, so it fails both when an offered scheme is left out and
        // when one that was not offered is named. For "NTLM, Basic realm=x" the text must have
        // "NTLM: " and no "Negotiate: ".
        EXPECT_EQ(failure.find(asciiText(scheme) + u": ") != Text::npos,
                  offered.find(scheme) != std::string::npos)
            << c.label << ": " << toUtf8(failure);
      }
    }
  }
  // Without credentials Basic is no option at all, so nothing is said of withholding it.
  ProxySignOn without(routeWith(u""));
  // The loop body is empty because only the final text matters here.
  while (without.answer(answerWith(refusalOffering({"NTLM", "Basic realm=x"})), true) !=
         Next::giveUp) {
  }
  EXPECT_EQ(without.failure().find(u"Basic"), Text::npos) << toUtf8(without.failure());
}

// The plain way: what is sent after each answer, and to whom. `answer` is the head of the
// answer to what went before (null: the connection was lost without one).
struct PlainLeg {
  const char* answer;
  // This and the two fields below are what the sign-on should say after the answer. On a giveUp
  // leg the last two are not compared, as no request follows.
  Next next;
  bool toProbe;
  const char16_t* authorization;
};

// Takes the sign-on by reference so that the caller can check failure() on the same object
// afterwards.
void walkPlainWay(const char* label, const std::vector<PlainLeg>& legs, ProxySignOn& signOn) {
  EXPECT_FALSE(signOn.toProbe()) << label << ": the request goes first";
  EXPECT_EQ(signOn.authorization(), u"") << label;
  for (size_t i = 0; i < legs.size(); ++i) {
    const PlainLeg& leg = legs[i];
    // A null answer must go to connectionLost(), which repeats the leg under way; answer() would
    // need a status to judge by.
    const Next next = leg.answer == nullptr ? signOn.connectionLost()
                                            : signOn.answer(answerWith(leg.answer), true);
    EXPECT_EQ(next, leg.next) << label << ", leg " << i;
    // Anything listed after a giveUp leg would not be looked at, so such a leg belongs at the end
    // of its list.
    if (next == Next::giveUp) break;
    EXPECT_EQ(signOn.toProbe(), leg.toProbe) << label << ", leg " << i;
    EXPECT_EQ(signOn.authorization(), leg.authorization) << label << ", leg " << i;
  }
}

constexpr char16_t basicLine[] = u"Proxy-Authorization: Basic dXNlcjpwdw==\r\n";

// On a plain way a 407 may come from the server behind the proxy, which must not receive the
// proxy's password. The probe settles who asked: if it too gets a 407, the proxy wants a sign-on;
// if it gets another status without credentials, the first 407 was the server's.
TEST(ProxySignOn, OnAPlainWayOnlyTheProxysOwn407GetsCredentials) {
  const char* const basicOnly = basicRefusal;
  const char* const strongAndBasic =
      "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=x";
  // Stands for whatever the proxy says to the probe once it no longer asks for a sign-on. The
  // status need not be a success: the last case uses a 401 in the same role.
  const char* const proxyError = "HTTP/1.1 503 Service Unavailable";
  const struct {
    const char* label;
    std::vector<PlainLeg> legs;
    const char16_t* failure;
  } cases[] = {
      {"the proxy lets the probe through: the 407 was the server's",
       {{basicOnly, Next::sameConnection, true, u""}, {proxyError, Next::giveUp, false, u""}},
       u"HTTP Result (407) Вход на прокси-сервер требует сервер обновлений, а не "
       u"прокси-сервер: имя и пароль ему не отправляются"},
      {"the proxy asks on the probe: Basic on the probe, then on the request",
       {{basicOnly, Next::sameConnection, true, u""},
        {basicOnly, Next::sameConnection, true, basicLine},
        {proxyError, Next::sameConnection, false, basicLine},
        // Refused again on the request itself: no further leg goes anywhere.
        {basicOnly, Next::giveUp, false, u""}},
       u"HTTP Result (407) Вход на прокси-сервер не удался. Basic: прокси-сервер принял вход, "
       u"но снова ответил 407"},
      {"the proxy's own 407 decides, not the one the request got",
       {{basicOnly, Next::sameConnection, true, u""},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=x", Next::giveUp, false, u""}},
       u"HTTP Result (407) Вход на прокси-сервер не удался. прокси-сервер предлагает только "
       u"неизвестные способы входа: Digest"},
      {"a connection lost before the probe's answer: the probe again, still without",
       {{basicOnly, Next::sameConnection, true, u""},
        {nullptr, Next::newConnection, true, u""},
        {basicOnly, Next::sameConnection, true, basicLine},
        {nullptr, Next::newConnection, true, basicLine},
        {"HTTP/1.1 401 Unauthorized", Next::sameConnection, false, basicLine}},
       u""},
  };
  for (const auto& c : cases) {
    ProxySignOn signOn(routeWith(credentials), ProxySignOn::Way::plain);
    walkPlainWay(c.label, c.legs, signOn);
    EXPECT_EQ(signOn.failure(), c.failure) << c.label << ": " << toUtf8(signOn.failure());
  }

  // The proxy's own challenge offers NTLM beside Basic: whatever the request's 407 said,
  // Basic goes nowhere.
  ProxySignOn strong(routeWith(credentials), ProxySignOn::Way::plain);
  // This 407 answers the request and offers only Basic. The ones in the loop answer the probe and
  // add NTLM, and it is those that must decide.
  ASSERT_EQ(strong.answer(answerWith(basicOnly), true), Next::sameConnection);
  bool basicSent = false;
  // The body runs only for legs still to be sent. Where NTLM cannot be started the first answer
  // may already give up, and the two checks after the loop still hold.
  for (int legs = 0; strong.answer(answerWith(strongAndBasic), true) != Next::giveUp;) {
    ASSERT_LT(++legs, 20);
    EXPECT_TRUE(strong.toProbe()) << "every leg goes on the probe";
    basicSent = basicSent || isBasic(strong.authorization());
  }
  EXPECT_FALSE(basicSent);
  EXPECT_TRUE(strong.failure().ends_with(basicWithheld)) << toUtf8(strong.failure());
}

}  // namespace
}  // namespace loader
