"""What a hostile server or a man in the middle must not get from the real `setup` binary:
a settings prompt confirmed unchanged never turns an https server into plain HTTP, names
that cannot denote a file beside the loader are never requested or written, and a file
list that did not arrive is never acted on."""
import base64
import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

# setUpModule and tearDownModule are this module's hooks: the shared sample client and CA.
from harness import (FAILED, HEADER, SAMPLE, SERVER, SETUP, Certificates, FrontServer,
                     ListServer, LoaderDir, LoopbackServer, Published, _read_line, file_entry,
                     rawxml_node, setUpModule, tearDownModule)


class LoaderTest(unittest.TestCase):
    def log_text(self):
        path = self.loader.path / "setup.log"
        self.assertTrue(path.exists(), "no log file")
        # A line holding Cyrillic is written in the ANSI code page, UTF-8 on Linux.
        return path.read_bytes().decode("utf-8")


def issue_server_certificate(directory):
    """A certificate for 127.0.0.1 issued by the tests' authority; its certificate and key."""
    ca = Certificates.directory()
    key, csr, cert = (directory / n for n in ("server.key", "server.csr", "server.pem"))
    extensions = directory / "server.ext"
    extensions.write_text("subjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(csr), "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca / "ca.pem"),
                    "-CAkey", str(ca / "ca.key"), "-CAcreateserial", "-out", str(cert), "-days",
                    "2", "-extfile", str(extensions)], check=True, capture_output=True)
    return cert, key


class FirstConnectionBreaker(LoopbackServer):
    """Between the loader and a server on 127.0.0.1: closes the first connection at once, as a
    man in the middle would to push the user to the settings, then relays every later one.
    Records the first bytes the loader sent on each connection."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.openings = []
        super().__init__()

    def _accepted(self, client):
        first = self._first_bytes(client)
        self.openings.append(first)
        if len(self.openings) == 1:
            client.close()
            return
        threading.Thread(target=self._relay, args=(client, first), daemon=True).start()

    @staticmethod
    def _first_bytes(client):
        client.settimeout(10)
        try:
            return client.recv(5)
        except OSError:
            return b""

    def _relay(self, client, first):
        with client, socket.create_connection(("127.0.0.1", self.upstream_port)) as upstream:
            upstream.sendall(first)
            pair = {client: upstream, upstream: client}
            while True:
                ready, _, _ = select.select(list(pair), [], [], 30)
                if not ready:
                    return
                for source in ready:
                    try:
                        data = source.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    pair[source].sendall(data)


class HttpsKeptThroughTheSettingsPrompt(LoaderTest):
    def setUp(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-tls-"))
        self.addCleanup(shutil.rmtree, work, True)
        cert, key = issue_server_certificate(work)
        root = work / "published"
        root.mkdir()
        (root / "tarvik.exe").write_bytes(SAMPLE["tarvik.exe"])
        (root / "readme.txt").write_bytes(SAMPLE["readme.txt"])
        self.record = work / "requests.log"
        self.server = subprocess.Popen(
            [str(SERVER), "--root", str(root), "--listen", "127.0.0.1:0", "--tls-cert",
             str(cert), "--tls-key", str(key), "--record", str(self.record)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(self._stop_server)
        match = re.match(rb"listening on [\d.]+:(\d+)", _read_line(self.server.stdout, 10) or b"")
        self.assertTrue(match, "update-server did not start")
        self.breaker = FirstConnectionBreaker(int(match.group(1)))
        self.addCleanup(self.breaker.close)
        self.address = f"https://127.0.0.1:{self.breaker.port}"
        self.loader = LoaderDir(address=self.address)
        self.addCleanup(self.loader.close)

    def _stop_server(self):
        self.server.terminate()
        self.server.wait(10)
        self.server.stdout.close()

    def test_confirming_the_offered_address_keeps_tls(self):
        transcript, unanswered = self.loader.run_with_terminal([
            ("Адрес:", ""),
            ("Использовать прокси-сервер", ""),
            ("OK или Отмена?", ""),
        ])
        self.assertEqual(unanswered, [], transcript)
        self.assertIn(f"Адрес:> [{self.address}]", transcript)
        ini = (self.loader.path / "setup.ini").read_bytes().decode()
        self.assertRegex(ini, rf"(?m)^address={re.escape(self.address)}\r$")
        # The broken request, its retry and the two downloads: every one after the prompt
        # opened with a TLS handshake record, and the files came over it.
        self.assertEqual(len(self.breaker.openings), 4, self.breaker.openings)
        for opening in self.breaker.openings[1:]:
            self.assertEqual(opening[:2], b"\x16\x03", opening)
        self.assertEqual((self.loader.path / "readme.txt").read_bytes(), SAMPLE["readme.txt"])
        self.assertIn(b"GET /project~ClientFiles?", self.record.read_bytes())
        self.assertNotIn(FAILED, self.log_text())


class RefusingProxy(LoopbackServer):
    """An HTTP proxy on 127.0.0.1 that answers every request with 407 and keeps the Basic
    credentials each one carried, and the host each one asked for (`hosts`)."""

    def __init__(self):
        self.tokens = []
        self.hosts = []
        super().__init__()

    def _accepted(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    break
                head += chunk
            match = re.search(rb"\r\nProxy-Authorization: Basic ([^\r]*)\r\n", head)
            self.tokens.append(match.group(1) if match else None)
            target = re.match(rb"GET http://([^/:]*)", head)
            self.hosts.append(target.group(1).decode() if target else None)
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Content-Length: 0\r\n\r\n")


class ProxyCredentialsThroughThePrompt(LoaderTest):
    def test_confirming_stored_credentials_unchanged_sends_the_same_bytes(self):
        # Latin-1 letters as their own bytes, anything beyond them as UTF-8.
        for user, password, token_bytes in (
                ("m\u00fcller", "p\u00e4ss", b"m\xfcller:p\xe4ss"),
                ("иванов", "пароль", "иванов:пароль".encode())):
            with self.subTest(user):
                proxy = RefusingProxy()
                self.addCleanup(proxy.close)
                stored = base64.b64encode(token_bytes)
                self.loader = LoaderDir(ini_text=(
                    "[server]\r\naddress=updates.invalid:8080\r\n[proxy]\r\nenabled=1\r\n"
                    f"server=127.0.0.1:{proxy.port}\r\nparams={stored.decode()}\r\n"))
                self.addCleanup(self.loader.close)
                unchanged = [("Адрес:", ""), ("Использовать прокси-сервер", ""),
                             ("HTTP-прокси:", ""), (f"Пользователь: [{user}]", ""),
                             ("Пароль: [******]", "")]
                transcript, unanswered = self.loader.run_with_terminal(
                    unchanged + [("OK или Отмена?", "")] + unchanged +
                    [("OK или Отмена?", "отмена")])
                self.assertEqual(unanswered, [], transcript)
                # Each attempt asks without credentials first, then the proxy itself (the
                # sign-on probe), still without; its 407 names no scheme, so Basic follows,
                # on the probe again and a new connection, since this proxy closes.
                self.assertEqual(proxy.tokens, [None, None, stored] * 2)
                self.assertEqual(proxy.hosts,
                                 ["updates.invalid", "tarvik-sign-on.invalid",
                                  "tarvik-sign-on.invalid"] * 2)
                ini = (self.loader.path / "setup.ini").read_bytes().decode()
                self.assertRegex(ini, r"(?m)^params=\*[A-Za-z0-9+/=]+\r$")


class RefusedFileNames(LoaderTest):
    # Each refused name with the reason its log line gives.
    REFUSED = {
        b"setup.ini.": ("setup.ini.", "имя оканчивается точкой или пробелом"),
        b"notes.txt ": ("notes.txt ", "имя оканчивается точкой или пробелом"),
        b"CON": ("CON", "это имя устройства Windows"),
        b"bin/nul.txt": ("nul.txt", "это имя устройства Windows"),
        b"Com7.dll": ("Com7.dll", "это имя устройства Windows"),
        b"lpt1": ("lpt1", "это имя устройства Windows"),
        b"bin/": ("bin/", "пустое имя"),
        b"": ("", "пустое имя"),
        b"data.bin:": ("data.bin:", "имя содержит двоеточие"),
        b"tab\tname.txt": ("tab\\tname.txt", "имя содержит управляющий символ"),
        # A line break would forge a line of an installed file; the log shows it instead.
        b"\r\nFile tarvik.exe Version 9.9.9.9": ("\\r\\nFile tarvik.exe Version 9.9.9.9",
                                                 "имя содержит управляющий символ"),
        # Beside the loader's folder in the temporary folder, this passes 259 characters.
        b"x" * 241 + b".txt": ("x" * 241 + ".txt", "путь к файлу длиннее 259 символов"),
    }
    # A listed name whose download gets an error reply with a line break in its text.
    FORGING_ERROR = (b"notice.txt", b"Bad\r\nFile: forged.txt Version: 1.0.0.0")

    def setUp(self):
        self.files = {b"readme.txt": b"Tarvik client\r\n", b"tarvik.exe": SAMPLE["tarvik.exe"]}
        entries = [file_entry(name, data) for name, data in self.files.items()]
        entries += [file_entry(name, b"hostile") for name in self.REFUSED]
        entries.append(file_entry(self.FORGING_ERROR[0], b"notice"))
        listed = dict(self.files)
        listed.update((name, b"hostile") for name in self.REFUSED)
        self.server = ListServer(rawxml_node(b"files", children=entries), listed,
                                 errors=dict([self.FORGING_ERROR]))
        self.addCleanup(self.server.close)
        self.loader = LoaderDir(address=f"127.0.0.1:{self.server.port}")
        self.addCleanup(self.loader.close)

    def test_refused_names_are_never_requested_logged_and_fail_the_run(self):
        (self.loader.path / "setup.ini").write_bytes(
            (self.loader.path / "setup.ini").read_bytes() + b"; the user's own\r\n")
        before = (self.loader.path / "setup.ini").read_bytes()
        self.loader.run("-x")
        downloads = self.server.downloads()
        self.assertEqual(len(downloads), len(self.files) + 1, downloads)
        self.assertFalse(any(b"x" * 241 in line for line in downloads), downloads)
        lines = self.log_text()[:-2].split("\r\n")
        self.assertTrue(HEADER.match(lines[0]), lines[0])
        for shown, reason in self.REFUSED.values():
            self.assertIn(f"Error getting file {shown}: Недопустимое имя файла: {reason}.", lines)
        self.assertIn("Error getting file notice.txt: Bad\\r\\nFile: forged.txt Version: 1.0.0.0",
                      lines)
        # One line per event: the header, the two files, each refusal, the error reply and
        # the verdict; nothing a name or an error text carried starts a line of its own.
        self.assertEqual(len(lines), 1 + len(self.files) + len(self.REFUSED) + 1 + 1, lines)
        self.assertFalse([l for l in lines if l.startswith(("File tarvik.exe", "File: forged"))],
                         lines)
        self.assertEqual(lines[-1], FAILED)
        self.assertEqual((self.loader.path / "readme.txt").read_bytes(), b"Tarvik client\r\n")
        self.assertEqual((self.loader.path / "setup.ini").read_bytes(), before)
        # The failed run starts the client, which may have left its record by now.
        written = sorted(p.name for p in self.loader.path.iterdir()
                         if not p.name.startswith("started.txt"))
        self.assertEqual(written, ["readme.txt", "setup", "setup.ini", "setup.log", "tarvik.exe"])
        # Nor beside the loader's folder, where a staged file of the too long name once went.
        self.assertEqual([p.name for p in self.loader.path.parent.iterdir()
                          if "x" * 200 in p.name], [])


class ListThatDidNotArrive(LoaderTest):
    """The server answers the file list with an error reply that carries attributes, as if it
    were a file entry; the user then gives up in the settings prompt."""

    def setUp(self):
        # The reason carries a terminal's title sequence, which the prompt must show escaped.
        error = rawxml_node(b"error", b"Service \x1b]0;owned\x07closed",
                            attributes=[b"Code=17", b"Size=5"])
        self.server = ListServer(error)
        self.addCleanup(self.server.close)
        self.loader = LoaderDir(address=f"127.0.0.1:{self.server.port}")
        self.addCleanup(self.loader.close)

    def assert_nothing_evaluated(self):
        self.assertEqual(self.server.downloads(), [])
        self.assertEqual(self.log_text(), FAILED + "\r\n")

    def test_cancel_without_a_terminal(self):
        result = self.loader.run()
        self.assertIn("Не удалось установить клиентскую часть программы.", result.stderr.decode())
        self.assert_nothing_evaluated()

    def test_cancel_and_stop_in_the_prompt(self):
        cases = {
            "Отмена": [("Адрес:", ""), ("Использовать прокси-сервер", ""),
                       ("OK или Отмена?", "отмена")],
            "Ctrl+C": [("Адрес:", None)],
        }
        for how, answers in cases.items():
            with self.subTest(how):
                (self.loader.path / "setup.log").unlink(missing_ok=True)
                transcript, unanswered = self.loader.run_with_terminal(answers)
                self.assertEqual(unanswered, [], transcript)
                self.assertIn("Service \\x1B]0;owned\\x07closed", transcript)
                self.assertNotIn("\x07", transcript)
                # The prompt offers the address from the settings.
                self.assertIn(f"<Адрес:> [127.0.0.1:{self.server.port}]", transcript)
                # No client files yet: the failed run says so and starts nothing.
                self.assertIn("Не удалось установить клиентскую часть программы.", transcript)
                self.assert_nothing_evaluated()

class OwnPathUnknown(unittest.TestCase):
    """The loader runs from a folder deeper than the system reports an executable's path
    (4096 bytes), started from there, with settings planted in that current folder under the
    name a loader without its own path would read."""

    def setUp(self):
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="e2e-deep-"))
        self.addCleanup(shutil.rmtree, self.top, True)
        self.listener = socket.socket()
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0)
        # The path is too long for any call that takes one, so the folders are made and the
        # loader copied relative to an open folder.
        folder = os.open(self.top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(4200 // 201 + 1):
            os.mkdir("d" * 200, dir_fd=folder)
            inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
        self.folder = folder
        self.addCleanup(os.close, folder)
        self.write("setup", SETUP.read_bytes(), 0o755)
        self.write(".ini", f"[server]\r\naddress=127.0.0.1:{self.listener.getsockname()[1]}\r\n"
                   .encode())

    def write(self, name, data, mode=0o644):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode, dir_fd=self.folder)
        with os.fdopen(fd, "wb") as file:
            file.write(data)

    def test_stops_with_a_message_and_touches_nothing(self):
        result = subprocess.run(["./setup", "-u"], preexec_fn=lambda: os.fchdir(self.folder),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                env=LoaderDir._environment(None))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Не удалось определить папку программы установки", result.stderr.decode())
        with self.assertRaises(BlockingIOError):
            self.listener.accept()
        self.assertEqual(sorted(os.listdir(self.folder)), [".ini", "setup"])


class TerminalEscapesInNames(LoaderTest):
    """Names that would retitle and recolour a terminal, listed beside a file that a front
    server hands out slowly, so that the progress line is on screen while they are refused."""
    HOSTILE = {"\x1b]0;owned\x07.txt": "\\x1B]0;owned\\x07.txt",
               "\x1b[31mred.txt": "\\x1B[31mred.txt"}

    def setUp(self):
        files = {"big.bin": bytes(range(256)) * 256}
        files.update((name, b"hostile") for name in self.HOSTILE)
        self.server = Published(files)
        self.addCleanup(self.server.close)
        # About 1.6 s for big.bin: the progress line shows itself after a second.
        self.front = FrontServer(self.server.port, {"big.bin": ("slow", 4096, 0.1)})
        self.addCleanup(self.front.close)
        self.loader = LoaderDir(address=f"127.0.0.1:{self.front.port}")
        self.addCleanup(self.loader.close)

    def test_nothing_raw_reaches_the_terminal(self):
        transcript, _ = self.loader.run_with_terminal([])
        # The name that passed the rule is on the progress line while it downloads.
        self.assertRegex(transcript, r"big\.bin \[[#-]+\] +\d\d?%")
        self.assertEqual((self.loader.path / "big.bin").read_bytes(), bytes(range(256)) * 256)
        # The line is redrawn with "\x1b[K"; no other escape sequence, nor BEL, may appear.
        self.assertEqual(re.findall(r"\x1b(?!\[K)|\x07", transcript), [], repr(transcript))
        # A refused name is not shown at all, not even escaped.
        self.assertNotIn("owned", transcript)
        self.assertNotIn("red.txt", transcript)
        lines = self.log_text()[:-2].split("\r\n")
        for shown in self.HOSTILE.values():
            self.assertIn(f"Error getting file {shown}: Недопустимое имя файла: имя содержит "
                          "управляющий символ.", lines)


class OwnPathNotText(unittest.TestCase):
    """The loader in a folder whose name is Latin-1, not UTF-8 ("caf\xE9"), beside a folder
    whose name is what that reads as ("caf\uFFFD"), which holds settings naming a server."""

    def setUp(self):
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="e2e-bytes-"))
        self.addCleanup(shutil.rmtree, self.top, True)
        self.listener = socket.socket()
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0)
        self.own = os.fsencode(self.top) + b"/caf\xe9"
        self.sibling = os.fsencode(self.top) + "/caf\ufffd".encode()
        os.mkdir(self.own)
        os.mkdir(self.sibling)
        shutil.copy(SETUP, self.own + b"/setup")
        ini = f"[server]\r\naddress=127.0.0.1:{self.listener.getsockname()[1]}\r\n".encode()
        for folder in (self.own, self.sibling):
            with open(folder + b"/setup.ini", "wb") as file:
                file.write(ini)

    def test_stops_with_a_message_and_touches_neither_folder(self):
        result = subprocess.run([self.own + b"/setup", b"-u"], cwd=self.own,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                env=LoaderDir._environment(None))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Не удалось определить папку программы установки", result.stderr.decode())
        with self.assertRaises(BlockingIOError):
            self.listener.accept()
        self.assertEqual(sorted(os.listdir(self.sibling)), [b"setup.ini"])
        self.assertEqual(sorted(os.listdir(self.own)), [b"setup", b"setup.ini"])


if __name__ == "__main__":
    unittest.main()
