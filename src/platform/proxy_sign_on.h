#pragma once
// Signing on to a proxy with the system's own security packages: Kerberos through
// Negotiate, and NTLM (Windows: SSPI; Linux: GSS-API). One context per attempt on one
// connection; the caller carries the tokens in its headers.
#include <memory>

#include "base/text.h"

namespace loader::platform {

enum class SignOnPackage { negotiate, ntlm };

// Whom to sign on as: empty `user` for the logged-on user (the Windows logon, the Kerberos
// ticket cache); else the name as the user typed it ("DOMAIN\user" or "user@domain") with its
// password.
struct SignOnIdentity {
  Text user;
  Text password;
};

class SignOnContext {
 public:
  virtual ~SignOnContext() = default;
  // One leg: `received` is the proxy's token (empty on the first leg). True with the token
  // to send in `send`, which may be empty once the package is satisfied; false with the
  // system's words for what failed in `failure`.
  virtual bool step(BytesView received, Bytes& send, Text& failure) = 0;
};

// Whether this platform can speak `package` at all (a library that is missing, or a package
// the platform does not have, answers false).
bool signOnAvailable(SignOnPackage package);

// A context for the proxy `proxyHost` (the service "HTTP" on that host), or null with the
// system's words in `failure`.
std::unique_ptr<SignOnContext> startSignOn(SignOnPackage package, TextView proxyHost,
                                           const SignOnIdentity& identity, Text& failure);

}  // namespace loader::platform
