#pragma once
// What a proxy's 407 offers: the sign-on schemes of its Proxy-Authenticate headers, and
// whether it lets the connection stay open for the next leg. Pure: the head's bytes in,
// values out.
#include <cstddef>
#include <utility>
#include <vector>

#include "base/text.h"

namespace loader {

// The schemes the loader can speak to a proxy, strongest first.
enum class SignOnScheme { negotiate, ntlm, basic };

// The scheme's name as it stands in the headers ("Negotiate", "NTLM", "Basic").
Text signOnSchemeName(SignOnScheme scheme);

// A Negotiate or NTLM token from a proxy is a few hundred bytes (an NTLM challenge, a
// Kerberos reply); one longer than this is not taken in, however large the head may grow.
inline constexpr size_t challengeTokenLimit = 16 * 1024;

// One challenge: a scheme, then either a token (Negotiate and NTLM legs) or parameters
// (Basic's realm).
struct ProxyChallenge {
  Bytes scheme;
  // The Base64 token as sent (token68), empty when none came.
  Bytes token;
  std::vector<std::pair<Bytes, Bytes>> parameters;
  // The challenge does not follow the header's grammar, or its token is over
  // challengeTokenLimit (then `token` stays empty).
  bool malformed = false;

  bool isScheme(BytesView name) const;
};

// Every challenge of every Proxy-Authenticate line of the head (the bytes before its blank
// line), in order. Several challenges may share one line, separated by commas.
std::vector<ProxyChallenge> parseProxyChallenges(BytesView head);

// The first challenge of `scheme`, or null.
const ProxyChallenge* findChallenge(const std::vector<ProxyChallenge>& challenges,
                                    SignOnScheme scheme);

// The schemes offered that the loader may use, strongest first. Basic only when the user
// gave credentials and the proxy offers nothing stronger: a proxy that speaks Negotiate or
// NTLM gains nothing from the password in clear, and whoever answers in its name gains it
// all. A 407 that names no scheme at all is taken as Basic, the only one older proxies know.
std::vector<SignOnScheme> usableSchemes(const std::vector<ProxyChallenge>& challenges,
                                        bool ntlmAvailable, bool haveCredentials);

// Whether the challenges offer Negotiate or NTLM, which rules Basic out.
bool offersStrongerThanBasic(const std::vector<ProxyChallenge>& challenges);

// Whether the peer keeps the connection open after this answer: HTTP/1.1 unless a
// Connection or Proxy-Connection header says "close"; HTTP/1.0 only with "keep-alive".
bool connectionMayStay(BytesView head);

}  // namespace loader
