"""What every Wine test module shares: the real setup.exe under Wine against update-server on
127.0.0.1, its windows driven by wine_driver.exe, which finds them by caption and clicks, types
and reads like a person."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

from harness import FrontServer, Published, unreachable_port, wait_until

WIN_BUILD = pathlib.Path(os.environ["LOADER_WIN_BUILD_DIR"])
WINE = os.environ.get("LOADER_WINE", "wine")
DRIVER = WIN_BUILD / "tests" / "wine" / "wine_driver.exe"
FAKE_CLIENT = WIN_BUILD / "tests" / "wine" / "fake_tarvik.exe"

MESSAGE_CAPTION = "Установка АС \"Тарвик\""
PROGRESS_CAPTION = "Загрузка обновлений"
SETTINGS_CAPTION = "Настройка сервера обновлений"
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


def dead_address(test):
    """An address on 127.0.0.1 where nothing listens until `test` has ended: its port stays
    bound, never listening, so no other program can take it meanwhile."""
    bound, port = unreachable_port()
    test.addCleanup(bound.close)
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
