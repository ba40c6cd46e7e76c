// Drives the loader's windows the way a person would, one command per run:
//   driver wait <caption> <timeout ms>          prints the window's screen rectangle and the
//                                               texts of its controls
//   driver type <caption> <control id> <text>   replaces an edit's text
//   driver check <caption> <control id> <0|1>   sets a check box
//   driver click <caption> <control id>         clicks a button
//   driver hidden <caption> <ms>                watches for that long that no window with
//                                               that caption is visible
//   driver trust <certificate>                  adds a certificate (DER as hex digits) to the
//                                               machine's "ROOT" store, as an administrator
//                                               installing a root would
// Every window command waits up to 30 s for a visible top-level window with that caption and
// exits with 1 when none appears; `hidden` exits with 1 as soon as one is visible. Output is
// UTF-8, one "id: text" line per control. The caption
// and the text come as the hex digits of their UTF-8: Wine decodes the arguments of a Linux
// command in the Linux locale, which need not know Cyrillic.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring fromHexUtf8(const wchar_t* hex) {
  std::string bytes;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    const wchar_t pair[3] = {hex[i], hex[i + 1], 0};
    bytes += static_cast<char>(wcstoul(pair, nullptr, 16));
  }
  std::wstring text(bytes.size(), L'\0');
  text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, bytes.data(),
                                                      static_cast<int>(bytes.size()), text.data(),
                                                      static_cast<int>(text.size()))));
  return text;
}

HWND waitForWindow(const wchar_t* caption, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    const HWND window = FindWindowW(nullptr, caption);
    if (window != nullptr && IsWindowVisible(window)) return window;
    if (GetTickCount() - start >= timeoutMs) return nullptr;
    Sleep(50);
  }
}

void printUtf8(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                      length, nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

std::wstring windowText(HWND window) {
  wchar_t buffer[1024] = {};
  SendMessageW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

BOOL CALLBACK printChild(HWND child, LPARAM) {
  std::wstring line = std::to_wstring(GetDlgCtrlID(child)) + L": " + windowText(child) + L"\n";
  printUtf8(line);
  return TRUE;
}

int trustCertificate(const wchar_t* hex) {
  std::string der;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    const wchar_t pair[3] = {hex[i], hex[i + 1], 0};
    der += static_cast<char>(wcstoul(pair, nullptr, 16));
  }
  const HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (roots == nullptr) return 1;
  const BOOL added = CertAddEncodedCertificateToStore(
      roots, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(roots, 0);
  return added ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring command = argv[1];
  if (command == L"hidden") {
    const DWORD watch = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 2000;
    if (waitForWindow(fromHexUtf8(argv[2]).c_str(), watch) == nullptr) return 0;
    std::fputs("visible\n", stdout);
    return 1;
  }
  if (command == L"trust") return trustCertificate(argv[2]);
  const HWND window = waitForWindow(fromHexUtf8(argv[2]).c_str(), command == L"wait" && argc > 3 ? wcstoul(argv[3], nullptr, 10) : 30000);
  if (window == nullptr) {
    std::fputs("no such window\n", stdout);
    return 1;
  }
  if (command == L"wait") {
    RECT frame{};
    GetWindowRect(window, &frame);
    printUtf8(L"rect: " + std::to_wstring(frame.left) + L" " + std::to_wstring(frame.top) + L" " +
              std::to_wstring(frame.right - frame.left) + L" " +
              std::to_wstring(frame.bottom - frame.top) + L"\n");
    EnumChildWindows(window, printChild, 0);
    return 0;
  }
  if (argc < 4) return 2;
  const int id = static_cast<int>(wcstol(argv[3], nullptr, 10));
  const HWND control = GetDlgItem(window, id);
  if (command == L"type" && argc > 4 && control != nullptr) {
    const std::wstring text = fromHexUtf8(argv[4]);
    SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // What a typing user's edit tells its dialog.
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), reinterpret_cast<LPARAM>(control));
    return 0;
  }
  if (command == L"check" && argc > 4 && control != nullptr) {
    SendMessageW(control, BM_SETCHECK, wcstol(argv[4], nullptr, 10) != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    return 0;
  }
  if (command == L"click") {
    // Posted, as the click of a button would be: the loader may answer with a modal loop.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    return 0;
  }
  return 2;
}
