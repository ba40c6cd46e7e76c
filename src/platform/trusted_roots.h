#pragma once
// The root certificates the operating system trusts, for the TLS library's verification.

struct x509_store_st;

namespace loader::platform {

// Adds the system's trusted root certificates to `store`, next to what the TLS library's own
// default locations give. On Linux those locations are the system's bundle already, so
// nothing is added there; on Windows the certificates of the "ROOT" system store are copied.
// Returns how many certificates were added.
int addSystemTrustedRoots(x509_store_st* store);

}  // namespace loader::platform
