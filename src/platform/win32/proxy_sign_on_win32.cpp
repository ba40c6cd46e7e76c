/*
 * Answers a proxy's sign-on challenges through the system's security packages (SSPI).
 * startSignOn() looks up the package's largest token size, acquires a credential for the typed or
 * logged-on user, and hands both to a context object. The caller then feeds each token from the
 * proxy to step() and sends back the bytes it yields, beginning with an empty token. The function
 * table is shared by the whole process, while each sign-on owns its credential and security
 * context.
 */
#include "platform/proxy_sign_on.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/format_message.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {

namespace {

// The security packages' entry points, taken from secur32.dll in the system folder; the
// table it hands out stays valid while the library is loaded, which is for the process.
PSecurityFunctionTableW securityFunctions() {
  // Filled once, by the first caller. A failure is remembered too: the table then stays null for
  // the life of the process.
  static const PSecurityFunctionTableW table = [] {
    const auto initialise = systemFunction<INIT_SECURITY_INTERFACE_W>(
        L"secur32.dll", "InitSecurityInterfaceW");
    return initialise != nullptr ? initialise() : nullptr;
  }();
  return table;
}

const wchar_t* packageName(SignOnPackage package) {
  return package == SignOnPackage::negotiate ? L"Negotiate" : L"NTLM";
}

Text statusText(SECURITY_STATUS status) {
  // System messages usually end in a line break, which is trimmed. A status without a message is
  // shown as its number, such as 0x8009030C: ten characters and a terminator, within the 16.
  Text text = formatSystemMessage(static_cast<DWORD>(status));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    wchar_t code[16];
    wsprintfW(code, L"0x%08lX", static_cast<unsigned long>(status));
    text = fromWide(code);
  }
  return text;
}

// The name as the user typed it: "DOMAIN\user" splits at the backslash; "user@domain" and a
// bare name go whole as the user, which the packages resolve themselves.
struct TypedIdentity {
  std::wstring user;
  std::wstring domain;
  std::wstring password;
  SEC_WINNT_AUTH_IDENTITY_W identity{};

  explicit TypedIdentity(const SignOnIdentity& typed)
      : user(toWide(typed.user)), password(toWide(typed.password)) {
    // "CORP\anna" has its backslash at 4: the domain becomes "CORP", and erasing five characters
    // leaves "anna". This must precede the lines below, which record the strings' addresses and
    // lengths.
    if (const size_t slash = user.find(L'\\'); slash != std::wstring::npos) {
      domain = user.substr(0, slash);
      user.erase(0, slash + 1);
    }
    identity.User = reinterpret_cast<unsigned short*>(user.data());
    identity.UserLength = static_cast<unsigned long>(user.size());
    identity.Domain = reinterpret_cast<unsigned short*>(domain.data());
    identity.DomainLength = static_cast<unsigned long>(domain.size());
    identity.Password = reinterpret_cast<unsigned short*>(password.data());
    identity.PasswordLength = static_cast<unsigned long>(password.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  }
  // `identity` points into this object's own strings, so a copy would refer to the memory of
  // another object.
  TypedIdentity(const TypedIdentity&) = delete;
  TypedIdentity& operator=(const TypedIdentity&) = delete;
  // Wipes the password before its memory is freed; SecureZeroMemory is not optimised away as a
  // plain fill might be.
  ~TypedIdentity() { SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t)); }
};

class SspiSignOn final : public SignOnContext {
 public:
  // Takes over `credential`, which the destructor frees, so the caller must not free it as well.
  SspiSignOn(PSecurityFunctionTableW functions, CredHandle credential, std::wstring target,
             unsigned long maximumToken)
      : functions_(functions),
        credential_(credential),
        target_(std::move(target)),
        maximumToken_(maximumToken) {}

  ~SspiSignOn() override {
    if (haveContext_) functions_->DeleteSecurityContext(&context_);
    functions_->FreeCredentialsHandle(&credential_);
  }
  SspiSignOn(const SspiSignOn&) = delete;
  SspiSignOn& operator=(const SspiSignOn&) = delete;

  // Handles one round. True means `send` holds the next token, whether the exchange is finished or
  // awaits another answer; false means `failure` says why and `send` is unchanged.
  bool step(BytesView received, Bytes& send, Text& failure) override {
    SecBuffer inputBuffer{static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN,
                          const_cast<char*>(received.data())};
    SecBufferDesc input{SECBUFFER_VERSION, 1, &inputBuffer};
    // Our own buffer of the package's largest token: not every implementation of the
    // packages allocates one for the caller (Wine's Kerberos does not).
    std::vector<char> token(maximumToken_);
    SecBuffer outputBuffer{maximumToken_, SECBUFFER_TOKEN, token.data()};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &outputBuffer};
    unsigned long attributes = 0;
    // The first round passes no existing context and, with nothing received, no input; the package
    // then creates context_. Later rounds pass that context back in to continue it.
    SECURITY_STATUS status = functions_->InitializeSecurityContextW(
        &credential_, haveContext_ ? &context_ : nullptr, target_.data(), ISC_REQ_CONNECTION, 0,
        SECURITY_NATIVE_DREP, received.empty() ? nullptr : &input, 0, &context_, &output,
        &attributes, nullptr);
    // Set only for results that leave a usable context. When the first round fails, the destructor
    // therefore has nothing to delete.
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
        status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
      haveContext_ = true;
    }
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
      const SECURITY_STATUS completed = functions_->CompleteAuthToken(&context_, &output);
      // Completing the token settles the "complete" half of the status; what remains is either
      // finished or another round to come. A failed completion replaces the status and is reported
      // below.
      status = completed != SEC_E_OK ? completed
               : status == SEC_I_COMPLETE_NEEDED ? SEC_E_OK
                                                 : SEC_I_CONTINUE_NEEDED;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      failure = statusText(status);
      return false;
    }
    // The package has set cbBuffer to the bytes it wrote: with a 12000-byte buffer and a 40-byte
    // token, 40 are sent.
    send.assign(token.data(), std::min<unsigned long>(outputBuffer.cbBuffer, maximumToken_));
    return true;
  }

 private:
  PSecurityFunctionTableW functions_;
  CredHandle credential_;
  CtxtHandle context_{};
  bool haveContext_ = false;
  std::wstring target_;
  unsigned long maximumToken_;
};

}  // namespace

// Tells whether the package is installed, not whether any credentials would be accepted.
bool signOnAvailable(SignOnPackage package) {
  const PSecurityFunctionTableW functions = securityFunctions();
  if (functions == nullptr) return false;
  PSecPkgInfoW info = nullptr;
  // A copy, because the function takes a non-const name.
  std::wstring name = packageName(package);
  if (functions->QuerySecurityPackageInfoW(name.data(), &info) != SEC_E_OK) return false;
  functions->FreeContextBuffer(info);
  return true;
}

std::unique_ptr<SignOnContext> startSignOn(SignOnPackage package, TextView proxyHost,
                                           const SignOnIdentity& identity, Text& failure) {
  const PSecurityFunctionTableW functions = securityFunctions();
  if (functions == nullptr) {
    failure = formatSystemMessage(GetLastError());
    return nullptr;
  }
  std::wstring name = packageName(package);
  PSecPkgInfoW info = nullptr;
  SECURITY_STATUS status = functions->QuerySecurityPackageInfoW(name.data(), &info);
  if (status != SEC_E_OK) {
    failure = statusText(status);
    return nullptr;
  }
  // Read before `info` is freed; every step() sizes its buffer by it.
  const unsigned long maximumToken = info->cbMaxToken;
  functions->FreeContextBuffer(info);
  // No name typed: the logged-on user's own credentials, with no password of ours.
  std::unique_ptr<TypedIdentity> typed;
  // Must outlive the call below, which reads the name and password through its pointers. It is
  // destroyed, and the password wiped, when this function returns.
  if (!identity.user.empty()) typed = std::make_unique<TypedIdentity>(identity);
  CredHandle credential{};
  TimeStamp expiry{};
  status = functions->AcquireCredentialsHandleW(
      nullptr, name.data(), SECPKG_CRED_OUTBOUND, nullptr,
      typed ? &typed->identity : nullptr, nullptr, nullptr, &credential, &expiry);
  if (status != SEC_E_OK) {
    failure = statusText(status);
    return nullptr;
  }
  // The target is the proxy's service name: host "proxy" gives "HTTP/proxy", the form under which
  // Kerberos looks up a web service.
  return std::make_unique<SspiSignOn>(functions, credential, L"HTTP/" + toWide(proxyHost),
                                      maximumToken);
}

}  // namespace loader::platform
