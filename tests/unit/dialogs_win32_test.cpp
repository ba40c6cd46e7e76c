// The two dialogs driven the way a person would: found by caption, read, typed into and
// clicked with window messages from another thread.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ui/run_record.h"
#include "ui/win32/resources/resource.h"
#include "ui/win32/settings_dialog.h"
#include "ui/win32/win32_front_end.h"

namespace loader::ui::win32 {
namespace {

using namespace std::chrono_literals;

// Waits, up to a limit, for a condition that another thread brings about.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  // Polls on the calling thread. The condition is tested before the deadline, so one that already
  // holds returns at once. Some tests also use it the other way round, expecting false after
  // watching for the full limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(10);
  }
  return true;
}

// Looks for the system's dialog class, #32770, with exactly this caption. It waits until the
// window is visible, not merely created. After the time limit it returns what the last lookup
// found, which is null if there was no such window.
HWND findDialog(const wchar_t* caption) {
  HWND found = nullptr;
  eventually([&] {
    found = FindWindowW(L"#32770", caption);
    return found != nullptr && IsWindowVisible(found);
  });
  return found;
}

// The text is fetched with a message, so the dialog's thread must be processing messages. Text
// beyond 4095 characters is cut.
std::wstring textOf(HWND dialog, int id) {
  wchar_t buffer[4096] = {};
  GetDlgItemTextW(dialog, id, buffer, 4096);
  return buffer;
}

constexpr wchar_t settingsCaption[] = L"Настройка сервера обновлений";

TEST(SettingsDialog, ShowsTheValuesAndReturnsWhatTheUserConfirmedWithEnter) {
  SettingsDialogValues values{u"old.example:8080", u"proxy.example:3128", u"ivan", u"secret",
                              u"HTTP Result (0) ", false};
  // The dialog blocks the thread it runs on, so it gets its own while the test acts as the user.
  // It works on values by reference; the test reads them again only after result.get().
  auto result = std::async(std::launch::async, [&] { return runSettingsDialog(nullptr, values); });
  HWND dialog = findDialog(settingsCaption);
  ASSERT_NE(dialog, nullptr) << "the settings dialog did not appear";

  EXPECT_EQ(textOf(dialog, IDC_ADDRESS), L"old.example:8080");
  EXPECT_EQ(textOf(dialog, IDC_PROXY), L"proxy.example:3128");
  EXPECT_EQ(textOf(dialog, IDC_PROXY_USER), L"ivan");
  EXPECT_EQ(textOf(dialog, IDC_PROXY_PASSWORD), L"secret");
  EXPECT_EQ(textOf(dialog, IDC_INFO_TEXT), L"HTTP Result (0) ");
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_USE_PROXY), UINT{BST_UNCHECKED});
  // An edit control that shows its text in the clear answers zero.
  EXPECT_NE(SendDlgItemMessageW(dialog, IDC_PROXY_PASSWORD, EM_GETPASSWORDCHAR, 0, 0), 0)
      << "the password is masked";

  // The proxy fields follow the check box as soon as the dialog's loop is idle.
  const int proxyFields[] = {IDC_PROXY, IDC_PROXY_USER, IDC_PROXY_PASSWORD};
  // Tells whether all three fields are in the asked state. While they differ from each other, both
  // questions get false, so a half-finished switch is not accepted.
  auto fieldsEnabled = [&](bool enabled) {
    for (int id : proxyFields) {
      if ((IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE) != enabled) return false;
    }
    return true;
  };
  // Clicks are posted, as the mouse's are: the loop's idle time comes after them.
  HWND checkBox = GetDlgItem(dialog, IDC_USE_PROXY);
  EXPECT_TRUE(eventually([&] { return fieldsEnabled(false); }));
  // Each click waits for the effect of the one before. As the fields change only when the loop is
  // idle, two clicks in a row could cancel out without any visible change.
  PostMessageW(checkBox, BM_CLICK, 0, 0);
  EXPECT_TRUE(eventually([&] { return fieldsEnabled(true); }));
  PostMessageW(checkBox, BM_CLICK, 0, 0);
  EXPECT_TRUE(eventually([&] { return fieldsEnabled(false); }));
  PostMessageW(checkBox, BM_CLICK, 0, 0);
  EXPECT_TRUE(eventually([&] { return fieldsEnabled(true); }));

  // A very long address is taken whole; Enter in a field activates OK.
  const std::wstring address = L"https://" + std::wstring(3000, L'a') + L".example/app";
  SetDlgItemTextW(dialog, IDC_ADDRESS, address.c_str());
  SetDlgItemTextW(dialog, IDC_PROXY_USER, L"user:with:colons");
  // Posted, not sent: the key has to pass through the dialog's message loop, which turns Enter
  // into OK. A sent message would go straight to the edit control. The texts above were set
  // synchronously and are in place by then.
  PostMessageW(GetDlgItem(dialog, IDC_ADDRESS), WM_KEYDOWN, VK_RETURN, 0);

  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // 1 is IDOK; the cancelling test below expects 2, IDCANCEL.
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(values.addressText, Text(reinterpret_cast<const char16_t*>(address.c_str())));
  EXPECT_EQ(values.proxyText, u"proxy.example:3128");
  // Colons in the user name come back unchanged; the name is not split at them.
  EXPECT_EQ(values.userText, u"user:with:colons");
  EXPECT_EQ(values.passwordText, u"secret");
  EXPECT_EQ(values.infoText, u"HTTP Result (0) ");
  EXPECT_TRUE(values.useProxy);
  EXPECT_FALSE(IsWindow(dialog));
}

TEST(SettingsDialog, EscapeAndTheCloseButtonCancelWithoutCopyingAnything) {
  struct Case {
    const char* label;
    std::function<void(HWND)> cancel;
  };
  const Case cases[] = {
      {"Esc", [](HWND d) { PostMessageW(GetDlgItem(d, IDC_ADDRESS), WM_KEYDOWN, VK_ESCAPE, 0); }},
      {"Cancel button", [](HWND d) { PostMessageW(GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0); }},
      {"title-bar Close", [](HWND d) { PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SettingsDialogValues values{u"server", u"proxy:1", u"u", u"p", u"why", true};
    auto result =
        std::async(std::launch::async, [&] { return runSettingsDialog(nullptr, values); });
    HWND dialog = findDialog(settingsCaption);
    ASSERT_NE(dialog, nullptr);
    // Changes a field first, so that a cancel that copied the fields back would show in
    // addressText.
    SetDlgItemTextW(dialog, IDC_ADDRESS, L"typed but cancelled");
    c.cancel(dialog);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 2);
    EXPECT_EQ(values.addressText, u"server");
    EXPECT_TRUE(values.useProxy);
  }
}

TEST(SettingsDialog, AnEmptyProxyFieldProposesTheSystemsProxy) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The setting is written for the user running the test, in the place where Windows keeps the
  // proxy.
  const wchar_t proxy[] = L"system-proxy.example:3128";
  // The size is in bytes and includes the terminating zero, as REG_SZ requires.
  RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy),
                 sizeof proxy);

  for (const char16_t* given : {u"", u"mine:8080"}) {
    SettingsDialogValues values{u"server", given, u"", u"", u"", false};
    auto result =
        std::async(std::launch::async, [&] { return runSettingsDialog(nullptr, values); });
    HWND dialog = findDialog(settingsCaption);
    ASSERT_NE(dialog, nullptr);
    // An empty given text starts with zero, which selects the system's proxy; a text of the user's
    // own is left alone.
    EXPECT_EQ(textOf(dialog, IDC_PROXY), *given ? L"mine:8080" : proxy);
    PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
  }
  RegDeleteValueW(key, L"ProxyServer");
  RegCloseKey(key);
}

constexpr wchar_t progressCaption[] = L"Загрузка обновлений";

class ProgressDialogTest : public ::testing::Test {
 protected:
  static std::wstring windowText(HWND window) {
    // Reads the text without a message: the main thread may be busy waiting for us.
    wchar_t buffer[256] = {};
    InternalGetWindowText(window, buffer, 256);
    return buffer;
  }
};

TEST_F(ProgressDialogTest, ShowsAfterASecondMovesTheBarAndEndsWithPendingDownloads) {
  struct Seen {
    bool visibleAtStart = true, visibleLater = false, marqueeAtStart = false,
         marqueeAfter = true;
    std::wstring statusAtStart, statusLater, statusFromOutside;
    LRESULT position = -1;
  } seen;
  Win32FrontEnd frontEnd;
  UpdateRun run;
  bool workerEnded = false;
  const int32_t code = frontEnd.runProgress(
      [&](UpdateRunView& view) {
        seen.visibleAtStart = view.isVisible();
        seen.visibleLater = eventually([&] { return view.isVisible(); });
        HWND dialog = FindWindowW(L"#32770", progressCaption);
        HWND bar = GetDlgItem(dialog, IDC_PROGRESS_BAR);
        seen.statusAtStart = windowText(GetDlgItem(dialog, IDC_STATUS_TEXT));
        seen.marqueeAtStart = (GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) != 0;

        // Two downloads report at the same moment; neither's bytes are lost.
        run.progressReporter.setTotal(1000000);
        std::thread first([&run] {
          for (int i = 0; i < 50; ++i) run.progressReporter.onReceived(4096);
        });
        std::thread second([&run] {
          for (int i = 0; i < 50; ++i) run.progressReporter.onReceived(1000);
        });
        first.join();
        second.join();
        seen.position = SendMessageW(bar, PBM_GETPOS, 0, 0);
        seen.marqueeAfter = (GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) != 0;
        run.setStatusText(u"basewin.pkg");
        seen.statusLater = windowText(GetDlgItem(dialog, IDC_STATUS_TEXT));
        run.setStatusText(u"evil\r\n\x1B[2J\u2028.exe");
        seen.statusFromOutside = windowText(GetDlgItem(dialog, IDC_STATUS_TEXT));
        run.pendingDownloads.store(2);
        view.close();
      },
      run, workerEnded);

  EXPECT_EQ(code, 2) << "the quit code is pendingDownloads when the dialog closed";
  EXPECT_TRUE(workerEnded);
  EXPECT_FALSE(seen.visibleAtStart) << "hidden during its first second";
  EXPECT_TRUE(seen.visibleLater);
  EXPECT_EQ(seen.statusAtStart, L"Подождите, пытаюсь подключиться к серверу обновлений...");
  EXPECT_TRUE(seen.marqueeAtStart);
  EXPECT_FALSE(seen.marqueeAfter);
  EXPECT_EQ(seen.position, 50 * (4096 + 1000));
  EXPECT_EQ(seen.statusLater, L"basewin.pkg");
  // The label shows controls as the log writes them, never as line breaks.
  EXPECT_EQ(seen.statusFromOutside, L"evil\\r\\n\\x1B[2J\\u2028.exe");
  EXPECT_EQ(FindWindowW(L"#32770", progressCaption), nullptr);
}

TEST_F(ProgressDialogTest, ARunThatEndsWithinASecondIsNeverShown) {
  Win32FrontEnd frontEnd;
  UpdateRun run;
  bool workerEnded = false;
  // Starts as true, so the check below fails if the worker never ran.
  bool everVisible = true;
  EXPECT_EQ(frontEnd.runProgress(
                [&](UpdateRunView& view) {
                  everVisible = view.isVisible();
                  view.close();
                },
                run, workerEnded),
            0);
  EXPECT_FALSE(everVisible);
  EXPECT_TRUE(workerEnded);
}

// The worker hides the dialog before it warns of a running client. A run that gets there
// within the first second must not have the dialog's delayed first show put it back over
// the warning; one that was already shown stays hidden just the same.
TEST_F(ProgressDialogTest, ADialogTheRunHidStaysHiddenPastItsFirstSecond) {
  for (const bool shownFirst : {false, true}) {
    SCOPED_TRACE(shownFirst ? "hidden after it was shown" : "hidden within the first second");
    bool visibleBeforeHide = !shownFirst, visibleAfterHide = true;
    Win32FrontEnd frontEnd;
    UpdateRun run;
    bool workerEnded = false;
    frontEnd.runProgress(
        [&](UpdateRunView& view) {
          // Only the second case waits for the delayed show; the first goes on to hide the dialog
          // at once, before the show is due.
          if (shownFirst) eventually([&] { return view.isVisible(); });
          visibleBeforeHide = view.isVisible();
          view.hide();
          // FindWindowW also finds hidden windows. The handle lets the test watch the real window
          // rather than what the view reports.
          HWND dialog = FindWindowW(L"#32770", progressCaption);
          // Watched well past the moment the first show was due.
          visibleAfterHide = eventually([&] { return IsWindowVisible(dialog) != FALSE; }, 1500ms);
          view.close();
        },
        run, workerEnded);
    EXPECT_EQ(visibleBeforeHide, shownFirst);
    EXPECT_FALSE(visibleAfterHide);
    EXPECT_TRUE(workerEnded);
  }
}

TEST_F(ProgressDialogTest, CancelAndCloseStopTheRunAndDisableThemselves) {
  struct Case {
    const char* label;
    std::function<void(HWND)> cancel;
  };
  const Case cases[] = {
      {"Cancel button", [](HWND d) { PostMessageW(GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0); }},
      {"title-bar Close", [](HWND d) { PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::wstring status;
    bool buttonEnabled = true, closeEnabled = true, stopped = false;
    Win32FrontEnd frontEnd;
    UpdateRun run;
    bool workerEnded = false;
    const int32_t code = frontEnd.runProgress(
        [&](UpdateRunView& view) {
          eventually([&] { return view.isVisible(); });
          HWND dialog = FindWindowW(L"#32770", progressCaption);
          run.pendingDownloads.store(1);
          c.cancel(dialog);
          // The click is only posted, so the worker waits until the dialog's thread has handled it
          // before looking at the effects.
          stopped = eventually([&run] { return run.progressReporter.stopRequested.load(); });
          // Receiving stops at the next block.
          stopped = stopped && run.progressReporter.onReceived(10);
          status = windowText(GetDlgItem(dialog, IDC_STATUS_TEXT));
          buttonEnabled = IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)) != FALSE;
          // Disabled or grayed both count as switched off. A missing menu item gives -1, which has
          // these bits set and so counts as switched off too.
          closeEnabled = (GetMenuState(GetSystemMenu(dialog, FALSE), SC_CLOSE, MF_BYCOMMAND) &
                          (MF_DISABLED | MF_GRAYED)) == 0;
          view.close();
        },
        run, workerEnded);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(status, L"Отмена операции...");
    EXPECT_FALSE(buttonEnabled);
    EXPECT_FALSE(closeEnabled);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(workerEnded);
  }
}

// A download that finishes just as Cancel is clicked still reports its status and bytes,
// with messages to the dialog's thread. The dialog's wait for the worker must let them
// through at once, not leave the download hanging until the wait's 5 s time-out.
TEST_F(ProgressDialogTest, ADownloadReportingDuringTheCancelWaitIsNotHeldUp) {
  Win32FrontEnd frontEnd;
  UpdateRun run;
  bool workerEnded = false;
  std::wstring statusAfterwards;
  std::chrono::steady_clock::duration reporting{};
  const int32_t code = frontEnd.runProgress(
      [&](UpdateRunView& view) {
        eventually([&] { return view.isVisible(); });
        HWND dialog = FindWindowW(L"#32770", progressCaption);
        run.progressReporter.setTotal(1000);
        run.pendingDownloads.store(1);
        PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
        // From here on the cancel has been handled and the dialog's thread waits for the worker,
        // which is the situation under test.
        eventually([&run] { return run.progressReporter.stopRequested.load(); });
        const auto started = std::chrono::steady_clock::now();
        // The report comes from a thread other than the worker the dialog waits for.
        std::thread download([&run] {
          run.setStatusText(u"big.bin");
          run.progressReporter.onReceived(10);
        });
        download.join();
        reporting = std::chrono::steady_clock::now() - started;
        statusAfterwards = windowText(GetDlgItem(dialog, IDC_STATUS_TEXT));
        // The cancel came while the counter was 1, yet the expected code is 0: the value at
        // closing counts, not the one at the click.
        run.pendingDownloads.store(0);
        view.close();
      },
      run, workerEnded);
  // The limit lies below the 5 s time-out, so a report held up until its end fails, while a slow
  // machine still has room.
  EXPECT_LT(reporting, 4s) << "the report waited for the cancel's time-out";
  EXPECT_EQ(statusAfterwards, L"big.bin");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(workerEnded);
}

TEST_F(ProgressDialogTest, AWorkerThatIgnoresTheCancelIsLeftBehindAfterFiveSeconds) {
  // The worker outlives runProgress here and goes on using these two by reference, so the test
  // must not return before it has finished.
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  Win32FrontEnd frontEnd;
  UpdateRun run;
  // Starts as true, so that runProgress has to clear it to show that the worker was left behind.
  bool workerEnded = true;
  const auto started = std::chrono::steady_clock::now();
  const int32_t code = frontEnd.runProgress(
      [&](UpdateRunView& view) {
        eventually([&] { return view.isVisible(); });
        run.pendingDownloads.store(3);
        PostMessageW(GetDlgItem(FindWindowW(L"#32770", progressCaption), IDCANCEL), BM_CLICK, 0,
                     0);
        // The 60 s are longer than the 30 s allowed below, so the dialog cannot pass by simply
        // waiting for the worker to end.
        eventually([&] { return release.load(); }, 60s);
        finished.store(true);
      },
      run, workerEnded);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(workerEnded);
  // The clock started before the dialog was shown and clicked, so the full five-second wait lies
  // inside the measured time.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 30s);
  release.store(true);
  // Waits for the worker's last access to the locals before they go out of scope.
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace loader::ui::win32
