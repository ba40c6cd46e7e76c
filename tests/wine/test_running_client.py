"""What the user sees when the client holds a file the loader must replace: a stand-in
client of ours (tarvik.exe --hold) keeps tarwin.pkg open without sharing, and the driver
looks at the loader's windows the way a person would."""
import os
import pathlib
import shutil
import tempfile
import time
import unittest

from harness import FAILED, RUNNING_CLIENT, UPDATE_FAILED
from wine_harness import (FAKE_CLIENT, IDOK, MESSAGE_CAPTION, PROGRESS_CAPTION, WineLoaderTest,
                          driver, start_wine_program)

CLIENT_CAPTION = "АС \"Тарвик\""
INSTALLED_TARWIN = b"tarwin package of last year\r\n"
# Long after the file list arrived: a year 2001 file is older than any published one.
LAST_YEAR = 978307200


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class RunningClientTest(WineLoaderTest):
    published = {"tarwin.pkg": b"tarwin package\r\n"}

    def setUp(self):
        super().setUp()
        # The client is installed: -u then ends with its usual warning, not a missing client.
        (self.dir / "basewin.pkg").write_bytes(b"basewin package\r\n")
        tarwin = self.dir / "tarwin.pkg"
        tarwin.write_bytes(INSTALLED_TARWIN)
        os.utime(tarwin, (LAST_YEAR, LAST_YEAR))

    def hold(self, directory, name):
        """Starts the stand-in client from `directory`, holding `name`; returns once its
        window shows, which it does only after it opened the file."""
        process = start_wine_program(self, directory / "tarvik.exe", "--hold", name)
        code, texts = driver("wait", CLIENT_CAPTION, "60000")
        self.assertEqual(code, 0, f"the stand-in client did not start: {texts}")
        self.assertIsNone(process.poll())

    def message(self, text, timeout=60):
        """Waits for the message box that says `text` (an earlier one may still be closing)
        and returns the texts of its controls."""
        deadline = time.monotonic() + timeout
        while True:
            code, texts = driver("wait", MESSAGE_CAPTION, "30000")
            if code == 0 and text in texts:
                return texts
            self.assertLess(time.monotonic(), deadline, f"no message {text!r}; last: {texts}")
            time.sleep(0.2)

    def assert_ends_with_the_update_only_warning(self, process):
        self.message(UPDATE_FAILED)
        self.assertEqual(driver("click", MESSAGE_CAPTION, str(IDOK))[0], 0)
        self.assertEqual(process.wait(60), 0)
        self.assertEqual((self.dir / "tarwin.pkg").read_bytes(), INSTALLED_TARWIN)
        lines = self.log_lines()
        self.assertTrue(lines[0].startswith("[Update: "), lines)
        self.assertFalse(any(l.startswith("File: tarwin.pkg") for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)

    def assert_warned_with_nothing_over_it(self, process):
        texts = self.message(RUNNING_CLIENT)
        # Watched well past the moment the progress dialog's first show was due.
        code, _ = driver("hidden", PROGRESS_CAPTION, "2500")
        self.assertEqual(code, 0, "the progress dialog shows over the running-client warning")
        code, texts = driver("wait", MESSAGE_CAPTION, "1000")
        self.assertEqual(code, 0, "the warning went away by itself")
        self.assertIn(RUNNING_CLIENT, texts)
        self.assertEqual(driver("click", MESSAGE_CAPTION, str(IDOK))[0], 0)
        self.assert_ends_with_the_update_only_warning(process)


class RunningClientFastRun(RunningClientTest):
    def test_a_warning_within_the_first_second_is_not_covered_by_the_progress_dialog(self):
        self.hold(self.dir, "tarwin.pkg")
        process = self.start("-u")
        self.assert_warned_with_nothing_over_it(process)


class RunningClientAfterTheDialogShowed(RunningClientTest):
    # A second file that takes a few seconds keeps the run going until the dialog shows.
    published = {**RunningClientTest.published, "data/big.bin": bytes(range(256)) * 1024}
    rules = {"big.bin": ("slow", 8192, 0.15)}

    def test_the_shown_dialog_is_hidden_for_the_warning(self):
        self.hold(self.dir, "tarwin.pkg")
        process = self.start("-u")
        code, texts = driver("wait", PROGRESS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assert_warned_with_nothing_over_it(process)
        self.assertEqual((self.dir / "big.bin").read_bytes(), self.published["data/big.bin"])


class ClientFromAnotherFolder(RunningClientTest):
    def test_a_client_window_from_elsewhere_does_not_count_as_running(self):
        elsewhere = pathlib.Path(tempfile.mkdtemp(prefix="wine-elsewhere-"))
        self.addCleanup(shutil.rmtree, elsewhere, True)
        shutil.copy(FAKE_CLIENT, elsewhere / "tarvik.exe")
        # Its window has the client's class, but it runs from another folder while it holds
        # the file beside the loader.
        self.hold(elsewhere, windows_path(self.dir / "tarwin.pkg"))
        process = self.start("-u")
        code, texts = driver("wait", MESSAGE_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertNotIn(RUNNING_CLIENT, texts)
        self.assertIn(UPDATE_FAILED, texts)
        self.assert_ends_with_the_update_only_warning(process)


if __name__ == "__main__":
    unittest.main()
