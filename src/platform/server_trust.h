#pragma once
// Whether a TLS server's certificate chain is trusted for the host name asked for, decided
// as the operating system's own programs decide it.
#include "base/text.h"

struct ssl_ctx_st;
struct ssl_st;

namespace loader::platform {

// Sets up how handshakes of `context` verify the server. On Linux the TLS library checks the
// chain against its default verify paths, the distribution's bundle (SSL_CERT_FILE and
// SSL_CERT_DIR apply, as for every program there), and the host name itself. On Windows the
// system's chain engine and its SSL policy judge the presented chain and the host name, so
// roots fetched on demand, roots of the domain's policy and the "Disallowed" store count as
// they do for any Windows program; nothing of the TLS library's own trust is used.
// False, with the TLS errors queued, when the context cannot be set up.
bool prepareServerTrust(ssl_ctx_st* context);

// The system's own reason for refusing the server in the last handshake of `tls`; empty when
// the system did not refuse it (or the TLS library decided by itself).
Text serverTrustRefusal(const ssl_st* tls);

}  // namespace loader::platform
