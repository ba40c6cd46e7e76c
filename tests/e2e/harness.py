"""What the end-to-end tests run the real `setup` binary with: a published client directory
behind our update-server, a loader directory with its INI, a fault-injecting front server,
a scripted update server in Python that speaks the reply format, an X server with a fake
client, and the run itself."""
import http.client
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

from tiny_pe import sign, tiny_pe

BUILD = pathlib.Path(os.environ["LOADER_BUILD_DIR"])
SOURCE = pathlib.Path(os.environ["LOADER_SOURCE_DIR"])
SETUP = BUILD / "setup"
SERVER = BUILD / "server" / "update-server"
FAKE_CLIENT = BUILD / "tests" / "fake_client"


# A stand-in for the client: records the arguments it was started with. The record is written
# aside and renamed into place, so that a test waiting for it never reads only its first lines.
CLIENT_SCRIPT = b"""#!/bin/sh
record="$(dirname "$0")/started.txt"
for a in "$@"; do printf '%s\\n' "$a"; done > "$record.part" && mv -f "$record.part" "$record"
"""


# The loader built with one publisher's pin (the build's test publisher key), and that key.
SETUP_PINNED = BUILD / "tests" / "setup-pinned"
PUBLISHER_KEY = BUILD / "test-publisher.key"


def publisher_environment():
    """The environment for make_signing_ca.sh: its signer certifies the build's publisher key,
    whose pin SETUP_PINNED carries."""
    env = dict(os.environ)
    if PUBLISHER_KEY.exists():
        env["PUBLISHER_KEY"] = str(PUBLISHER_KEY)
    return env


class Certificates:
    """A test CA, made once per test process."""
    _dir = None

    @classmethod
    def directory(cls):
        if cls._dir is None:
            cls._dir = pathlib.Path(tempfile.mkdtemp(prefix="e2e-ca-"))
            subprocess.run(["bash", str(SOURCE / "tests/support/make_signing_ca.sh"), str(cls._dir)],
                           check=True, env=publisher_environment())
        return cls._dir

    @classmethod
    def adopt(cls, directory):
        """Uses the CA in `directory` (ca.pem, ca.key) instead of making the full set: for a
        module that needs no signed images, only TLS, and not the full set's start-up time."""
        cls._dir = pathlib.Path(directory)

    @classmethod
    def cleanup(cls):
        if cls._dir:
            shutil.rmtree(cls._dir, ignore_errors=True)
            cls._dir = None


def server_certificate(directory, subject_alt_name, name="server"):
    """A TLS server certificate of the test CA for `subject_alt_name` ("IP:127.0.0.8",
    "DNS:a.test"), made in `directory` as NAME.pem and NAME.key; the two paths."""
    ca = Certificates.directory()
    directory = pathlib.Path(directory)
    key, request, certificate = (directory / f"{name}{ext}" for ext in (".key", ".csr", ".pem"))
    extensions = directory / f"{name}.ext"
    extensions.write_text(f"subjectAltName={subject_alt_name}\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    request, "-subj", f"/CN={name}"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca / "ca.pem", "-CAkey",
                    ca / "ca.key", "-CAcreateserial", "-out", certificate, "-days", "2",
                    "-extfile", extensions], check=True, capture_output=True)
    return certificate, key


def under_address_sanitizer():
    """Whether the loader under test is built with AddressSanitizer: its allocator reserves
    memory of its own, and modules built beside it need its runtime."""
    return b"__asan_init" in SETUP.read_bytes()


def signed_image(payload: bytes, who="signer", key=None) -> bytes:
    """`who`: the certificate (or chain) file of make_signing_ca.sh; `key`: its key's name
    when that differs."""
    ca = Certificates.directory()
    work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-sign-", dir=ca))
    (work / "in.exe").write_bytes(tiny_pe(payload))
    sign(work / "in.exe", work / "out.exe", ca / f"{who}.pem", ca / f"{key or who}.key")
    data = (work / "out.exe").read_bytes()
    shutil.rmtree(work)
    return data


def sample_client_files():
    """The published client: executable, its two packages and a few other files."""
    return {
        "tarvik.exe": CLIENT_SCRIPT,
        "basewin.pkg": signed_image(b"basewin package"),
        "tarwin.pkg": signed_image(b"tarwin package"),
        "readme.txt": b"Tarvik client\r\n",
        "bin/setup.dll": signed_image(b"setup library"),
        "data/big.bin": bytes(range(256)) * 1024,
    }


# The sample client shared by a test module's tests. The modules take these two hooks from
# here as their own: the images are signed by the module's test CA, which goes with them.
SAMPLE = {}


def setUpModule():
    SAMPLE.update(sample_client_files())


def tearDownModule():
    SAMPLE.clear()
    Certificates.cleanup()


def start_update_server(args, on_failure):
    """update-server started with `args`: the process and the port it listens on, once it
    does. `on_failure` cleans up when it does not start."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    line = _read_line(process.stdout, 10)
    match = re.match(rb"listening on (\S+):(\d+)", line or b"")
    if not match:
        stop_process(process)
        process.stdout.close()
        on_failure()
        raise RuntimeError(f"update-server did not start: {line!r}")
    return process, int(match.group(2))


class Published:
    """A directory published by update-server on 127.0.0.1."""

    def __init__(self, files, options=None, extra_args=(), tls=None, listen="127.0.0.1:0"):
        """`tls`: the name of a server certificate of make_signing_ca.sh to serve HTTPS with,
        or a (certificate, key) pair of paths; `listen`: update-server's --listen value."""
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="e2e-published-"))
        self.record = self.root.parent / (self.root.name + ".record")
        for name, data in files.items():
            self.put(name, data)
        args = [str(SERVER), "--root", str(self.root), "--listen", listen,
                "--record", str(self.record)]
        if options:
            self.options_file = self.root.parent / (self.root.name + ".options")
            self.options_file.write_text("\n".join(options) + "\n")
            args += ["--options", str(self.options_file)]
        args += list(extra_args)
        if isinstance(tls, tuple):
            args += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
        elif tls:
            ca = Certificates.directory()
            args += ["--tls-cert", str(ca / f"{tls}.pem"), "--tls-key", str(ca / f"{tls}.key")]
        self.process, self.port = start_update_server(args, self.close)

    def put(self, name, data, mtime=None):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))

    def recorded_request_lines(self):
        if not self.record.exists():
            return []
        return [l for l in self.recorded_heads_text().split("\r\n") if l.startswith("GET ")]

    def recorded_heads_text(self):
        return self.record.read_bytes().decode("latin-1") if self.record.exists() else ""

    def close(self):
        if hasattr(self, "process"):
            stop_process(self.process)
            self.process.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)
        for extra in (self.record, getattr(self, "options_file", None)):
            if extra and extra.exists():
                extra.unlink()


class FrontServer:
    """Listens on 127.0.0.1 and passes requests on to update-server, except those whose
    request line contains a pattern of `rules`: ("stall",) holds the request unanswered,
    ("together", n) holds each matching request until n of them are open at once (or 30 s
    passed) and then passes them all on,
    ("status", code, reason) answers with that status (("status", code, reason, length)
    announces a body of that length and closes without it), ("slow", chunk, delay) relays the
    reply in small pieces. Records every request head it receives."""

    def __init__(self, upstream_port, rules=None):
        self.upstream_port = upstream_port
        self.rules = rules or {}
        self.heads = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.open_sockets = []
        self.lock = threading.Lock()
        self.arrived = {}
        self.all_arrived = threading.Condition(self.lock)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.1)
            if not ready:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.open_sockets.append(client)
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _receive(self, client):
        """Reads and records the request head; the head and the rule its request line
        matches, or (None, None) when the client closed first."""
        head = read_head(client)
        if head is None:
            return None, None
        with self.lock:
            self.heads.append(head)
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        return head, next((r for pattern, r in self.rules.items() if pattern in line), None)

    def _handle(self, client):
        head, rule = self._receive(client)
        if head is None:
            return
        try:
            if rule and rule[0] == "stall":
                self.stopping.wait()
                return
            if rule and rule[0] == "together":
                with self.all_arrived:
                    self.arrived[rule] = self.arrived.get(rule, 0) + 1
                    self.all_arrived.notify_all()
                    self.all_arrived.wait_for(lambda: self.arrived[rule] >= rule[1], timeout=30)
            if rule and rule[0] == "status":
                length = rule[3] if len(rule) > 3 else 0
                client.sendall(f"HTTP/1.1 {rule[1]} {rule[2]}\r\nContent-Length: {length}\r\n\r\n"
                               .encode())
                return
            reply = self._fetch_upstream(head)
            if rule and rule[0] == "slow":
                for i in range(0, len(reply), rule[1]):
                    if self.stopping.is_set():
                        return
                    client.sendall(reply[i:i + rule[1]])
                    time.sleep(rule[2])
            else:
                client.sendall(reply)
        except OSError:
            pass
        finally:
            client.close()

    def _fetch_upstream(self, head):
        with socket.create_connection(("127.0.0.1", self.upstream_port)) as upstream:
            upstream.sendall(head)
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = upstream.recv(65536)
                if not chunk:
                    return reply
                reply += chunk
            header, _, body = reply.partition(b"\r\n\r\n")
            length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", header)
            want = int(length.group(1)) if length else None
            while want is None or len(body) < want:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                body += chunk
            return header + b"\r\n\r\n" + body

    def most_held_together(self, rule):
        with self.lock:
            return self.arrived.get(rule, 0)

    def request_lines(self):
        with self.lock:
            return [h.split(b"\r\n", 1)[0].decode("latin-1") for h in self.heads]

    def close(self):
        self.stopping.set()
        self.listener.close()
        with self.lock:
            for s in self.open_sockets:
                try:
                    s.close()
                except OSError:
                    pass
        self.thread.join(5)


class XServer:
    """An Xvfb of our own, for the client windows of a test."""

    def __init__(self):
        read_end, write_end = os.pipe()
        # -noreset: a client that connects while the server resets after the last one left
        # would be turned away.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0",
             "320x240x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as numbers:
            line = _read_line(numbers, 20)
        if not line:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + line.decode().strip()

    def close(self):
        self.process.kill()
        self.process.wait()


class FakeClient:
    """The fake client program, run from `directory`, with a window of `window_class` and
    optionally holding `hold` open under a lock."""

    def __init__(self, directory, display, window_class="TfmTarvik", hold=None):
        program = pathlib.Path(directory) / "fake_client"
        shutil.copy(FAKE_CLIENT, program)
        args = [str(program), "--class", window_class]
        if hold:
            args += ["--hold", str(hold)]
        env = dict(os.environ, DISPLAY=display)
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        if _read_line(self.process.stdout, 10) != b"ready":
            self.close()
            raise RuntimeError("fake client did not start")

    def close(self):
        # The fake client ends when its standard input does.
        stop_process(self.process, grace=5, ask=self.process.stdin.close)
        self.process.stdout.close()


class LoaderDir:
    """A fresh directory with the loader in it, as a user would install it."""

    def __init__(self, address=None, ini_text=None, program=SETUP, path=None):
        """`program`: the loader binary to install as setup; `path`: a folder that holds the
        loader already, taken as it is."""
        if path is not None:
            self.path = pathlib.Path(path)
            return
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="e2e-loader-"))
        shutil.copy(program, self.path / "setup")
        if ini_text is None and address is not None:
            ini_text = f"[server]\r\naddress={address}\r\n"
        if ini_text is not None:
            (self.path / "setup.ini").write_bytes(ini_text.encode())

    @property
    def log(self):
        path = self.path / "setup.log"
        return path.read_bytes().decode("latin-1") if path.exists() else None

    @property
    def started_with(self):
        path = self.path / "started.txt"
        return path.read_text().splitlines() if path.exists() else None

    def wait_for_client_start(self, timeout=5):
        return wait_until(lambda: self.started_with, timeout)

    def wait_for_file(self, name, timeout=20):
        """True once the loader has written `name` into its directory."""
        return wait_until(lambda: (self.path / name).exists(), timeout) is not None

    @staticmethod
    def _environment(env):
        # The machine's display and proxy must not reach the loader unless a test asks.
        environment = dict(os.environ, SSL_CERT_FILE=str(Certificates.directory() / "ca.pem"))
        for name in ("DISPLAY", "http_proxy", "HTTP_PROXY"):
            environment.pop(name, None)
        environment.update(env or {})
        return environment

    def run(self, *args, env=None, timeout=60, stdin=subprocess.DEVNULL):
        return subprocess.run([str(self.path / "setup"), *args], cwd=self.path,
                              env=self._environment(env), stdin=stdin, capture_output=True,
                              timeout=timeout)

    def start(self, *args, env=None):
        return subprocess.Popen([str(self.path / "setup"), *args], cwd=self.path,
                                env=self._environment(env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run_with_terminal(self, answers, args=(), env=None):
        """Runs the loader on a pseudo-terminal and answers each prompt of `answers`, pairs of
        (prompt, answer), once it appears; the answer None is Ctrl+C. Returns the transcript,
        each answered prompt in it marked <so>, and the prompts left unanswered."""
        env = self._environment(env)
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.path)
            os.execve(str(self.path / "setup"), ["setup", *args], env)
        transcript = b""
        pending = list(answers)
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if not ready:
                    continue
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                transcript += chunk
                while pending and pending[0][0].encode() in transcript:
                    prompt, answer = pending.pop(0)
                    transcript = transcript.replace(prompt.encode(), b"<" + prompt.encode() + b">", 1)
                    if answer is None:
                        os.kill(pid, signal.SIGINT)
                    else:
                        os.write(fd, answer.encode() + b"\n")
        finally:
            # A loader still asking after the deadline is a failure, not a hang of the suite.
            if os.waitpid(pid, os.WNOHANG) == (0, 0):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)
        return transcript.decode(errors="replace"), pending

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def read_head(connection):
    """The bytes that arrive on `connection` up to the blank line ending a request or reply
    head, with whatever came in the same reads after it; None when the peer closed first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        head += chunk
    return head


# The server's binary reply format, as little of it as the tests need.
def _string(data):
    return struct.pack("<I", len(data)) + data


def rawxml_node(name=b"", value=b"", attributes=(), children=(), data=None):
    head = b"\0" * 4 + _string(name) + _string(value) + b"\0" * 12
    if data is not None:
        return head + struct.pack("<i", len(data)) + data + struct.pack("<ii", 0, 0)
    body = struct.pack("<i", 0) + struct.pack("<i", len(attributes))
    body += b"".join(_string(a) + b"\0" * 8 for a in attributes)
    return head + body + struct.pack("<i", len(children)) + b"".join(children)


def file_entry(name, data, options=b"0"):
    return rawxml_node(b"file", attributes=[
        b"FileName=" + name, b"Options=" + options, b"Version=0",
        b"Time=01.01.2030 00:00:00", b"Size=" + str(len(data)).encode()])


class LoopbackServer:
    """Listens on 127.0.0.1 and hands each connection it accepts to `_accepted`, on the one
    accepting thread, until closed. Subclasses set their own state before calling __init__:
    connections may arrive as soon as it returns."""
    backlog = 16

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(self.backlog)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self._accepted(client)

    def close(self):
        self.listener.close()


class ListServer(LoopbackServer):
    """An update server on 127.0.0.1 that answers the file-list request with `list_body` and
    a download with the file of that name in `files` (an error reply otherwise). Records the
    request line of every request."""
    backlog = 64

    def __init__(self, list_body, files=None, errors=None):
        """`errors`: names whose download gets an error reply with the given text."""
        self.list_body = list_body
        self.files = files or {}
        self.errors = errors or {}
        self.lines = []
        self.lock = threading.Lock()
        super().__init__()

    def _accepted(self, client):
        threading.Thread(target=self._answer, args=(client,), daemon=True).start()

    def _answer(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0]
            with self.lock:
                self.lines.append(line)
            if b"ClientFiles" in line:
                body = self.list_body
            else:
                query = line.split(b" ")[1].split(b"FileName=", 1)[-1]
                name = urllib.parse.unquote_to_bytes(query)
                data = self.files.get(name)
                if name in self.errors:
                    # An attribute makes the reply one with content, which the loader reads.
                    body = rawxml_node(b"error", self.errors[name], attributes=[b"Code=1"])
                elif data:
                    body = rawxml_node(data=data)
                else:
                    body = rawxml_node(b"error", b"No such file")
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: %d\r\n\r\n"
                           % len(body) + body)

    def downloads(self):
        with self.lock:
            return [l for l in self.lines if b"downloadFile" in l]


class CountingRelay(LoopbackServer):
    """Passes each connection on to 127.0.0.1:`upstream_port` byte for byte, as a link
    between loader and server would, and counts the bytes it hands the loader. `cut_after`
    (settable between runs): a connection is closed once that many reply bytes went through
    it, as a dropped link does (`cut_only`: only those whose request line holds these bytes);
    `drop_range`: the Range and If-Range lines are taken out of requests, as by a server that
    knows no ranges; `pace`: (bytes, seconds) to let at most that many bytes through per
    interval. Records every request head."""

    backlog = 64

    def __init__(self, upstream_port, cut_after=None, drop_range=False, pace=None, cut_only=None):
        self.upstream_port = upstream_port
        self.cut_after = cut_after
        self.cut_only = cut_only
        self.drop_range = drop_range
        self.pace = pace
        self.lock = threading.Lock()
        self.heads = []
        self.relayed = 0
        self.stopping = threading.Event()
        super().__init__()

    def _accepted(self, client):
        threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            if self.drop_range:
                head = re.sub(rb"(?im)^(range|if-range):[^\r\n]*\r\n", b"", head)
            with self.lock:
                self.heads.append(head)
                cut = self.cut_after
                if self.cut_only is not None and self.cut_only not in head.split(b"\r\n", 1)[0]:
                    cut = None
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                return
            with upstream:
                upstream.sendall(head)
                passed = 0
                while not self.stopping.is_set():
                    chunk = upstream.recv(self.pace[0] if self.pace else 1 << 16)
                    if not chunk:
                        return
                    if cut is not None:
                        chunk = chunk[:max(0, cut - passed)]
                    try:
                        client.sendall(chunk)
                    except OSError:
                        return
                    passed += len(chunk)
                    with self.lock:
                        self.relayed += len(chunk)
                    if cut is not None and passed >= cut:
                        return
                    if self.pace and self.stopping.wait(self.pace[1]):
                        return

    def take_count(self):
        """The reply bytes relayed since the last call."""
        with self.lock:
            count, self.relayed = self.relayed, 0
            return count

    def download_heads(self):
        with self.lock:
            return [h for h in self.heads if b"downloadFile" in h.split(b"\r\n", 1)[0]]

    def close(self):
        self.stopping.set()
        super().close()


def stop_process(process, grace=10, ask=None):
    """Asks a started program to end (SIGTERM, or `ask`), kills it when it has not ended
    within `grace` seconds, and reaps it; nothing when it has ended already."""
    if process.poll() is not None:
        return
    (ask or process.terminate)()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_until(condition, timeout, step=0.02):
    """The first value of `condition()` that is not None or False, polled until `timeout`
    seconds have passed; None when none came."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value is not None and value is not False:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def progress_shown(process, timeout=30):
    """Reads the error output of a loader started with LoaderDir.start until its progress
    display shows, a second into the run (a Ctrl+C before it ends the run without a word, so
    a test of the cancel waits for it); what it read, which goes before the rest of it."""
    seen = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stderr], [], [], left)[0]:
            raise AssertionError(f"no progress shown within {timeout} s; so far: {seen!r}")
        chunk = os.read(process.stderr.fileno(), 4096)
        if not chunk:
            raise AssertionError(f"the loader ended ({process.wait()}) before it showed its "
                                 f"progress: {seen!r}")
        seen += chunk
    return seen


def wait_for_request(front, pattern, process, timeout=30):
    """Waits until `front` (a FrontServer) has the request whose line holds `pattern`: only
    then is the loader inside it."""
    arrived = wait_until(lambda: any(pattern in line for line in front.request_lines())
                         or process.poll() is not None, timeout)
    if not arrived or process.poll() is not None:
        raise AssertionError(f"no request for {pattern} within {timeout} s (loader ended with "
                             f"{process.poll()}); requests: {front.request_lines()}")


def _read_line(stream, timeout):
    fd = stream.fileno()
    deadline = time.monotonic() + timeout
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        ch = os.read(fd, 1)
        if not ch:
            break
        if ch == b"\n":
            return line
        line += ch
    return None


# The log's lines: a run header, one line per written file, one per failed file, and the
# verdict of a failed run.
HEADER = re.compile(r"^\[Update: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Server: 127\.0\.0\.1:(\d+)\]$")
# The log's last line after a failed run; the question the user is asked then, or the warning
# when no client is to be started (-u, or a client that is running).
FAILED = "Failed to install Updates"
QUESTION = "Не удалось проверить или установить обновления, запустить текущую версию программы?"
UPDATE_FAILED = "Не удалось проверить или установить обновления."
# The warning when the client holds a file the loader must replace.
RUNNING_CLIENT = ("Обнаружен запущенный экземпляр АС \"Тарвик\".\n"
                  "Закройте АС \"Тарвик\" и попробуйте ещё раз.")


def file_line(name, version, date, size):
    return f"File: {name:<14} Version: {version:<11} Date: {date:<21} Size: {size}"


def reserved_port():
    """A port for a server that takes no port 0 (nginx, tinyproxy), held for as long as the
    returned socket lives; the socket and the port. A port that was merely free a moment ago
    can be taken meanwhile: the machine's next outgoing connection may get it as its own end.
    The socket is bound on every address of both families and never listens; it lets bind it
    too only a socket that asks to reuse the address as the server's listener does, and no
    connection is ever given a port bound like this, so the port stays the server's to take."""
    held = socket.socket(socket.AF_INET6)
    held.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("::", 0))
    return held, held.getsockname()[1]


def unreachable_port():
    """A port on 127.0.0.1 that refuses connections for as long as the returned socket lives:
    bound, never listening, so no other program can take it and listen there; the socket and
    the port."""
    bound = socket.socket()
    bound.bind(("127.0.0.1", 0))
    return bound, bound.getsockname()[1]


def accepts(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def loopback_certificate(directory, name="server"):
    """A certificate for 127.0.0.1 from the test authority the loader trusts."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    return server_certificate(directory, "IP:127.0.0.1", name)


class ExportBehindNginx:
    """`update-server export` of a client folder, published by the system's nginx on
    127.0.0.1 with the server block the export wrote."""

    def __init__(self, root, tls=False, folder="export", listen="127.0.0.1:{port}",
                 probe="127.0.0.1", relative_tls=False, store=None):
        """`folder`: the name of the export's folder, and of the one beside it that holds
        the TLS certificate and key; `listen`: the export's --listen value, {port} standing
        for a free port; `probe`: the address nginx is waited for on; `relative_tls`: the
        export is run in the folder of the certificate and key and given their bare names,
        which nginx (whose prefix is the folder above) would not find as they are; `store`:
        a release store whose newest release is exported instead of `root`."""
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="e2e-nginx-"))
        self.out = self.directory / folder
        self.held_port, self.port = reserved_port()
        source = ["--store", str(store)] if store else ["--root", str(root)]
        arguments = [str(SERVER), "export", *source, "--out", str(self.out),
                     "--listen", listen.format(port=self.port)]
        working_folder = None
        if tls:
            certificate, key = loopback_certificate(self.directory / f"{folder} tls")
            if relative_tls:
                working_folder = certificate.parent
                certificate, key = pathlib.Path(certificate.name), pathlib.Path(key.name)
            arguments += ["--tls-cert", str(certificate), "--tls-key", str(key)]
        subprocess.run(arguments, check=True, capture_output=True, cwd=working_folder)
        self.access_log = self.directory / "access.log"
        temporary = self.directory / "temporary"
        temporary.mkdir()
        # Our temporary folders are private: as root the workers must stay root to read them.
        user = "user root;\n" if os.geteuid() == 0 else ""
        (self.directory / "nginx.conf").write_text(
            f"{user}worker_processes 1;\npid {self.directory}/nginx.pid;\nevents {{}}\n"
            "http {\n"
            f"    access_log {self.access_log} combined;\n"
            + "".join(f"    {kind}_temp_path {temporary}/{kind};\n"
                      for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
            + f"    include {nginx_quoted(f'{self.out}/nginx.conf')};\n}}\n")
        self.process = subprocess.Popen(
            ["nginx", "-p", str(self.directory), "-c", str(self.directory / "nginx.conf"),
             "-e", str(self.directory / "error.log"), "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: accepts(self.port, probe) or self.process.poll() is not None, 10) \
                or self.process.poll() is not None:
            errors = (self.directory / "error.log").read_text(errors="replace")
            self.close()
            raise RuntimeError(f"nginx did not start: {errors}")

    def requested_files(self):
        """The "FileName" values of the download requests nginx has logged so far."""
        if not self.access_log.exists():
            return []
        return [line.split("FileName=", 1)[1].split(" ", 1)[0]
                for line in self.access_log.read_text(errors="replace").splitlines()
                if "downloadFile" in line]

    def close(self):
        stop_process(self.process)
        self.held_port.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def raw_get(port, target, tls=False, headers=None, with_headers=False):
    """Status, content type and body of one GET with the target sent exactly as given (and
    the reply's headers last when `with_headers`)."""
    if tls:
        context = ssl.create_default_context(cafile=str(Certificates.directory() / "ca.pem"))
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.putrequest("GET", target, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        connection.endheaders()
        reply = connection.getresponse()
        result = (reply.status, reply.getheader("Content-Type"), reply.read())
        return result + (dict(reply.getheaders()),) if with_headers else result
    finally:
        connection.close()


def nginx_quoted(text):
    """`text` as one quoted parameter of nginx's configuration."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class ReleaseStore:
    """A release store made by update-server record, signed with a key that keygen made for
    it beside the store (never inside)."""

    def __init__(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="e2e-store-"))
        self.store = self.directory / "store"
        self.client = self.directory / "client"
        self.key = self.directory / "keys" / "release.key"
        self.key.parent.mkdir()
        made = subprocess.run([str(SERVER), "keygen", "--key", str(self.key)],
                              capture_output=True, check=True)
        self.public_key = made.stdout.decode().strip().split("=", 1)[1]

    def record(self, files, *args, mtime=None):
        """Records `files` ({name: bytes}) as a new release; its number."""
        shutil.rmtree(self.client, ignore_errors=True)
        for name, data in files.items():
            path = self.client / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            if mtime is not None:
                os.utime(path, (mtime, mtime))
        result = subprocess.run([str(SERVER), "record", "--store", str(self.store), "--root",
                                 str(self.client), "--key", str(self.key), *map(str, args)],
                                capture_output=True)
        if result.returncode != 0:
            raise RuntimeError(f"record failed: {result.stderr.decode(errors='replace')}")
        return int(re.fullmatch(rb"recorded release (\d+)\n", result.stdout).group(1))

    def renew(self, *args):
        return subprocess.run([str(SERVER), "renew", "--store", str(self.store), "--key",
                               str(self.key), *map(str, args)], capture_output=True)

    def release_list(self, release):
        return (self.store / "releases" / str(release) / "release.list").read_bytes()

    def close(self):
        shutil.rmtree(self.directory, ignore_errors=True)


class ServedStore:
    """update-server serving a release store on 127.0.0.1."""

    def __init__(self, store, extra_args=()):
        self.process, self.port = start_update_server(
            [str(SERVER), "--store", str(store), "--listen", "127.0.0.1:0", *extra_args],
            lambda: None)

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()
