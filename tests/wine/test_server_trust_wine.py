"""The real setup.exe under Wine (Russian locale, ANSI code page 1251) where a hostile
server, a man in the middle or the code page could change what the loader trusts: the
settings dialog confirmed unchanged keeps https, Cyrillic proxy credentials survive the
settings file and the dialog exactly, and names that cannot denote a file beside the loader
are never requested or written."""
import base64
import pathlib
import re
import shutil
import socket
import tempfile
import threading
import unittest

from harness import FAILED, QUESTION, ListServer, file_entry, rawxml_node, wait_until
from wine_harness import (FAKE_CLIENT, IDCANCEL, IDNO, IDOK, MESSAGE_CAPTION, SETTINGS_CAPTION,
                          WIN_BUILD, driver, start_wine_program)

IDC_ADDRESS, IDC_USER, IDC_PASSWORD = 1003, 1006, 1007


class Listener:
    """Accepts connections on 127.0.0.1 and hands each to `answer(client, first_bytes)` on a
    thread of its own; keeps the first bytes of every connection."""

    def __init__(self, answer):
        self.answer = answer
        self.openings = []
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.socket.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _handle(self, client):
        with client:
            client.settimeout(10)
            try:
                first = client.recv(4096)
            except OSError:
                first = b""
            self.openings.append(first)
            self.answer(client, first)

    def close(self):
        self.socket.close()


class WineRun(unittest.TestCase):
    def setUp(self):
        # The loader's folder has a parent of its own, which nothing else writes into.
        self.parent = pathlib.Path(tempfile.mkdtemp(prefix="wine-trust-"))
        self.addCleanup(shutil.rmtree, self.parent, True)
        self.dir = self.parent / "loader"
        self.dir.mkdir()
        shutil.copy(WIN_BUILD / "setup.exe", self.dir / "setup.exe")
        shutil.copy(FAKE_CLIENT, self.dir / "tarvik.exe")
        # The client is installed: a failed run asks whether to start it instead of saying
        # that the client could not be installed.
        for package in ("basewin.pkg", "tarwin.pkg"):
            (self.dir / package).write_bytes(b"installed package\r\n")

    def write_ini(self, text):
        (self.dir / "setup.ini").write_bytes(text.encode("cp1251"))

    def ini(self):
        return (self.dir / "setup.ini").read_bytes().decode("cp1251")

    def start(self, *args):
        return start_wine_program(self, self.dir / "setup.exe", *args)

    def settings_dialog(self):
        """The texts of the settings dialog once it is open, by control id."""
        code, texts = driver("wait", SETTINGS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        return dict(re.findall(r"(?m)^(-?\d+): (.*)$", texts))

    def wait_for(self, items, count):
        """Until `items` (a list another thread appends to) holds `count` entries."""
        self.assertIsNotNone(wait_until(lambda: len(items) >= count, 60, step=0.1),
                             f"only {len(items)} of {count}")

    def cancel_and_decline(self, process):
        """Cancel in the settings dialog, then No to starting the installed client."""
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDCANCEL))[0], 0)
        code, texts = driver("wait", MESSAGE_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn(QUESTION, texts)
        driver("click", MESSAGE_CAPTION, str(IDNO))
        self.assertEqual(process.wait(60), 0)

    def log_lines(self):
        text = (self.dir / "setup.log").read_bytes().decode("cp1251")
        self.assertTrue(text.endswith("\r\n"), repr(text))
        return text[:-2].split("\r\n")


class HttpsKeptThroughTheDialog(WineRun):
    def test_confirming_the_offered_address_keeps_tls(self):
        # Every connection is broken at once, as a man in the middle would break them.
        breaker = Listener(lambda client, first: None)
        self.addCleanup(breaker.close)
        address = f"https://127.0.0.1:{breaker.port}"
        self.write_ini(f"[server]\r\naddress={address}\r\n")

        process = self.start()
        self.assertEqual(self.settings_dialog()[str(IDC_ADDRESS)], address)
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
        self.wait_for(breaker.openings, 2)
        self.assertRegex(self.ini(), rf"(?m)^address={re.escape(address)}\r$")
        # The retry after OK opened with a TLS handshake record, as the first request did.
        for opening in breaker.openings:
            self.assertEqual(opening[:2], b"\x16\x03", opening)
        self.assertEqual(self.settings_dialog()[str(IDC_ADDRESS)], address)
        self.cancel_and_decline(process)
        self.assertEqual(self.log_lines(), [FAILED])


class CyrillicProxyCredentials(WineRun):
    """A proxy that refuses every request keeps the settings dialog coming back, and shows
    which credentials each request carried."""

    def setUp(self):
        super().setUp()
        self.tokens = []
        self.proxy = Listener(self._refuse)
        self.addCleanup(self.proxy.close)

    def _refuse(self, client, head):
        match = re.search(rb"\r\nProxy-Authorization: Basic ([^\r]*)\r\n", head)
        self.tokens.append(match.group(1) if match else None)
        client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")

    @staticmethod
    def token(user, password):
        # Chosen for the proxy: UTF-8, as browsers send Basic credentials beyond Latin-1.
        return base64.b64encode(f"{user}:{password}".encode("utf-8"))

    def test_credentials_round_trip_through_the_file_and_the_dialog(self):
        stored = self.token("иванов", "пароль")
        self.write_ini(f"[server]\r\naddress=updates.invalid:8080\r\n[proxy]\r\nenabled=1\r\n"
                       f"server=127.0.0.1:{self.proxy.port}\r\nparams={stored.decode()}\r\n")

        process = self.start()
        self.assertEqual(self.settings_dialog()[str(IDC_USER)], "иванов")
        # Each attempt asks first without credentials, then the proxy itself (the sign-on
        # probe) without; the proxy's own challenge brings them, on the probe.
        self.assertEqual(self.tokens, [None, None, stored])
        # Confirmed unchanged: the proxy gets the same bytes, the file the protected form.
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
        self.wait_for(self.tokens, 6)
        self.assertEqual(self.tokens[3:6], [None, None, stored])
        self.assertRegex(self.ini(), r"(?m)^params=\*[A-Za-z0-9+/=]+\r$")
        self.assertEqual(self.settings_dialog()[str(IDC_USER)], "иванов")

        # Typed into the dialog, then read back from the protected form by a new run.
        self.assertEqual(driver("type", SETTINGS_CAPTION, str(IDC_USER), "петров")[0], 0)
        self.assertEqual(driver("type", SETTINGS_CAPTION, str(IDC_PASSWORD), "секрет")[0], 0)
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
        self.wait_for(self.tokens, 9)
        self.assertEqual(self.tokens[6:9], [None, None, self.token("петров", "секрет")])
        self.assertEqual(self.settings_dialog()[str(IDC_USER)], "петров")
        self.cancel_and_decline(process)

        process = self.start()
        self.assertEqual(self.settings_dialog()[str(IDC_USER)], "петров")
        self.wait_for(self.tokens, 12)
        self.assertEqual(self.tokens[9:12], [None, None, self.token("петров", "секрет")])
        self.cancel_and_decline(process)


class ListThatDidNotArrive(WineRun):
    def test_cancel_after_an_error_reply_with_attributes_fetches_nothing(self):
        error = rawxml_node(b"error", b"Service closed", attributes=[b"Code=17", b"Size=5"])
        server = ListServer(error)
        self.addCleanup(server.close)
        self.write_ini(f"[server]\r\naddress=127.0.0.1:{server.port}\r\n")
        process = self.start()
        self.assertIn("Service closed", self.settings_dialog()["1002"])
        self.cancel_and_decline(process)
        self.assertEqual(server.downloads(), [])
        self.assertEqual(self.log_lines(), [FAILED])


class RefusedFileNames(WineRun):
    REFUSED = {
        b"setup.ini.": "имя оканчивается точкой или пробелом",
        b"notes.txt ": "имя оканчивается точкой или пробелом",
        b"CON": "это имя устройства Windows",
        b"bin/nul.txt": "это имя устройства Windows",
        b"com1.dll": "это имя устройства Windows",
        b"data.bin:": "имя содержит двоеточие",
        # Beside the loader's folder (Z:\tmp\wine-trust-...\loader) this passes 259
        # characters; its staged file once went into the parent folder.
        b"x" * 241 + b".txt": "путь к файлу длиннее 259 символов",
    }

    def test_refused_names_are_never_requested_and_the_ini_file_stays(self):
        files = {b"readme.txt": b"Tarvik client\r\n"}
        files.update((name, b"hostile\r\n") for name in self.REFUSED)
        entries = [file_entry(name, data) for name, data in files.items()]
        server = ListServer(rawxml_node(b"files", children=entries), files)
        self.addCleanup(server.close)
        self.write_ini(f"[server]\r\naddress=127.0.0.1:{server.port}\r\n")
        before = (self.dir / "setup.ini").read_bytes()

        process = self.start("-x")
        code, texts = driver("wait", MESSAGE_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn(QUESTION, texts)
        driver("click", MESSAGE_CAPTION, str(IDNO))
        self.assertEqual(process.wait(60), 0)

        downloads = server.downloads()
        self.assertEqual(len(downloads), 1, downloads)
        self.assertTrue(downloads[0].endswith(b"&FileName=readme.txt HTTP/1.1"), downloads)
        lines = self.log_lines()
        for name, reason in self.REFUSED.items():
            shown = name.decode().rsplit("/", 1)[-1]
            self.assertIn(f"Error getting file {shown}: Недопустимое имя файла: {reason}.", lines)
        self.assertEqual(lines[-1], FAILED)
        self.assertEqual((self.dir / "setup.ini").read_bytes(), before)
        self.assertEqual((self.dir / "readme.txt").read_bytes(), files[b"readme.txt"])
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()),
                         ["basewin.pkg", "readme.txt", "setup.exe", "setup.ini", "setup.log",
                          "tarvik.exe", "tarwin.pkg"])
        self.assertEqual([p.name for p in self.parent.iterdir()], ["loader"])


if __name__ == "__main__":
    unittest.main()
