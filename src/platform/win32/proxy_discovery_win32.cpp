/*
 * Finds the user's proxy as text, trying the system's automatic configuration first and the
 * registry's fixed setting second. The automatic route has WinInet prepare the configuration in
 * this process, then asks jsproxy which proxy serves a probe address. A failure on either route
 * becomes an empty text, so callers cannot tell an error from having no proxy.
 */
#include "platform/proxy_discovery.h"

#include <windows.h>
#include <wininet.h>

#include "platform/codepage.h"
#include "platform/win32/handle.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace loader::platform {
namespace {

using InternetGetProxyInfoFunction = BOOL(CALLBACK*)(LPCSTR, DWORD, LPSTR, DWORD, LPSTR*, LPDWORD);
using InternetOpenWFunction = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using InternetOpenUrlWFunction = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, LPCWSTR, DWORD, DWORD,
                                                    DWORD_PTR);
using InternetCloseHandleFunction = BOOL(WINAPI*)(HINTERNET);

// The address whose proxy the automatic configuration is asked for: any public web site
// reached through the user's proxy will do.
constexpr char probeUrl[] = "http://www.microsoft.com/";
// Must stay the host part of probeUrl, since both go into the same query.
constexpr char probeHost[] = "www.microsoft.com";

// Opening an address through WinInet with the preconfigured settings makes WinInet set up
// the automatic proxy configuration in this process before jsproxy is asked.
bool primeAutomaticConfiguration() {
  const auto open = systemFunction<InternetOpenWFunction>(L"wininet.dll", "InternetOpenW");
  const auto openUrl = systemFunction<InternetOpenUrlWFunction>(L"wininet.dll", "InternetOpenUrlW");
  const auto close =
      systemFunction<InternetCloseHandleFunction>(L"wininet.dll", "InternetCloseHandle");
  // Checked together before anything is opened, so a session never exists without the function
  // that closes it.
  if (!open || !openUrl || !close) return false;
  HINTERNET session = open(L"try-wininet", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session == nullptr) return false;
  // Only the attempt counts: whether or not this address opens, the function goes on to return
  // true.
  if (HINTERNET url = openUrl(session, L"http://0.0.0.0", nullptr, 0, 0, 0)) close(url);
  close(session);
  return true;
}

// Searching resumes where the match was cut out, so "PROXY a:80; PROXY b:80" becomes "a:80; b:80".
// `what` must not be empty: an empty text is found at every position and the loop would not end.
Text removeAll(Text text, TextView what) {
  for (size_t at = text.find(what); at != Text::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

Text fromAutomaticConfiguration() {
  LoadedLibrary library(loadSystemLibrary(L"jsproxy.dll"));
  if (!library) return Text();
  const auto getProxyInfo = reinterpret_cast<InternetGetProxyInfoFunction>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), "InternetGetProxyInfo")));
  if (getProxyInfo == nullptr || !primeAutomaticConfiguration()) return Text();

  // Writable copies, as the host parameter is not const. Each array takes its size from the
  // literal, terminator included, so the copy fits exactly: 18 bytes for the host.
  char url[sizeof probeUrl];
  char host[sizeof probeHost];
  lstrcpyA(url, probeUrl);
  lstrcpyA(host, probeHost);
  LPSTR answer = nullptr;
  DWORD answerLength = 0;
  if (!getProxyInfo(url, sizeof url, host, sizeof host, &answer, &answerLength)) return Text();
  Text result = answer ? fromAnsi(BytesView(answer, answerLength)) : Text();
  if (answer) GlobalFree(answer);
  return removeAll(std::move(result), u"PROXY ");
}

Text fromRegistry() {
  RegistryKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_READ, key.receive()) != ERROR_SUCCESS) {
    return Text();
  }
  wchar_t value[MAX_PATH];
  DWORD type = 0;
  // In bytes: room for 260 characters is 520. A longer value makes the query fail and counts as no
  // proxy.
  DWORD size = sizeof value;
  const LONG status = RegQueryValueExW(key.get(), L"ProxyServer", nullptr, &type,
                                       reinterpret_cast<BYTE*>(value), &size);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return Text();
  // Only a whole, terminated text counts; REG_EXPAND_SZ is taken as it is.
  if (size % sizeof(wchar_t) != 0 || size < sizeof(wchar_t)) return Text();
  // "a:80" with its terminator is 10 bytes, hence 5 units, and value[4] must be the null. The
  // registry does not guarantee one, and fromWide() gets no length.
  const size_t units = size / sizeof(wchar_t);
  if (value[units - 1] != L'\0') return Text();
  return fromWide(value);
}

}  // namespace

Text discoverProxy() {
  Text result = fromAutomaticConfiguration();
  if (result.empty()) result = fromRegistry();
  return result;
}

}  // namespace loader::platform
