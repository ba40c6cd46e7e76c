#include "platform/trusted_roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

namespace loader::platform {

namespace {

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using SystemStore = std::unique_ptr<void, StoreClose>;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

int addSystemTrustedRoots(x509_store_st* store) {
  if (store == nullptr) return 0;
  const SystemStore roots(CertOpenSystemStoreW(0, L"ROOT"));
  if (!roots) return 0;
  int added = 0;
  // Each call releases the context it is given, so only a loop cut short would own one.
  const CERT_CONTEXT* context = nullptr;
  while ((context = CertEnumCertificatesInStore(roots.get(), context)) != nullptr) {
    const unsigned char* der = context->pbCertEncoded;
    const std::unique_ptr<X509, X509Free> certificate(
        d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
    if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  // A certificate OpenSSL cannot read is skipped; its errors must not reach a later
  // handshake's report.
  ERR_clear_error();
  return added;
}

}  // namespace loader::platform
