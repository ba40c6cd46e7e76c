#include "platform/user_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <climits>
#include <memory>

#include "platform/win32/system_library.h"

namespace loader::platform {
namespace {

// crypt32.dll is not among the libraries Windows always takes from the system directory,
// so it is loaded by its full path rather than imported.
using ProtectFunction = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID,
                                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFunction = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID,
                                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);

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
  const auto protect = systemFunction<ProtectFunction>(L"crypt32.dll", "CryptProtectData");
  if (protect == nullptr) return false;
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!protect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return false;
  }
  const SystemBlob owner(out.pbData);
  sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return true;
}

bool unprotectForCurrentUser(BytesView sealed, Bytes& plain) {
  if (sealed.empty() || sealed.size() > static_cast<size_t>(LONG_MAX)) return false;
  const auto unprotect =
      systemFunction<UnprotectFunction>(L"crypt32.dll", "CryptUnprotectData");
  if (unprotect == nullptr) return false;
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB out{};
  if (!unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return false;
  }
  const SystemBlob owner(out.pbData);
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  return true;
}

}  // namespace loader::platform
