// Linux stand-in for the system's trust verification of executable images: an Authenticode
// check with libcrypto against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR apply).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/mman.h>

#include <limits>
#include <memory>

#include "base/authenticode.h"
#include "platform/files.h"
#include "platform/signature.h"

namespace loader::platform {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
struct SignerStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using SignerStack = std::unique_ptr<STACK_OF(X509), SignerStackFree>;

// The texts the system gives for the corresponding trust results.
constexpr char16_t noSignatureText[] = u"No signature was present in the subject.";
constexpr char16_t badDigestText[] = u"The digital signature of the object did not verify.";
constexpr char16_t unknownFormText[] =
    u"The form specified for the subject is not one supported or known by the specified trust "
    u"provider.";
constexpr char16_t untrustedRootText[] =
    u"A certificate chain processed, but terminated in a root certificate which is not trusted "
    u"by the trust provider.";
constexpr char16_t chainingText[] =
    u"A certificate chain could not be built to a trusted root authority.";
constexpr char16_t expiredText[] =
    u"A required certificate is not within its validity period when verifying against the "
    u"current system clock or the timestamp in the signed file.";
constexpr char16_t wrongUsageText[] = u"The certificate is not valid for the requested usage.";
constexpr char16_t unreadableText[] = u"The file could not be read.";

const EVP_MD* digestOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sha384: return EVP_sha384();
    case DigestAlgorithm::sha512: return EVP_sha512();
    case DigestAlgorithm::unknown: break;
  }
  return nullptr;
}

bool imageDigestMatches(std::span<const uint8_t> image, const AuthenticodeLayout& layout,
                        const IndirectDataDigest& signedDigest) {
  const EVP_MD* md = digestOf(signedDigest.algorithm);
  if (!md) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  for (const ByteRange& range : layout.hashedRanges) {
    if (EVP_DigestUpdate(ctx.get(), image.data() + range.offset, range.length) != 1) return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
  return length == signedDigest.digest.size() &&
         std::equal(digest, digest + length, signedDigest.digest.begin());
}

Text withDetail(const char16_t* text, const char* detail) {
  Text result = text;
  if (detail && *detail) result += u" (" + fromUtf8(detail) + u")";
  return result;
}

Text chainErrorText(int code) {
  const char* detail = X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return withDetail(expiredText, detail);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED: return withDetail(untrustedRootText, detail);
    default: return withDetail(chainingText, detail);
  }
}

// Whether libcrypto has every digest the signature lists, looked up as PKCS7_verify looks them
// up. With one missing, PKCS7_verify of OpenSSL 3.0 fails after copying the content into a
// buffer it never frees; such a signature is refused here before that call.
bool digestsAvailable(const STACK_OF(X509_ALGOR) * algorithms) {
  for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
    const X509_ALGOR* algorithm = sk_X509_ALGOR_value(algorithms, i);
    const char* name = OBJ_nid2sn(OBJ_obj2nid(algorithm->algorithm));
    ERR_set_mark();
    EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    const bool available = fetched != nullptr || EVP_get_digestbyname(name) != nullptr;
    EVP_MD_free(fetched);
    ERR_pop_to_mark();
    if (!available) return false;
  }
  return true;
}

bool verifyImage(std::span<const uint8_t> image, Text& error, Bytes* signerCertificate) {
  AuthenticodeLayout layout;
  switch (parseAuthenticodeLayout(image, layout)) {
    case ImageCheck::ok: break;
    case ImageCheck::notAnImage: error = unknownFormText; return false;
    case ImageCheck::noSignature: error = noSignatureText; return false;
    case ImageCheck::malformed: error = badDigestText; return false;
  }

  const unsigned char* der = layout.signedData.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(layout.signedData.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign->contents) {
    error = badDigestText;
    return false;
  }
  PKCS7* content = p7->d.sign->contents;
  ASN1_TYPE* other = content->d.other;
  // SPC_INDIRECT_DATA_OBJID: the only content an Authenticode signature carries.
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, content->type, 1);
  if (Bytes(oid) != "1.3.6.1.4.1.311.2.1.4" || !other || other->type != V_ASN1_SEQUENCE) {
    error = badDigestText;
    return false;
  }
  const std::span<const uint8_t> indirect(other->value.sequence->data,
                                          static_cast<size_t>(other->value.sequence->length));
  IndirectDataDigest signedDigest;
  if (!parseIndirectData(indirect, signedDigest) ||
      !imageDigestMatches(image, layout, signedDigest)) {
    error = badDigestText;
    return false;
  }

  // The signature over the content (and its messageDigest attribute); the chain is checked
  // below, where its failure can be told apart.
  BioPtr signedContent(BIO_new_mem_buf(signedDigest.signedContent.data(),
                                       static_cast<int>(signedDigest.signedContent.size())));
  if (!signedContent || !digestsAvailable(p7->d.sign->md_algs) ||
      PKCS7_verify(p7.get(), nullptr, nullptr, signedContent.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    ERR_clear_error();
    error = badDigestText;
    return false;
  }
  SignerStack signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) {
    ERR_clear_error();
    error = badDigestText;
    return false;
  }
  X509* signer = sk_X509_value(signers.get(), 0);

  StorePtr store(X509_STORE_new());
  StoreCtxPtr chain(X509_STORE_CTX_new());
  if (!store || !chain || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_CTX_init(chain.get(), store.get(), signer, p7->d.sign->cert) != 1) {
    ERR_clear_error();
    error = chainingText;
    return false;
  }
  // There is no code-signing purpose in the library's table; the chain is checked for any
  // purpose and the signer's own usage below.
  X509_STORE_CTX_set_purpose(chain.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(chain.get()) != 1) {
    error = chainErrorText(X509_STORE_CTX_get_error(chain.get()));
    ERR_clear_error();
    return false;
  }
  if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) ||
      !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
    error = wrongUsageText;
    return false;
  }
  // An authority limits what the certificates below it may be used for: one whose extended
  // key usage leaves out code signing cannot vouch for a signer, whatever the signer claims.
  const STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(chain.get());
  for (int i = 1; i < sk_X509_num(verified); ++i) {
    X509* authority = sk_X509_value(verified, i);
    if ((X509_get_extension_flags(authority) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(authority) & XKU_CODE_SIGN)) {
      error = wrongUsageText;
      return false;
    }
  }
  if (signerCertificate != nullptr) {
    unsigned char* signerDer = nullptr;
    const int length = i2d_X509(signer, &signerDer);
    if (length <= 0) {
      ERR_clear_error();
      error = badDigestText;
      return false;
    }
    signerCertificate->assign(reinterpret_cast<const char*>(signerDer),
                              static_cast<size_t>(length));
    OPENSSL_free(signerDer);
  }
  return true;
}

}  // namespace

bool verifyImageSignature(TextView path, Text& error) {
  Bytes image;
  if (!readWholeFile(path, image)) {
    error = unreadableText;
    return false;
  }
  return verifyImage({reinterpret_cast<const uint8_t*>(image.data()), image.size()}, error,
                     nullptr);
}

bool verifyImageSignature(const StagedFile& file, Text& error, Bytes& signer) {
  const int fd = static_cast<int>(file.nativeHandle());
  const uint64_t size = file.written();
  if (fd < 0 || size == 0 || size > std::numeric_limits<size_t>::max()) {
    error = unreadableText;
    return false;
  }
  // Mapped rather than read: a large image costs page cache, not the loader's own memory.
  void* view = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    error = unreadableText;
    return false;
  }
  struct Unmap {
    void* address;
    size_t size;
    ~Unmap() { ::munmap(address, size); }
  } const unmap{view, static_cast<size_t>(size)};
  return verifyImage({static_cast<const uint8_t*>(view), unmap.size}, error, &signer);
}

}  // namespace loader::platform
