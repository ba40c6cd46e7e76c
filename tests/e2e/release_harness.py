"""Signed releases for the end-to-end tests: the release list written and signed as the
publisher does (with the openssl command, so that a test can sign what the publisher never
would: an expired list, a list with one file twice, a list under another key), a scripted
update server that serves a list and its files as a hostile one would, and a release store of
update-server's own, recorded, renewed, served and exported."""
import base64
import calendar
import hashlib
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

from harness import (BUILD, SERVER, ExportBehindNginx, LoopbackServer, _read_line, rawxml_node,
                     read_head, stop_process)

# The key pair of the build's test publisher; setup-signed carries its public key.
RELEASE_KEY = BUILD / "test-release.key"
SETUP_SIGNED = BUILD / "tests" / "setup-signed"
# The release number the loader keeps beside itself (Linux).
RELEASE_FILE = ".tarvik-release"
# Where the content starts in a download reply: the data node's empty name and value and its
# fields up to the data length.
CONTENT_START = 28
NO_SIGNED_RELEASE = "No signed release on this server"

# The loader's refusals, as the settings prompt shows them.
REQUEST_FAILED = "Не удалось получить подписанный список выпуска: "
NOT_SIGNED = "Список выпуска на сервере обновлений не подписан."
BAD_SIGNATURE = ("Подпись списка выпуска неверна: список подписан не издателем этой программы "
                 "установки или изменён после подписи.")
MALFORMED = "Список выпуска на сервере обновлений повреждён."


def twice(name):
    return f"В списке выпуска файл {name} указан дважды."


def older(offered, installed):
    return (f"Сервер обновлений предлагает выпуск {offered}, а здесь уже установлен более новый "
            f"выпуск {installed}.")


# The expiry's message, its times as the loader writes them.
SHOWN_TIME = r"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"
EXPIRED = re.compile(rf"Срок подписи списка выпуска (\d+) истёк {SHOWN_TIME} \(UTC\), а часы "
                     rf"этого компьютера показывают {SHOWN_TIME} \(UTC\)\. Если часы неверны, "
                     r"исправьте их\.")


def differs(name):
    return ("Список файлов сервера обновлений не совпадает с подписанным списком выпуска "
            f"(файл {name}).")


# A file's refusals, after "Error getting file NAME: " in the log.
CHANGED = "Файл не совпадает с подписанным издателем: его содержимое изменено."


def wrong_length(received, signed):
    return (f"Файл не совпадает с подписанным издателем: его длина {received} байт, а подписано "
            f"{signed}.")


def discarded(name):
    return f"Discarded file {name} kept from an earlier run: its bytes are not the signed ones"


def shown_time(seconds):
    """A UTC time as the loader's messages show it."""
    return time.strftime("%d.%m.%Y %H:%M:%S", time.gmtime(seconds))


def escaped(value: bytes) -> bytes:
    """A field of the list: control bytes, DEL and "%" as %XX, every other byte as it is."""
    return b"".join(b"%%%02X" % b if b < 0x20 or b == 0x7F or b == 0x25 else bytes([b])
                    for b in value)


def utc_field(seconds) -> bytes:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds)).encode()


def utc_seconds(field: bytes) -> int:
    return calendar.timegm(time.strptime(field.decode(), "%Y-%m-%dT%H:%M:%SZ"))


def new_key(directory):
    """A fresh Ed25519 key pair of no publisher the loader knows, in `directory`."""
    path = pathlib.Path(directory) / "other-release.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(path)],
                   check=True, capture_output=True)
    return path


def key_id(key) -> bytes:
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der[-32:]).hexdigest()[:16].encode()


def ed25519_signature(data: bytes, key) -> bytes:
    with tempfile.NamedTemporaryFile() as message:
        message.write(data)
        message.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key),
                                    "-in", message.name], check=True, capture_output=True).stdout
    assert len(signature) == 64, signature
    return signature


def signature_line(body: bytes, key=RELEASE_KEY) -> bytes:
    return (b"signature\t" + key_id(key) + b"\t" + base64.b64encode(ed25519_signature(body, key))
            + b"\n")


def signed(body: bytes, key=RELEASE_KEY) -> bytes:
    return body + signature_line(body, key)


def unsigned_part(release_list: bytes) -> bytes:
    """The bytes a list's signature covers: everything before its signature line."""
    return release_list[:release_list.rindex(b"signature\t")]


class Entry:
    """One client file as a list carries it: its attributes and its bytes."""

    # Earlier than the test runs, so that a file installed by one is not fetched again.
    def __init__(self, name, data, options=b"0", version=b"0", stamp=b"01.01.2026 00:00:00"):
        self.name = name.encode() if isinstance(name, str) else name
        self.data, self.options, self.version, self.stamp = data, options, version, stamp

    def attributes(self):
        return [b"FileName=" + self.name, b"Options=" + self.options,
                b"Version=" + self.version, b"Time=" + self.stamp,
                b"Size=" + str(len(self.data)).encode()]

    def file_line(self):
        fields = [self.name, self.options, self.version, self.stamp, str(len(self.data)).encode(),
                  str(len(self.data)).encode(), hashlib.sha256(self.data).hexdigest().encode()]
        return b"file\t" + b"\t".join(escaped(f) for f in fields) + b"\n"


def list_body(release, entries, signed_at=None, expires_at=None, lines=None) -> bytes:
    """The part of a release list that its signature covers; `lines`: the file lines as they
    are to be written, instead of one per entry in FileName order."""
    signed_at = time.time() - 60 if signed_at is None else signed_at
    expires_at = signed_at + 7 * 86400 if expires_at is None else expires_at
    if lines is None:
        lines = [e.file_line() for e in sorted(entries, key=lambda e: e.name)]
    return (b"tarvik-release-list\t1\n" + b"release\t%d\n" % release +
            b"signed\t" + utc_field(signed_at) + b"\n" +
            b"expires\t" + utc_field(expires_at) + b"\n" + b"".join(lines))


def release_list(release, entries, key=RELEASE_KEY, **fields) -> bytes:
    return signed(list_body(release, entries, **fields), key)


def file_list(entries) -> bytes:
    return rawxml_node(children=[rawxml_node(b"file", attributes=e.attributes()) for e in entries])


def download_reply(data: bytes) -> bytes:
    return rawxml_node(data=data)


def error_reply(text: bytes) -> bytes:
    """An error reply as update-server sends it."""
    return rawxml_node(b"error", text, attributes=[b"error=" + text])


def range_asked(head):
    match = re.search(rb"(?im)^range: bytes=(\d+)-\r\n", head)
    return int(match.group(1)) if match else None


class SignedListServer(LoopbackServer):
    """A scripted update server on 127.0.0.1: the file list of `entries`, the release list
    `releases` (bytes, or None for the error reply of a server without signed releases) and
    each file's download with an ETag, a Range asked for answered with its rest (206).
    `file_lists` and `releases` may be lists: each request takes the first of them until one
    is left. `served`: the bytes a download carries instead of the entry's, for whole
    replies; `served_rest`: the same for the rest a Range asks for; `cut`: names whose first
    download is cut after that many content bytes; `endless`: names whose download announces
    that many content bytes and sends zeros for as long as the loader takes them."""
    backlog = 64

    def __init__(self, entries, releases, file_lists=None, served=None, served_rest=None,
                 cut=None, endless=None):
        self.entries = {e.name: e for e in entries}
        self.file_lists = list(file_lists) if isinstance(file_lists, list) else [
            file_lists if file_lists is not None else file_list(entries)]
        self.releases = list(releases) if isinstance(releases, list) else [releases]
        self.served = served or {}
        self.served_rest = served_rest or {}
        self.cut = dict(cut or {})
        self.endless = endless or {}
        self.lock = threading.Lock()
        self.heads = []
        self.endless_sent = 0
        self.stopping = threading.Event()
        super().__init__()

    def _accepted(self, client):
        threading.Thread(target=self._answer, args=(client,), daemon=True).start()

    def _take(self, queue):
        with self.lock:
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def _answer(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0]
            with self.lock:
                self.heads.append(head)
            try:
                if b"ClientFiles" in line:
                    return self._send(client, self._take(self.file_lists))
                if b"ReleaseList" in line:
                    release = self._take(self.releases)
                    return self._send(client, error_reply(NO_SIGNED_RELEASE.encode())
                                      if release is None else download_reply(release))
                query = line.split(b" ")[1].split(b"FileName=", 1)[-1]
                name = urllib.parse.unquote_to_bytes(query)
                entry = self.entries.get(name)
                if entry is None:
                    return self._send(client, error_reply(b"No such file"))
                if name in self.endless:
                    return self._send_endless(client, self.endless[name])
                start = range_asked(head)
                if start is not None:
                    body = download_reply(self.served_rest.get(name, entry.data))
                    total = len(body)
                    client.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Type: rawxml\r\n"
                                   b"ETag: \"v1\"\r\nContent-Range: bytes %d-%d/%d\r\n"
                                   b"Content-Length: %d\r\n\r\n" % (start, total - 1, total,
                                                                    total - start)
                                   + body[start:])
                    return
                body = download_reply(self.served.get(name, entry.data))
                with self.lock:
                    cut = self.cut.pop(name, None)
                self._send(client, body, length=None if cut is None else CONTENT_START + cut)
            except OSError:
                pass

    @staticmethod
    def _send(client, body, length=None):
        """A 200 reply announcing all of `body`; only its first `length` bytes when given,
        and the connection closed after them, as a dropped link does."""
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nETag: \"v1\"\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body[:length])

    def _send_endless(self, client, announced):
        head = rawxml_node(data=b"")[:CONTENT_START - 4] + announced.to_bytes(4, "little")
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nETag: \"v1\"\r\n"
                       b"Content-Length: %d\r\n\r\n" % (CONTENT_START + announced + 8) + head)
        zeros = bytes(1 << 16)
        client.settimeout(30)
        while not self.stopping.is_set():
            try:
                sent = client.send(zeros)
            except (OSError, socket.timeout):
                return
            with self.lock:
                self.endless_sent += sent

    def request_lines(self):
        with self.lock:
            return [h.split(b"\r\n", 1)[0] for h in self.heads]

    def downloads(self, name=None):
        """The heads of the download requests, of `name` only when given."""
        with self.lock:
            heads = [h for h in self.heads if b"downloadFile" in h.split(b"\r\n", 1)[0]]
        if name is None:
            return heads
        return [h for h in heads if urllib.parse.unquote_to_bytes(
            h.split(b"\r\n", 1)[0].split(b" ")[1].split(b"FileName=", 1)[-1]) == name.encode()]

    def count(self, kind):
        return sum(kind.encode() in line for line in self.request_lines())

    def close(self):
        self.stopping.set()
        super().close()


class ReleaseStore:
    """A release store of update-server's own, recorded from a client folder under the build's
    test publisher key: `files` are put into the folder, `record()` records it as the next
    release."""

    def __init__(self, files=None, key=RELEASE_KEY):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-store-"))
        self.root = self.work / "client"
        self.root.mkdir()
        self.store = self.work / "store"
        self.key = key
        for name, data in (files or {}).items():
            self.put(name, data)

    def put(self, name, data):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    def command(self, *args):
        done = subprocess.run([str(SERVER), *args], capture_output=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"update-server {' '.join(map(str, args))} failed "
                                 f"({done.returncode}): {done.stderr.decode(errors='replace')}")
        return done.stdout.decode(errors="replace")

    def record(self, *extra):
        """Records the folder as a release; its number."""
        printed = self.command("record", "--store", self.store, "--root", self.root, "--key",
                               self.key, *extra)
        match = re.search(r"^recorded release (\d+)$", printed, re.M)
        if not match:
            raise AssertionError(f"record printed {printed!r}")
        return int(match.group(1))

    def renew(self, *extra):
        return self.command("renew", "--store", self.store, "--key", self.key, *extra)

    def release_list(self, release):
        return (self.store / "releases" / str(release) / "release.list").read_bytes()

    def serve(self, *extra):
        served = StoreServer(self.store, extra)
        return served

    def export(self, **options):
        return ExportBehindNginx(None, store=self.store, **options)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


class StoreServer:
    """update-server serving a release store on 127.0.0.1, recording every request head."""

    def __init__(self, store, extra=()):
        self.record = pathlib.Path(tempfile.mkstemp(prefix="e2e-store-record-")[1])
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [str(SERVER), "--store", str(store), "--listen", "127.0.0.1:0", "--record",
             str(self.record), *extra], stdout=subprocess.PIPE, stderr=self.errors,
            stdin=subprocess.DEVNULL)
        line = _read_line(self.process.stdout, 10)
        match = re.match(rb"listening on (\S+):(\d+)", line or b"")
        if not match:
            stop_process(self.process)
            self.errors.seek(0)
            errors = self.errors.read().decode(errors="replace")
            self.close()
            raise RuntimeError(f"update-server --store did not start: {line!r} {errors}")
        self.port = int(match.group(2))

    def request_lines(self):
        text = self.record.read_bytes().decode("latin-1") if self.record.exists() else ""
        return [l for l in text.split("\r\n") if l.startswith("GET ")]

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()
        self.errors.close()
        self.record.unlink(missing_ok=True)
