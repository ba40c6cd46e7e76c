// A downloaded executable image: which bytes its signature covers, and the digest that the
// signed content (SpcIndirectDataContent) carries.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "memory_cap.h"
#include "base/authenticode.h"

using namespace loader;

namespace {

bool within(std::span<const uint8_t> outer, std::span<const uint8_t> inner) {
  return inner.empty() || (inner.data() >= outer.data() &&
                           inner.data() + inner.size() <= outer.data() + outer.size());
}

void checkIndirectData(std::span<const uint8_t> der) {
  IndirectDataDigest digest;
  if (!parseIndirectData(der, digest)) return;
  FUZZ_CHECK(within(der, digest.digest));
  FUZZ_CHECK(within(der, digest.signedContent));
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  const std::span<const uint8_t> image(data, size);
  checkIndirectData(image);

  AuthenticodeLayout layout;
  if (parseAuthenticodeLayout(image, layout) != ImageCheck::ok) {
    FUZZ_CHECK(layout.hashedRanges.empty() && layout.signedData.empty());
    return 0;
  }
  // The hashed ranges run front to back without overlap and never cover the signature.
  FUZZ_CHECK(within(image, layout.signedData));
  const size_t signatureStart = static_cast<size_t>(layout.signedData.data() - data);
  const size_t signatureEnd = signatureStart + layout.signedData.size();
  size_t end = 0;
  for (const ByteRange& range : layout.hashedRanges) {
    FUZZ_CHECK(range.offset >= end && range.offset <= size);
    FUZZ_CHECK(range.length <= size - range.offset);
    end = range.offset + range.length;
    FUZZ_CHECK(end <= signatureStart || range.offset >= signatureEnd);
  }

  // The signed content inside the signature, found the way the verification finds it.
  const unsigned char* der = layout.signedData.data();
  const std::unique_ptr<PKCS7, Pkcs7Free> p7(
      d2i_PKCS7(nullptr, &der, static_cast<long>(layout.signedData.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign->contents) return 0;
  const PKCS7* content = p7->d.sign->contents;
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, content->type, 1);
  if (std::string_view(oid) != "1.3.6.1.4.1.311.2.1.4" || !content->d.other ||
      content->d.other->type != V_ASN1_SEQUENCE) {
    return 0;
  }
  const ASN1_STRING* sequence = content->d.other->value.sequence;
  checkIndirectData({sequence->data, static_cast<size_t>(sequence->length)});
  return 0;
}
