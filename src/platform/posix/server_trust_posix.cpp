#include "platform/server_trust.h"

#include <openssl/ssl.h>

namespace loader::platform {

bool prepareServerTrust(ssl_ctx_st* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) return false;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

// The library's own error lines say why it refused.
Text serverTrustRefusal(const ssl_st*) { return {}; }

}  // namespace loader::platform
