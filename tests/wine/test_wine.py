"""The real setup.exe under Wine against update-server on 127.0.0.1; its windows are driven
by wine_driver.exe, which finds them by caption and clicks, types and reads like a person."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from harness import HEADER, FrontServer, Published, wait_until  # noqa: E402

WIN_BUILD = pathlib.Path(os.environ["LOADER_WIN_BUILD_DIR"])
WINE = os.environ.get("LOADER_WINE", "wine")
DRIVER = WIN_BUILD / "tests" / "wine" / "wine_driver.exe"
FAKE_CLIENT = WIN_BUILD / "tests" / "wine" / "fake_tarvik.exe"

FAILED = "Failed to install Updates"
MESSAGE_CAPTION = "Установка АС \"Тарвик\""
PROGRESS_CAPTION = "Загрузка обновлений"
SETTINGS_CAPTION = "Настройка сервера обновлений"
QUESTION = "Не удалось проверить или установить обновления, запустить текущую версию программы?"
IDOK, IDCANCEL, IDNO = 1, 2, 7
IDC_ADDRESS = 1003

# No executable images: their signatures would need a root Wine trusts. The client program
# itself lies in the loader directory from the start.
PUBLISHED = {
    "basewin.pkg": b"basewin package\r\n",
    "tarwin.pkg": b"tarwin package\r\n",
    "readme.txt": b"Tarvik client\r\n",
    "data/big.bin": bytes(range(256)) * 1024,
}


def run_wine_program(arguments, timeout):
    """Runs a Windows program to its end; its exit code and what it printed. The output goes
    through a file, never a pipe: the first Wine program of a session starts the wineserver
    and the desktop process, which inherit its output and keep a pipe open for as long as any
    Wine program runs, so waiting for the pipe's end waited for the loader under test."""
    with tempfile.TemporaryFile() as output:
        code = subprocess.run([WINE, *arguments], stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
        output.seek(0)
        return code, output.read()


def start_wine_program(test, program, *args, env=None):
    """Starts `program` under Wine in its own folder. A test that fails must not leave it
    running with a window open for the next one, so the test kills it at its end."""
    process = subprocess.Popen([WINE, str(program), *args], cwd=program.parent, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
    return process


def dead_address():
    """An address on 127.0.0.1 where nothing listens: a port that was free a moment ago."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    return f"127.0.0.1:{port}"


def driver(command, caption, *args, timeout=120):
    """Runs one driver command; its exit code and the control texts it printed. Captions and
    typed texts travel as hex so that no locale can change them."""
    args = [caption.encode().hex(), *args]
    if command == "type":
        args[2] = args[2].encode().hex()
    code, printed = run_wine_program([str(DRIVER), command, *args], timeout)
    return code, printed.decode("utf-8", "replace").replace("\r\n", "\n")


class WineLoaderTest(unittest.TestCase):
    published = PUBLISHED
    rules = None
    listen = "127.0.0.1:0"

    def setUp(self):
        self.server = Published(self.published, listen=self.listen)
        self.addCleanup(self.server.close)
        port = self.server.port
        if self.rules:
            self.front = FrontServer(port, self.rules)
            self.addCleanup(self.front.close)
            port = self.front.port
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="wine-loader-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        shutil.copy(WIN_BUILD / "setup.exe", self.dir / "setup.exe")
        shutil.copy(FAKE_CLIENT, self.dir / "tarvik.exe")
        host = "[::1]" if self.listen.startswith("[::1]") else "127.0.0.1"
        self.write_address(f"{host}:{port}")

    def write_address(self, address):
        (self.dir / "setup.ini").write_bytes(f"[server]\r\naddress={address}\r\n".encode())

    def start(self, *args):
        return start_wine_program(self, self.dir / "setup.exe", *args)

    def run_loader(self, *args):
        process = self.start(*args)
        self.assertEqual(process.wait(120), 0)

    def log_lines(self):
        path = self.dir / "setup.log"
        self.assertTrue(path.exists(), "no log file")
        text = path.read_bytes().decode("cp1251")
        self.assertTrue(text.endswith("\r\n"), repr(text))
        return text[:-2].split("\r\n")

    def started_with(self, timeout=10):
        path = self.dir / "started.txt"
        return wait_until(lambda: path.exists() and path.stat().st_size > 0 and
                          path.read_text("utf-8") or None, timeout, step=0.05)

    def assert_installed(self, *names):
        for name in names:
            local = self.dir / os.path.basename(name)
            self.assertTrue(local.exists(), name)
            self.assertEqual(local.read_bytes(), self.published[name], name)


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
    rules = {"FileName=readme.txt": ("status", 500, "Internal Server Error")}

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
        dead = dead_address()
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
