#include "platform/user_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <climits>
#include <memory>

namespace loader::platform {
namespace {

// The output blob of CryptProtectData/CryptUnprotectData, which the system allocates and
// LocalFree releases.
struct BlobFree {
  void operator()(BYTE* data) const { LocalFree(data); }
};
using SystemBlob = std::unique_ptr<BYTE, BlobFree>;

DATA_BLOB blobOf(BytesView bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

}  // namespace

bool protectForCurrentUser(BytesView plain, Bytes& sealed) {
  if (plain.size() > static_cast<size_t>(LONG_MAX)) return false;
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return false;
  }
  const SystemBlob owner(out.pbData);
  sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return true;
}

bool unprotectForCurrentUser(BytesView sealed, Bytes& plain) {
  if (sealed.empty() || sealed.size() > static_cast<size_t>(LONG_MAX)) return false;
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return false;
  }
  const SystemBlob owner(out.pbData);
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  return true;
}

}  // namespace loader::platform
