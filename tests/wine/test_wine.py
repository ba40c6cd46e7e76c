"""The real setup.exe under Wine against update-server on 127.0.0.1: a first run and a second
with nothing to do, a failed download, Cancel during downloads and a wrong address fixed in
the settings dialog."""
import os
import re
import time
import unittest

from harness import FAILED, HEADER, QUESTION
from wine_harness import (IDC_ADDRESS, IDCANCEL, IDNO, IDOK, MESSAGE_CAPTION, PROGRESS_CAPTION,
                          PUBLISHED, SETTINGS_CAPTION, WineLoaderTest, dead_address, driver)


class InstallAndNothingToDo(WineLoaderTest):
    def test_first_run_installs_and_logs_everything_and_the_second_does_nothing(self):
        self.run_loader("-q", "two words")
        self.assert_installed(*PUBLISHED)
        # Windows passes the loader's command line on as it came, plus the switch.
        started = self.started_with()
        self.assertIsNotNone(started)
        self.assertRegex(started, r'^-q "?two words"? -vantrel$')
        lines = self.log_lines()
        match = HEADER.match(lines[0])
        self.assertTrue(match, lines[0])
        self.assertEqual(int(match.group(1)), self.server.port)
        self.assertEqual(sorted(l.split()[1] for l in lines[1:]),
                         sorted(os.path.basename(n) for n in PUBLISHED))

        (self.dir / "setup.log").unlink()
        (self.dir / "started.txt").unlink()
        requests = len(self.server.recorded_request_lines())
        self.run_loader("-x")
        self.assertEqual(self.started_with(), "-x -vantrel")
        self.assertFalse((self.dir / "setup.log").exists())
        self.assertEqual(len(self.server.recorded_request_lines()), requests + 1)


class Ipv6Address(WineLoaderTest):
    """A server listening on ::1 alone, reached by its address in brackets."""
    listen = "[::1]:0"

    def test_bracketed_ipv6_address_installs(self):
        self.run_loader("-u")
        self.assert_installed(*PUBLISHED)
        self.assertIn(f"Server: [::1]:{self.server.port}]", self.log_lines()[0])
        self.assertIn(f"\r\nHost: [::1]:{self.server.port}\r\n",
                      self.server.recorded_heads_text())


class FailedDownload(WineLoaderTest):
    # An error reply too large to hold fails with the system's text for running out of memory,
    # which Windows ends with a line break of its own.
    rules = {"FileName=readme.txt": ("status", 500, "Internal Server Error"),
             "big.bin": ("status", 500, "Internal Server Error", 100_000_000)}

    def test_the_question_is_asked_and_no_leaves_the_client_alone(self):
        process = self.start()
        code, texts = driver("wait", MESSAGE_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn(QUESTION, texts)
        self.assertEqual(driver("click", MESSAGE_CAPTION, str(IDNO))[0], 0)
        self.assertEqual(process.wait(60), 0)
        self.assertIsNone(self.started_with(timeout=1))
        lines = self.log_lines()
        self.assertIn("Error getting file readme.txt: HTTP Result (500)  Internal Server Error",
                      lines)
        # The system's text, without the line break it came with: the log's own ends the line.
        big = [l for l in lines if l.startswith("Error getting file big.bin: ")]
        self.assertEqual(len(big), 1, lines)
        reason = big[0][len("Error getting file big.bin: "):]
        self.assertTrue(reason and not reason.endswith(("\\r", "\\n", " ")), big[0])
        self.assertEqual(lines[-1], FAILED)
        self.assert_installed("basewin.pkg", "tarwin.pkg")
        self.assertFalse((self.dir / "readme.txt").exists())


class CancelDuringDownloads(WineLoaderTest):
    # Slow enough (about 50 s) that a busy machine still finds the dialog open.
    rules = {"big.bin": ("slow", 1024, 0.2)}

    def test_cancel_in_the_progress_dialog_stops_the_run(self):
        process = self.start()
        code, texts = driver("wait", PROGRESS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn("Отмена", texts)
        self.assertEqual(driver("click", PROGRESS_CAPTION, str(IDCANCEL))[0], 0)
        cancelled = time.monotonic()
        # The failed run asks whether to start the installed version.
        code, texts = driver("wait", MESSAGE_CAPTION, "30000")
        self.assertEqual(code, 0, texts)
        self.assertIn(QUESTION, texts)
        self.assertLess(time.monotonic() - cancelled, 10)
        driver("click", MESSAGE_CAPTION, str(IDNO))
        self.assertEqual(process.wait(60), 0)
        self.assertFalse((self.dir / "big.bin").exists())
        lines = self.log_lines()
        self.assertTrue(any(l.startswith("Error getting file big.bin: ") for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)


class SettingsDialog(WineLoaderTest):
    def test_fixing_a_wrong_address_in_the_dialog_installs_and_saves_it(self):
        dead = dead_address(self)
        self.write_address(dead)
        good = f"127.0.0.1:{self.server.port}"

        process = self.start()
        code, texts = driver("wait", SETTINGS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn(f"{IDC_ADDRESS}: {dead}", texts)
        self.assertEqual(driver("type", SETTINGS_CAPTION, str(IDC_ADDRESS), good)[0], 0)
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
        self.assertEqual(process.wait(120), 0)
        self.assert_installed(*PUBLISHED)
        self.assertIsNotNone(self.started_with())
        ini = (self.dir / "setup.ini").read_bytes().decode("cp1251")
        self.assertRegex(ini, rf"(?m)^address={re.escape(good)}\r$")
        self.assertNotIn(FAILED, self.log_lines())


if __name__ == "__main__":
    unittest.main()
