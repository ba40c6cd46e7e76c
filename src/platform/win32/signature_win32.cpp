#include "platform/signature.h"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "platform/win32/chain_trust.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {
namespace {

using WinVerifyTrustFunction = LONG(WINAPI*)(HWND, GUID*, LPVOID);

// WINTRUST_ACTION_GENERIC_VERIFY_V2: Authenticode policy for executable images.
GUID genericVerifyV2() {
  return GUID{0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};
}

Text trustMessage(LONG result) {
  return verdictMessage(static_cast<DWORD>(result), L"Подпись файла не прошла проверку (0x%08lX).");
}

// The error of the chain that WinVerifyTrust built for the image's signer, 0 when it has
// none. Wine's Authenticode policy passes a signer whose chain ends at a root outside the
// "ROOT" store; Windows refuses it, and so does the loader, wherever it runs.
LONG signerChainError(HANDLE state, Bytes* signerCertificate) {
  const auto providerData = systemFunction<decltype(&WTHelperProvDataFromStateData)>(
      L"wintrust.dll", "WTHelperProvDataFromStateData");
  const auto signerOf = systemFunction<decltype(&WTHelperGetProvSignerFromChain)>(
      L"wintrust.dll", "WTHelperGetProvSignerFromChain");
  if (providerData == nullptr || signerOf == nullptr) {
    return static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  }
  CRYPT_PROVIDER_DATA* const data = providerData(state);
  const CRYPT_PROVIDER_SGNR* const signer =
      data != nullptr ? signerOf(data, 0, FALSE, 0) : nullptr;
  // A verdict of success without a signer's chain cannot be confirmed.
  if (signer == nullptr || signer->pChainContext == nullptr) return TRUST_E_NOSIGNATURE;
  const LONG chainError =
      static_cast<LONG>(chainStatusError(signer->pChainContext->TrustStatus.dwErrorStatus));
  if (chainError != 0 || signerCertificate == nullptr) return chainError;
  // The signer's own certificate, the first of the chain the verification built.
  if (signer->csCertChain < 1 || signer->pasCertChain == nullptr ||
      signer->pasCertChain[0].pCert == nullptr) {
    return TRUST_E_NOSIGNATURE;
  }
  const CERT_CONTEXT* const certificate = signer->pasCertChain[0].pCert;
  signerCertificate->assign(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                            certificate->cbCertEncoded);
  return 0;
}

// Verifies the file at `path`; through `file` when it is open (the handle is then what is
// read, the path only names it).
bool verifyFile(TextView path, HANDLE file, Text& error, Bytes* signerCertificate) {
  const auto verify = systemFunction<WinVerifyTrustFunction>(L"wintrust.dll", "WinVerifyTrust");
  if (verify == nullptr) {
    error = trustMessage(static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError())));
    return false;
  }
  const std::wstring filePath = toWide(path);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = filePath.c_str();
  fileInfo.hFile = file;

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = genericVerifyV2();
  LONG result = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (result == 0) result = signerChainError(data.hWVTStateData, signerCertificate);
  // The verification state is released on every path.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (result == 0) {
    error.clear();
    return true;
  }
  error = trustMessage(result);
  return false;
}

}  // namespace

bool verifyImageSignature(TextView path, Text& error) {
  return verifyFile(path, nullptr, error, nullptr);
}

bool verifyImageSignature(const StagedFile& file, Text& error, Bytes& signer) {
  return verifyFile(file.path(), reinterpret_cast<HANDLE>(file.nativeHandle()), error, &signer);
}

}  // namespace loader::platform
