#pragma once
// Signing on to the proxy: which scheme to use and the header each leg carries. Negotiate
// and NTLM authenticate the connection, not the request, so the legs of one attempt travel
// on one connection; the driver owns that connection and asks, after each 407, whether to
// send the next leg on it, reconnect and start over, or give up.
//
// A proxy answers CONNECT itself, but passes the server's answers to a plain request on, so
// a 407 there may be the server's own. On a plain request the loader therefore signs on
// only to a proxy that answers 407 to the sign-on probe, a request for a host that cannot
// exist, which no server ever sees; every leg goes on the probe, and the request follows on
// the connection the proxy signed on (Basic: with the header it accepted).
#include <memory>
#include <vector>

#include "base/text.h"
#include "http/proxy_challenge.h"
#include "http/reply_reader.h"
#include "http/server_route.h"
#include "platform/proxy_sign_on.h"

namespace loader {

class ProxySignOn {
 public:
  // What the driver does after a 407.
  enum class Next {
    // Send the request again on the same connection, with authorization().
    sameConnection,
    // The proxy closes the connection: open a new one and send it there.
    newConnection,
    // Nothing more to try: the answer stands, and failure() says why when it is not empty.
    giveUp,
  };

  // How the requests reach the server, which says who may have sent a 407.
  enum class Way {
    // Through a CONNECT tunnel: the proxy answers CONNECT itself.
    tunnel,
    // Plain requests that the proxy passes on: a 407 counts only once the probe confirms it.
    plain,
  };

  // A proxy that keeps answering 407 gets no more than this many legs in all: the probe
  // that confirms the proxy's 407, one for Kerberos, two for NTLM, and each scheme may be
  // started over once on a new connection.
  static constexpr int maximumLegs = 8;

  explicit ProxySignOn(const ServerRoute& route, Way way = Way::tunnel);
  ~ProxySignOn();
  ProxySignOn(const ProxySignOn&) = delete;
  ProxySignOn& operator=(const ProxySignOn&) = delete;

  // The "Proxy-Authorization: ..." line with its CR LF for the next request, or empty (the
  // first request carries none: the proxy's answer says what it takes).
  const Text& authorization() const { return authorization_; }

  // True when the next request on a plain way is the sign-on probe, not the request itself.
  bool toProbe() const { return phase_ == Phase::confirming || phase_ == Phase::signingOn; }

  // After an answer with status 407 to the request or to CONNECT, and after every answer to
  // the probe: `record` holds its head, `wholeAnswerRead` whether its body was read to its
  // end (so that the connection could carry another request).
  Next answer(const ConnectionRecord& record, bool wholeAnswerRead);

  // The proxy closed a connection it had kept before answering the leg sent on it: Basic is
  // sent again on a new connection, Negotiate and NTLM start over there (once).
  Next connectionLost();

  // The user's line ("HTTP Result (407) ...") naming each scheme that failed and why; empty
  // when the plain 407 text says it all (no scheme could be tried without credentials, or
  // only Basic was tried and refused).
  const Text& failure() const { return failure_; }

 private:
  enum class Phase {
    // No 407 yet (and the only phase of the tunnel way).
    request,
    // The request got a 407: the probe, without credentials, asks the proxy itself.
    confirming,
    // The proxy asked on the probe: the legs go on the probe.
    signingOn,
    // The proxy took the last leg: the request follows.
    signedOn,
  };

  // A 407 of the proxy's own, the first (`challenged_` unset) or one after a leg.
  Next challengedBy(const std::vector<ProxyChallenge>& challenges, bool kept);
  // The plain way's answers, by phase.
  Next answerOnPlainWay(const ConnectionRecord& record, bool kept);
  // True when the legs are used up (and failure() is set).
  bool legsUsedUp();
  // Starts the scheme in progress over on a new connection, once; else the next scheme.
  Next restartScheme();
  // Starts the next usable scheme; false when none is left.
  bool startNextScheme();
  // Records why the scheme in progress failed and drops it.
  void schemeFailed(TextView why);
  // Sets failure() from what failed.
  void finishWith();
  bool startContext(SignOnScheme scheme, BytesView received);
  bool stepContext(BytesView received);

  ServerRoute route_;
  Way way_;
  Phase phase_ = Phase::request;
  platform::SignOnIdentity identity_;
  bool challenged_ = false;
  // Offered by the proxy but not tried: NTLM without the platform's support, Basic beside a
  // stronger scheme.
  bool ntlmMissing_ = false;
  bool basicWithheld_ = false;
  std::vector<SignOnScheme> remaining_;
  bool inProgress_ = false;
  SignOnScheme current_ = SignOnScheme::basic;
  bool restarted_ = false;
  std::unique_ptr<platform::SignOnContext> context_;
  int legs_ = 0;
  Text authorization_;
  // "Scheme: why" for each scheme that failed, in order.
  std::vector<Text> failures_;
  Text failure_;
};

}  // namespace loader
