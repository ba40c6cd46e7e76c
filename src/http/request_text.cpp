#include "http/request_text.h"

#include <algorithm>
#include <string>

#include "base/format.h"

namespace loader {

namespace {

// A server address without a path has no "/" of its own to join at, so its requests start
// with "project~" and the target with "/"; one with a path is joined to it by a "~".
bool hasServerPath(TextView serverPath) { return !serverPath.empty(); }

// Through the proxy the target is the absolute URL, written from the address as it was read:
// the proxy then connects to the very host and port the Host header names, however the
// user wrote them.
Text requestTarget(const ServerRoute& route, TextView path, bool throughProxy) {
  const Text& prefix = route.server.path;
  Text target = throughProxy ? u"http://" + route.server.hostAndPort() : Text();
  // With the server path "/upd" the target is "/upd~project/ClientFiles?..."; with none it is
  // "/project~ClientFiles?...".
  target += hasServerPath(prefix) ? prefix + u"~" : Text(u"/");
  target += path;
  return target;
}

Text unitCode(char16_t unit) {
  static constexpr char16_t digits[] = u"0123456789ABCDEF";
  Text code = u"U+";
  // Shifts of 12, 8, 4 and 0 give four digits from the highest down, leading zeros kept: 0x0416
  // becomes "U+0416".
  for (int shift = 12; shift >= 0; shift -= 4) code.push_back(digits[(unit >> shift) & 0xF]);
  return code;
}

}  // namespace

Text escapeQueryValue(TextView text) {
  Text out;
  out.reserve(text.size());
  // A single pass over the input keeps the "%" of a written escape from being escaped again: "a
  // b%" becomes "a%20b%25".
  for (char16_t unit : text) {
    switch (unit) {
      case u'\n': out += u"%0a"; break;
      case u'\r': out += u"%0d"; break;
      case u' ': out += u"%20"; break;
      case u'%': out += u"%25"; break;
      case u'&': out += u"%26"; break;
      case u'+': out += u"%2b"; break;
      case u'/': out += u"%2f"; break;
      case u'?': out += u"%3f"; break;
      default: out.push_back(unit); break;
    }
  }
  return out;
}

Text fileListPathFor(TextView serverPath, TextView identifier, uint32_t version) {
  return formatText(hasServerPath(serverPath) ? u"project/ClientFiles?LicGUID=%s&Version=%u"
                                              : u"project~ClientFiles?LicGUID=%s&Version=%u",
                    {identifier, version});
}

Text releaseListPathFor(TextView serverPath, TextView identifier) {
  return formatText(hasServerPath(serverPath) ? u"project/ReleaseList?LicGUID=%s"
                                              : u"project~ReleaseList?LicGUID=%s",
                    {identifier});
}

Text downloadPathFor(TextView serverPath, TextView identifier, TextView fileName) {
  const Text escaped = escapeQueryValue(fileName);
  return formatText(hasServerPath(serverPath) ? u"project/downloadFile?LicGUID=%s&FileName=%s"
                                              : u"project~downloadFile?LicGUID=%s&FileName=%s",
                    {identifier, escaped});
}

Text downloadPatchPathFor(TextView serverPath, TextView identifier, TextView patchSha256) {
  return formatText(hasServerPath(serverPath) ? u"project/downloadPatch?LicGUID=%s&Patch=%s"
                                              : u"project~downloadPatch?LicGUID=%s&Patch=%s",
                    {identifier, patchSha256});
}

bool isSendableValidator(BytesView validator) {
  constexpr size_t longestValidator = 256;
  if (validator.empty() || validator.size() > longestValidator) return false;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7E); CR and LF fail the lower bound.
  return std::all_of(validator.begin(), validator.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

Text buildRequest(const ServerRoute& route, TextView path, RequestRoute way,
                  TextView proxyAuthorization, const RangeRequest* range) {
  const bool throughProxy = way == RequestRoute::asConfigured && route.proxyEnabled;
  Text request = u"GET " + requestTarget(route, path, throughProxy) + u" HTTP/1.1\r\nHost: " +
                 route.server.hostAndPort() + u"\r\n";
  // Appended as given, so a non-empty value must bring its own closing CR LF, or the next line
  // would run into it.
  if (throughProxy) request += proxyAuthorization;
  if (range != nullptr) {
    request += u"Range: bytes=" + fromSingleBytes(std::to_string(range->offset)) + u"-\r\n";
    request += u"If-Range: " + fromSingleBytes(range->validator) + u"\r\n";
  }
  request += u"\r\n";
  return request;
}

Text buildConnectRequest(const ServerRoute& route, TextView proxyAuthorization) {
  const Text hostPort = route.server.hostAndPort();
  Text request = u"CONNECT " + hostPort + u" HTTP/1.1\r\nHost: " + hostPort + u"\r\n";
  if (route.proxyEnabled) request += proxyAuthorization;
  request += u"\r\n";
  return request;
}

Text buildSignOnProbe(TextView proxyAuthorization) {
  const Text host(signOnProbeHost);
  return u"GET http://" + host + u"/ HTTP/1.1\r\nHost: " + host + u"\r\n" +
         Text(proxyAuthorization) + u"\r\n";
}

// The result refers into `route`, which must outlive its use.
const ServerAddress& firstHop(const ServerRoute& route) {
  return route.proxyEnabled ? route.proxy : route.server;
}

bool toRequestBytes(TextView text, Bytes& out, Text& errorText) {
  out.clear();
  out.reserve(text.size());
  for (char16_t unit : text) {
    // Units before the failing one are already in `out`, so a caller must not send it after false.
    if (unit > 0xFF) {
      errorText = u"Запрос содержит символ " + unitCode(unit) +
                  u", который нельзя передать серверу";
      return false;
    }
    out.push_back(static_cast<char>(static_cast<unsigned char>(unit)));
  }
  return true;
}

}  // namespace loader
