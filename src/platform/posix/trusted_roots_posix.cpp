#include "platform/trusted_roots.h"

namespace loader::platform {

// OpenSSL's default verify paths are the distribution's own certificate bundle.
int addSystemTrustedRoots(x509_store_st*) { return 0; }

}  // namespace loader::platform
