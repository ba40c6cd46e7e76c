#include "platform/proxy_sign_on.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstring>

namespace loader::platform {

namespace {

// SPNEGO, which the Negotiate scheme carries, and the NTLM package that gss-ntlmssp adds to
// the library when it is installed.
gss_OID_desc spnegoMechanism{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc ntlmMechanism{10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

gss_OID mechanismOf(SignOnPackage package) {
  return package == SignOnPackage::negotiate ? &spnegoMechanism : &ntlmMechanism;
}

struct NameDeleter {
  void operator()(gss_name_t name) const {
    OM_uint32 minor = 0;
    gss_release_name(&minor, &name);
  }
};
using Name = std::unique_ptr<gss_name_struct, NameDeleter>;

struct CredentialDeleter {
  void operator()(gss_cred_id_t credential) const {
    OM_uint32 minor = 0;
    gss_release_cred(&minor, &credential);
  }
};
using Credential = std::unique_ptr<gss_cred_id_struct, CredentialDeleter>;

// A token the library allocated, released when it goes out of scope.
struct OwnedBuffer {
  gss_buffer_desc buffer{0, nullptr};
  OwnedBuffer() = default;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() {
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &buffer);
  }
  BytesView view() const { return BytesView(static_cast<const char*>(buffer.value), buffer.length); }
};

gss_buffer_desc borrowed(BytesView bytes) {
  return gss_buffer_desc{bytes.size(), const_cast<char*>(bytes.data())};
}

// The library's words for one kind of status code, lines joined by "; ".
void appendStatus(OM_uint32 code, int type, gss_OID mechanism, Bytes& text) {
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    OwnedBuffer line;
    if (GSS_ERROR(gss_display_status(&minor, code, type, mechanism, &context, &line.buffer))) {
      return;
    }
    // Some mechanisms (SPNEGO) count their closing zero byte in the length.
    const BytesView words = untilNul(line.view());
    if (words.empty()) continue;
    if (!text.empty()) text += "; ";
    text.append(words);
  } while (context != 0);
}

Text statusText(OM_uint32 major, OM_uint32 minor, gss_OID mechanism) {
  Bytes text;
  appendStatus(major, GSS_C_GSS_CODE, GSS_C_NO_OID, text);
  if (minor != 0) appendStatus(minor, GSS_C_MECH_CODE, mechanism, text);
  return fromUtf8(text);
}

bool hasMechanism(gss_OID wanted) {
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = GSS_C_NO_OID_SET;
  if (GSS_ERROR(gss_indicate_mechs(&minor, &mechanisms))) return false;
  int present = 0;
  gss_test_oid_set_member(&minor, wanted, mechanisms, &present);
  gss_release_oid_set(&minor, &mechanisms);
  return present != 0;
}

class GssSignOn final : public SignOnContext {
 public:
  GssSignOn(gss_OID mechanism, Name target, Credential credential)
      : mechanism_(mechanism), target_(std::move(target)), credential_(std::move(credential)) {}

  ~GssSignOn() override {
    if (context_ != GSS_C_NO_CONTEXT) {
      OM_uint32 minor = 0;
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
  }

  bool step(BytesView received, Bytes& send, Text& failure) override {
    gss_buffer_desc input = borrowed(received);
    OwnedBuffer output;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_init_sec_context(
        &minor, credential_ ? credential_.get() : GSS_C_NO_CREDENTIAL, &context_, target_.get(),
        mechanism_, GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
        received.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output.buffer, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      failure = statusText(major, minor, mechanism_);
      return false;
    }
    send.assign(output.view());
    return true;
  }

 private:
  gss_OID mechanism_;
  Name target_;
  Credential credential_;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

}  // namespace

bool signOnAvailable(SignOnPackage package) { return hasMechanism(mechanismOf(package)); }

std::unique_ptr<SignOnContext> startSignOn(SignOnPackage package, TextView proxyHost,
                                           const SignOnIdentity& identity, Text& failure) {
  const gss_OID mechanism = mechanismOf(package);
  OM_uint32 minor = 0;
  // The service "HTTP" on the proxy's host, as the proxy's keytab names it.
  const Bytes service = "HTTP@" + toUtf8(proxyHost);
  gss_buffer_desc serviceBuffer = borrowed(service);
  gss_name_t imported = GSS_C_NO_NAME;
  OM_uint32 major =
      gss_import_name(&minor, &serviceBuffer, GSS_C_NT_HOSTBASED_SERVICE, &imported);
  if (GSS_ERROR(major)) {
    failure = statusText(major, minor, mechanism);
    return nullptr;
  }
  Name target(imported);

  // Negotiate takes the user's ticket cache; NTLM has no cache to take from and signs on with
  // the name and password the user typed.
  Credential credential;
  if (package == SignOnPackage::ntlm) {
    if (identity.user.empty()) {
      failure = u"не указаны имя пользователя и пароль";
      return nullptr;
    }
    const Bytes user = toUtf8(identity.user);
    gss_buffer_desc userBuffer = borrowed(user);
    gss_name_t userName = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &userBuffer, GSS_C_NT_USER_NAME, &userName);
    if (GSS_ERROR(major)) {
      failure = statusText(major, minor, mechanism);
      return nullptr;
    }
    const Name ownedUser(userName);
    const Bytes password = toUtf8(identity.password);
    gss_buffer_desc passwordBuffer = borrowed(password);
    gss_OID_set_desc mechanisms{1, mechanism};
    gss_cred_id_t acquired = GSS_C_NO_CREDENTIAL;
    major = gss_acquire_cred_with_password(&minor, ownedUser.get(), &passwordBuffer,
                                           GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                                           &acquired, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      failure = statusText(major, minor, mechanism);
      return nullptr;
    }
    credential.reset(acquired);
  }
  return std::make_unique<GssSignOn>(mechanism, std::move(target), std::move(credential));
}

}  // namespace loader::platform
