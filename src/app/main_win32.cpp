// The Windows entry point: the loader with its dialogs.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include "app/loader_main.h"
#include "platform/win32/wide.h"
#include "ui/win32/app_module.h"
#include "ui/win32/win32_front_end.h"

namespace {

// The loader's own directory receives files from the update server, so no library may ever
// be loaded from there (nor from the current directory): only from the system directory.
// Resolved at run time because a Windows 7 without its 2011 loader update lacks the call.
void loadLibrariesFromSystemDirectoryOnly() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDefault != nullptr) {
    setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  } else {
    SetDllDirectoryW(L"");
  }
}

// COM for the running thread, for as long as the loader runs.
class ComApartment {
 public:
  ComApartment() : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (initialized_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialized_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandTail, int) {
  loadLibrariesFromSystemDirectoryOnly();
  const ComApartment com;
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  loader::ui::win32::appModule().init(instance);

  // Windows hands the client the loader's command line as it is: no argument list.
  loader::CommandLine commandLine;
  commandLine.text = loader::platform::fromWide(commandTail);

  // The publishers this build accepts (the build option LOADER_SIGNER_PINS).
  loader::loaderState().signerPins = loader::parseSignerPins(LOADER_SIGNER_PINS_TEXT);
  // The publisher's keys of signed releases (the build option LOADER_RELEASE_KEYS); none:
  // file lists are taken unsigned, as always.
  loader::loaderState().releaseKeys = loader::parseReleaseKeys(LOADER_RELEASE_KEYS_TEXT);
  loader::ui::win32::Win32FrontEnd frontEnd;
  loader::UpdateRun run;
  const bool workerEnded = loader::runLoader(commandLine, loader::loaderState(), run, frontEnd);
  if (!workerEnded) {
    // The run was abandoned on the cancel time-out while its threads still work; end the
    // process at once rather than run the clean-up they may be holding locks for. Files are
    // replaced in one step, so none is left half-written.
    TerminateProcess(GetCurrentProcess(), 0);
  }
  loader::ui::win32::appModule().term();
  return 0;
}
