#include "platform/server_trust.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "platform/win32/chain_trust.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {

namespace {

// crypt32.dll is not among the libraries Windows always takes from the system directory,
// so it is loaded by its full path rather than imported.
constexpr const wchar_t* kCrypt32 = L"crypt32.dll";

struct Crypt32 {
  decltype(&CertOpenStore) openStore;
  decltype(&CertCloseStore) closeStore;
  decltype(&CertAddEncodedCertificateToStore) addEncoded;
  decltype(&CertFreeCertificateContext) freeCertificate;
  decltype(&CertGetCertificateChain) getChain;
  decltype(&CertFreeCertificateChain) freeChain;
  decltype(&CertVerifyCertificateChainPolicy) verifyPolicy;
};

// Null when the system lacks one of them.
const Crypt32* crypt32() {
  static const Crypt32 functions{
      systemFunction<decltype(&CertOpenStore)>(kCrypt32, "CertOpenStore"),
      systemFunction<decltype(&CertCloseStore)>(kCrypt32, "CertCloseStore"),
      systemFunction<decltype(&CertAddEncodedCertificateToStore)>(
          kCrypt32, "CertAddEncodedCertificateToStore"),
      systemFunction<decltype(&CertFreeCertificateContext)>(kCrypt32,
                                                            "CertFreeCertificateContext"),
      systemFunction<decltype(&CertGetCertificateChain)>(kCrypt32, "CertGetCertificateChain"),
      systemFunction<decltype(&CertFreeCertificateChain)>(kCrypt32, "CertFreeCertificateChain"),
      systemFunction<decltype(&CertVerifyCertificateChainPolicy)>(
          kCrypt32, "CertVerifyCertificateChainPolicy"),
  };
  const bool complete = functions.openStore && functions.closeStore && functions.addEncoded &&
                        functions.freeCertificate && functions.getChain &&
                        functions.freeChain && functions.verifyPolicy;
  return complete ? &functions : nullptr;
}

// Only what was created through crypt32() is released, so the functions exist.
struct StoreClose {
  void operator()(void* store) const { crypt32()->closeStore(store, 0); }
};
struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const {
    crypt32()->freeCertificate(certificate);
  }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { crypt32()->freeChain(chain); }
};
using MemoryStore = std::unique_ptr<void, StoreClose>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct OpenSslFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};

// The system's verdict of a refused server travels with its connection until the handshake
// has failed and the connection reports why.
void freeRefusal(void*, void* refusal, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Text*>(refusal);
}

int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
  return index;
}

void recordRefusal(SSL* tls, Text text) {
  const int index = refusalIndex();
  if (index < 0) return;
  Text* const previous = static_cast<Text*>(SSL_get_ex_data(tls, index));
  auto refusal = std::make_unique<Text>(std::move(text));
  if (SSL_set_ex_data(tls, index, refusal.get()) != 1) return;
  refusal.release();
  delete previous;
}

// The name the certificate must be valid for, as the connection was told it: a host name,
// or an IP address (`isAddress` set).
std::wstring expectedName(SSL* tls, bool& isAddress) {
  X509_VERIFY_PARAM* parameters = SSL_get0_param(tls);
  isAddress = false;
  if (const char* host = X509_VERIFY_PARAM_get0_host(parameters, 0)) {
    return std::wstring(host, host + std::char_traits<char>::length(host));
  }
  const std::unique_ptr<char, OpenSslFree> address(X509_VERIFY_PARAM_get1_ip_asc(parameters));
  if (address) {
    isAddress = true;
    const std::string text(address.get());
    return std::wstring(text.begin(), text.end());
  }
  return {};
}

// The SSL policy's flag that leaves the name to the caller (SECURITY_FLAG_IGNORE_CERT_CN_INVALID
// of the system's HTTP headers).
constexpr DWORD ignoreCertificateName = 0x00001000;

bool addEncoded(void* store, X509* certificate, const CERT_CONTEXT** added) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return false;
  const std::unique_ptr<unsigned char, OpenSslFree> owned(der);
  return crypt32()->addEncoded(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                               static_cast<DWORD>(length), CERT_STORE_ADD_USE_EXISTING,
                               added) != FALSE;
}

// 0 when the system trusts `leaf`, with the other certificates the server presented, as a
// TLS server certificate for `name`; otherwise the system's error code. For an IP address the
// certificate's own IP entries are compared here: the SSL policy of some Windows versions,
// and Wine's, match a server name against DNS entries only. Trust in the chain stays the
// system's.
DWORD systemVerdict(X509* leaf, STACK_OF(X509) * presented, const std::wstring& name,
                    bool isAddress) {
  const Crypt32* api = crypt32();
  if (api == nullptr) return GetLastError() != 0 ? GetLastError() : ERROR_PROC_NOT_FOUND;
  if (leaf == nullptr || name.empty()) return static_cast<DWORD>(CERT_E_CN_NO_MATCH);
  if (isAddress) {
    const std::string address(name.begin(), name.end());
    if (X509_check_ip_asc(leaf, address.c_str(), 0) != 1) {
      return static_cast<DWORD>(CERT_E_CN_NO_MATCH);
    }
  }

  // The presented chain serves only to find intermediates; trust comes from the system's
  // stores alone.
  const MemoryStore store(api->openStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return GetLastError();
  const CERT_CONTEXT* leafContext = nullptr;
  if (!addEncoded(store.get(), leaf, &leafContext)) return GetLastError();
  const Certificate leafCertificate(leafContext);
  for (int i = 0; i < sk_X509_num(presented); ++i) {
    X509* other = sk_X509_value(presented, i);
    if (X509_cmp(other, leaf) != 0) addEncoded(store.get(), other, nullptr);
  }

  LPSTR serverUsage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainParameters{};
  chainParameters.cbSize = sizeof chainParameters;
  chainParameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainParameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainParameters.RequestedUsage.Usage.rgpszUsageIdentifier = serverUsage;
  // No revocation check, as the system's HTTP clients do by default.
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!api->getChain(nullptr, leafCertificate.get(), nullptr, store.get(), &chainParameters, 0,
                     nullptr, &built)) {
    return GetLastError();
  }
  const Chain chain(built);
  // A chain that does not end at a trusted root is refused here too: Wine's SSL policy lets
  // a partial chain (a server of an unknown authority that sends only its own certificate)
  // pass, where Windows says CERT_E_CHAINING.
  if (const DWORD refused = chainStatusError(chain->TrustStatus.dwErrorStatus)) return refused;

  std::wstring serverName = name;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslParameters{};
  sslParameters.cbSize = sizeof sslParameters;
  sslParameters.dwAuthType = AUTHTYPE_SERVER;
  sslParameters.pwszServerName = serverName.data();
  if (isAddress) sslParameters.fdwChecks = ignoreCertificateName;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &sslParameters;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!api->verifyPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return GetLastError();
  }
  return status.dwError;
}

// Takes the place of the TLS library's own chain verification.
int verifyWithSystem(X509_STORE_CTX* verification, void*) {
  auto* tls = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(verification, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (tls == nullptr) return 0;
  bool isAddress = false;
  const std::wstring name = expectedName(tls, isAddress);
  const DWORD verdict = systemVerdict(X509_STORE_CTX_get0_cert(verification),
                                      X509_STORE_CTX_get0_untrusted(verification), name,
                                      isAddress);
  if (verdict == 0) {
    X509_STORE_CTX_set_error(verification, X509_V_OK);
    return 1;
  }
  recordRefusal(tls,
                verdictMessage(verdict, L"Сертификат сервера не прошёл проверку (0x%08lX)."));
  X509_STORE_CTX_set_error(verification, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

bool prepareServerTrust(ssl_ctx_st* context) {
  // No verify paths of the library's own: a certificate file or folder there, or one named
  // by SSL_CERT_FILE or SSL_CERT_DIR, must never add to what Windows trusts.
  SSL_CTX_set_cert_verify_callback(context, verifyWithSystem, nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

Text serverTrustRefusal(const ssl_st* tls) {
  const int index = refusalIndex();
  if (tls == nullptr || index < 0) return {};
  const auto* refusal = static_cast<const Text*>(SSL_get_ex_data(tls, index));
  return refusal != nullptr ? *refusal : Text();
}

}  // namespace loader::platform
