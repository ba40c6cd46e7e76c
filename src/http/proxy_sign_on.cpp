#include "http/proxy_sign_on.h"

#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "http/request_text.h"
#include "http/server_address.h"

namespace loader {

namespace {

constexpr char16_t refusedText[] = u"прокси-сервер отклонил вход";
constexpr char16_t badTokenText[] = u"прокси-сервер прислал неверный ответ";
constexpr char16_t closedText[] = u"прокси-сервер закрывает соединение посреди входа";
constexpr char16_t endlessText[] = u"прокси-сервер требует вход снова и снова";
constexpr char16_t unknownText[] = u"прокси-сервер предлагает только неизвестные способы входа: ";
constexpr char16_t wrongPasswordText[] = u"не верно указаны имя пользователя или пароль";
constexpr char16_t basicWithheldText[] =
    u"не отправляется: прокси-сервер предлагает способ надёжнее, а пароль ушёл бы открытым "
    u"текстом";
constexpr char16_t ntlmMissingText[] = u"в системе нет поддержки NTLM";
constexpr char16_t askedAgainText[] = u"прокси-сервер принял вход, но снова ответил 407";
constexpr char16_t serverAskedText[] =
    u"Вход на прокси-сервер требует сервер обновлений, а не прокси-сервер: имя и пароль ему "
    u"не отправляются";

platform::SignOnPackage packageOf(SignOnScheme scheme) {
  return scheme == SignOnScheme::negotiate ? platform::SignOnPackage::negotiate
                                           : platform::SignOnPackage::ntlm;
}

// The head of the answer in `record`: its bytes before the blank line.
BytesView headOf(const ConnectionRecord& record) {
  const ReplyBuffer& reply = record.reply;
  if (reply.position < 4 || reply.position > reply.bytes.size()) return BytesView();
  return BytesView(reinterpret_cast<const char*>(reply.bytes.data()), reply.position - 4);
}

Text schemeList(const std::vector<ProxyChallenge>& challenges) {
  Text names;
  for (const ProxyChallenge& challenge : challenges) {
    if (!names.empty()) names += u", ";
    names += fromSingleBytes(challenge.scheme);
  }
  return names;
}

}  // namespace

ProxySignOn::ProxySignOn(const ServerRoute& route, Way way) : route_(route), way_(way) {
  if (!route_.proxyCredentials.empty()) {
    const Text decoded = base64DecodeText(route_.proxyCredentials);
    identity_.user = textBefore(decoded, u':');
    identity_.password = textAfter(decoded, u':');
  }
}

ProxySignOn::~ProxySignOn() = default;

ProxySignOn::Next ProxySignOn::answer(const ConnectionRecord& record, bool wholeAnswerRead) {
  const bool kept = wholeAnswerRead && connectionMayStay(headOf(record));
  if (way_ == Way::plain) return answerOnPlainWay(record, kept);
  if (record.statusCode != 407) return Next::giveUp;
  if (legsUsedUp()) return Next::giveUp;
  return challengedBy(parseProxyChallenges(headOf(record)), kept);
}

ProxySignOn::Next ProxySignOn::answerOnPlainWay(const ConnectionRecord& record, bool kept) {
  const bool challenge = record.statusCode == 407;
  if (phase_ == Phase::request && !challenge) return Next::giveUp;
  if (legsUsedUp()) return Next::giveUp;
  switch (phase_) {
    case Phase::request:
      // The proxy or the server: nothing of ours goes out until the probe says which.
      phase_ = Phase::confirming;
      return kept ? Next::sameConnection : Next::newConnection;
    case Phase::confirming:
      if (!challenge) {
        // The proxy lets a request through without sign-on: the 407 was the server's.
        failure_ = formatText(u"HTTP Result (%lu) %s", {uint32_t{407}, Text(serverAskedText)});
        return Next::giveUp;
      }
      phase_ = Phase::signingOn;
      return challengedBy(parseProxyChallenges(headOf(record)), kept);
    case Phase::signingOn:
      if (challenge) return challengedBy(parseProxyChallenges(headOf(record)), kept);
      // The proxy took the leg and answered the probe for itself: the request follows, on
      // this connection when it was signed on (Negotiate, NTLM) rather than the request.
      phase_ = Phase::signedOn;
      if (current_ == SignOnScheme::basic) return kept ? Next::sameConnection : Next::newConnection;
      authorization_.clear();
      if (kept) return Next::sameConnection;
      return restartScheme();
    case Phase::signedOn:
      // No leg ever goes on the request itself: whoever asks now gets nothing more.
      if (inProgress_) schemeFailed(askedAgainText);
      finishWith();
      return Next::giveUp;
  }
  return Next::giveUp;
}

ProxySignOn::Next ProxySignOn::challengedBy(const std::vector<ProxyChallenge>& challenges,
                                            bool kept) {
  if (!challenged_) {
    challenged_ = true;
    const bool ntlmAvailable = platform::signOnAvailable(platform::SignOnPackage::ntlm);
    const bool withCredentials = !identity_.user.empty();
    remaining_ = usableSchemes(challenges, ntlmAvailable, withCredentials);
    if (remaining_.empty() && !challenges.empty() &&
        usableSchemes(challenges, true, true).empty()) {
      failures_.push_back(unknownText + schemeList(challenges));
    }
    ntlmMissing_ = !ntlmAvailable && findChallenge(challenges, SignOnScheme::ntlm) != nullptr;
    basicWithheld_ = withCredentials && offersStrongerThanBasic(challenges) &&
                     findChallenge(challenges, SignOnScheme::basic) != nullptr;
  } else if (inProgress_) {
    const ProxyChallenge* challenge = findChallenge(challenges, current_);
    if (current_ != SignOnScheme::basic && challenge != nullptr && challenge->malformed) {
      schemeFailed(badTokenText);
    } else if (current_ == SignOnScheme::basic || challenge == nullptr ||
               challenge->token.empty()) {
      // A challenge without a token after ours: the credentials were not accepted.
      schemeFailed(current_ == SignOnScheme::basic ? wrongPasswordText : refusedText);
    } else if (!kept) {
      // The legs of one exchange belong to one connection: start over once on a new one.
      return restartScheme();
    } else {
      const Bytes token = base64DecodeBytes(fromSingleBytes(challenge->token));
      if (token.empty()) {
        schemeFailed(badTokenText);
      } else if (stepContext(token)) {
        return Next::sameConnection;
      }
    }
  }

  if (!startNextScheme()) {
    finishWith();
    return Next::giveUp;
  }
  return kept ? Next::sameConnection : Next::newConnection;
}

ProxySignOn::Next ProxySignOn::connectionLost() {
  if (legsUsedUp()) return Next::giveUp;
  // The probe that asks the proxy without credentials is simply asked again.
  if (phase_ == Phase::confirming) return Next::newConnection;
  if (!inProgress_) return Next::giveUp;
  if (current_ == SignOnScheme::basic) return Next::newConnection;
  return restartScheme();
}

bool ProxySignOn::legsUsedUp() {
  if (++legs_ <= maximumLegs) return false;
  if (inProgress_) {
    schemeFailed(endlessText);
  } else {
    failures_.emplace_back(endlessText);
  }
  finishWith();
  return true;
}

ProxySignOn::Next ProxySignOn::restartScheme() {
  // A connection's sign-on starts over with its legs, which never go on the request itself.
  if (way_ == Way::plain) phase_ = Phase::signingOn;
  if (restarted_) {
    schemeFailed(closedText);
  } else {
    restarted_ = true;
    if (startContext(current_, BytesView())) return Next::newConnection;
  }
  if (!startNextScheme()) {
    finishWith();
    return Next::giveUp;
  }
  return Next::newConnection;
}

bool ProxySignOn::startNextScheme() {
  while (!remaining_.empty()) {
    const SignOnScheme scheme = remaining_.front();
    remaining_.erase(remaining_.begin());
    restarted_ = false;
    if (scheme == SignOnScheme::basic) {
      current_ = scheme;
      inProgress_ = true;
      context_.reset();
      authorization_ = u"Proxy-Authorization: Basic " + route_.proxyCredentials + u"\r\n";
      return true;
    }
    if (startContext(scheme, BytesView())) return true;
  }
  return false;
}

bool ProxySignOn::startContext(SignOnScheme scheme, BytesView received) {
  current_ = scheme;
  inProgress_ = true;
  Text why;
  context_ = platform::startSignOn(packageOf(scheme), route_.proxy.host.text,
                                   identity_, why);
  if (!context_) {
    schemeFailed(why);
    return false;
  }
  return stepContext(received);
}

bool ProxySignOn::stepContext(BytesView received) {
  Bytes token;
  Text why;
  if (!context_->step(received, token, why)) {
    schemeFailed(why);
    return false;
  }
  if (token.empty()) {
    // The package is satisfied, yet the proxy still asks: it did not accept us.
    schemeFailed(refusedText);
    return false;
  }
  authorization_ = u"Proxy-Authorization: " + signOnSchemeName(current_) + u" " +
                   base64EncodeBytes(token) + u"\r\n";
  return true;
}

void ProxySignOn::schemeFailed(TextView why) {
  failures_.push_back(signOnSchemeName(current_) + u": " + Text(why));
  inProgress_ = false;
  context_.reset();
  authorization_.clear();
}

void ProxySignOn::finishWith() {
  // A refused Basic alone is what the plain 407 text already says.
  const bool onlyBasic =
      failures_.size() == 1 && failures_.front() == u"Basic: " + Text(wrongPasswordText);
  // Offered, but not tried: said after what was, so that each offered scheme is named.
  if (ntlmMissing_) failures_.push_back(u"NTLM: " + Text(ntlmMissingText));
  if (basicWithheld_) failures_.push_back(u"Basic: " + Text(basicWithheldText));
  if (failures_.empty() || onlyBasic) return;
  Text joined;
  for (const Text& part : failures_) {
    if (!joined.empty()) joined += u"; ";
    joined += part;
  }
  failure_ = formatText(u"HTTP Result (%lu) %s",
                        {uint32_t{407}, u"Вход на прокси-сервер не удался. " + joined});
}

}  // namespace loader
