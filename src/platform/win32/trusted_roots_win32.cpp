#include "platform/trusted_roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/win32/system_library.h"

namespace loader::platform {

namespace {

// crypt32.dll is not among the libraries Windows always takes from the system directory,
// so it is loaded by its full path rather than imported.
constexpr const wchar_t* kCrypt32 = L"crypt32.dll";
using OpenStoreFunction = HCERTSTORE(WINAPI*)(HCRYPTPROV_LEGACY, LPCWSTR);
using EnumFunction = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, PCCERT_CONTEXT);
using CloseFunction = BOOL(WINAPI*)(HCERTSTORE, DWORD);

struct StoreClose {
  void operator()(void* store) const {
    // Only a store that was opened is closed, so the library is loaded already.
    systemFunction<CloseFunction>(kCrypt32, "CertCloseStore")(static_cast<HCERTSTORE>(store), 0);
  }
};
using SystemStore = std::unique_ptr<void, StoreClose>;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

int addSystemTrustedRoots(x509_store_st* store) {
  if (store == nullptr) return 0;
  const auto openStore = systemFunction<OpenStoreFunction>(kCrypt32, "CertOpenSystemStoreW");
  const auto enumerate = systemFunction<EnumFunction>(kCrypt32, "CertEnumCertificatesInStore");
  const auto close = systemFunction<CloseFunction>(kCrypt32, "CertCloseStore");
  if (openStore == nullptr || enumerate == nullptr || close == nullptr) return 0;
  const SystemStore roots(openStore(0, L"ROOT"));
  if (!roots) return 0;
  int added = 0;
  // Each call releases the context it is given, so only a loop cut short would own one.
  const CERT_CONTEXT* context = nullptr;
  while ((context = enumerate(roots.get(), context)) != nullptr) {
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
