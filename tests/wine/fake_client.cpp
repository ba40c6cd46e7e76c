// Stands in for the client program. Started by the loader, it writes the command line it was
// started with (after its own name) into started.txt beside itself, in UTF-8.
// Started as `tarvik.exe --hold <file>`, it is the client already running: it opens the file
// (a name without a folder lies beside the program) without sharing it, as the real client
// holds its packages, and then shows a window of the client's class with the caption
// "АС \"Тарвик\"" until it is closed or killed. The window appears only once the file is held.
#include <windows.h>

#include <string>

namespace {

std::wstring ownDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring own(path, length);
  return own.substr(0, own.find_last_of(L'\\') + 1);
}

int recordCommandLine(const wchar_t* commandTail) {
  const std::wstring target = ownDirectory() + L"started.txt";
  const std::wstring text = commandTail != nullptr ? commandTail : L"";
  std::string bytes(text.size() * 3, '\0');
  bytes.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                                       static_cast<int>(text.size()), bytes.data(),
                                                       static_cast<int>(bytes.size()), nullptr, nullptr)));
  const HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}

LRESULT CALLBACK clientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int holdWhileRunning(HINSTANCE instance, std::wstring name) {
  if (name.find_first_of(L"\\/:") == std::wstring::npos) name = ownDirectory() + name;
  const HANDLE held = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 3;

  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = clientWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"TfmTarvik";
  RegisterClassW(&windowClass);
  const HWND window = CreateWindowExW(0, L"TfmTarvik", L"АС \"Тарвик\"", WS_OVERLAPPEDWINDOW,
                                      0, 0, 320, 200, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    CloseHandle(held);
    return 4;
  }
  // Not activated: the loader's windows must not have to fight it for the foreground.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  CloseHandle(held);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandTail, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool hold = arguments != nullptr && count == 3 && std::wstring(arguments[1]) == L"--hold";
  const std::wstring name = hold ? arguments[2] : L"";
  LocalFree(arguments);
  return hold ? holdWhileRunning(instance, name) : recordCommandLine(commandTail);
}
