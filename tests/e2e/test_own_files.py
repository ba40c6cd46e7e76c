"""The loader's own files beside its targets (partials, their records, staged files, the key of
the records) are its own: a list cannot name them, a record the loader did not write is not
read, a file planted under a partial's name is never adopted, and whatever route the bytes
took, an executable image is installed only when the file that replaces the target passes the
signature check."""
import hashlib
import hmac
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time
import unittest

# tearDownModule is this module's hook: the test CA of the harness goes with its tests.
from harness import (SETUP, SETUP_PINNED, LoaderDir, LoopbackServer, Published, file_entry,
                     rawxml_node, read_head, signed_image, tearDownModule, tiny_pe, wait_until)

# Where the content starts in a download reply: the data node's empty name and value and its
# fields up to the data length.
CONTENT_START = 28
CUT = 1000
# As the log holds it: UTF-8 on Linux, read here one byte per character.
OWN_NAME = "Недопустимое имя файла: это имя служебного файла программы установки.".encode().decode(
    "latin-1")


def range_asked(head):
    match = re.search(rb"(?im)^range: bytes=(\d+)-\r\n", head)
    return int(match.group(1)) if match else None


def hex_text(text):
    return "".join(f"{ord(c):04x}" for c in text)


def planted_record(name, data, first_bytes="0000"):
    """A well-formed record of a partial that holds the first CUT bytes of `data`, saying its
    content begins with `first_bytes`; without a MAC."""
    body_length = CONTENT_START + len(data) + 8
    fields = [("body-length", f"{body_length:x}"), ("content-start", f"{CONTENT_START:x}"),
              ("content-taken", f"{CUT:x}"), ("first-bytes", first_bytes), ("last-name", ""),
              ("last-value", ""), ("validator", b'"v1"'.hex()), ("file-name", hex_text(name)),
              ("size", hex_text(str(len(data)))), ("time", hex_text("01.01.2030 00:00:00")),
              ("version", hex_text("0")), ("saved-at", f"{int(time.time()):x}")]
    return ("tarvik-partial 1\n" + "".join(f"{k} {v}\n" for k, v in fields) + "end\n").encode()


def resealed(record, key):
    """`record` (without its MAC) sealed as the loader seals it, under `key`."""
    return record + b"mac " + hmac.new(key, record, hashlib.sha256).hexdigest().encode() + b"\n"


class HostileServer(LoopbackServer):
    """Lists `evil.exe` with an ETag and, when `list_record`, also the loader's record of its
    partial, whose content (`record`) it serves 1.5 s after being asked, once the cut download
    has written its own. The first download of evil.exe is cut after CUT content bytes, later
    ones are whole; a request with Range gets the fitting rest as 206."""

    def __init__(self, data, record=b"", list_record=False):
        self.data, self.record = data, record
        self.body = rawxml_node(data=data)
        entries = [file_entry(b"evil.exe", data)]
        if list_record:
            entries.append(file_entry(b".evil.exe.tarvik-partial-record", record))
        self.list_body = rawxml_node(children=entries)
        self.heads = []
        super().__init__()

    def _accepted(self, client):
        threading.Thread(target=self._reply, args=(client,), daemon=True).start()

    def _reply(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0]
            self.heads.append(head)
            if b"ClientFiles" in line:
                return self._send(client, b"200 OK", self.list_body)
            if b"tarvik-partial-record" in line:
                time.sleep(1.5)
                return self._send(client, b"200 OK", rawxml_node(data=self.record))
            start = range_asked(head)
            total = len(self.body)
            if start is None:
                cut = len(self.downloads()) == 1
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nETag: \"v1\"\r\n"
                               b"Content-Length: %d\r\n\r\n" % total +
                               (self.body[:CONTENT_START + CUT] if cut else self.body))
                return
            client.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Type: rawxml\r\n"
                           b"ETag: \"v1\"\r\nContent-Range: bytes %d-%d/%d\r\n"
                           b"Content-Length: %d\r\n\r\n" % (start, total - 1, total, total - start)
                           + self.body[start:])

    @staticmethod
    def _send(client, status, body):
        client.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: rawxml\r\nETag: \"v1\"\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def downloads(self):
        return [h for h in self.heads if b"downloadFile" in h.split(b"\r\n", 1)[0]]


class UnsignedImageAfterAResume(unittest.TestCase):
    """An unsigned image ("MZ") cut after 1000 bytes, so that a partial and its record are
    kept; then the record is replaced by one saying the content begins otherwise ("first-bytes
    0000"), by a list entry naming it, by hand without the loader's MAC, or sealed anew with
    the folder's key itself. The second run continues or starts over, but never installs the
    image, in the plain and in the pinned build."""

    def run_loader(self, loader):
        (loader.path / "setup.log").unlink(missing_ok=True)
        result = loader.run("-u", timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-3000:])
        return loader.log

    def test_is_never_installed(self):
        image = tiny_pe(os.urandom(64 * 1024))
        record = planted_record("evil.exe", image)
        programs = {"setup": SETUP, "setup-pinned": SETUP_PINNED}
        for case in ("the list names the record", "planted without the MAC",
                     "sealed with the folder's key"):
            for label, program in programs.items():
                with self.subTest(case=case, program=label):
                    server = HostileServer(image, record,
                                           list_record=case == "the list names the record")
                    self.addCleanup(server.close)
                    loader = LoaderDir(address=f"127.0.0.1:{server.port}", program=program)
                    self.addCleanup(loader.close)
                    first = self.run_loader(loader)
                    partial = loader.path / ".evil.exe.tarvik-partial"
                    kept = loader.path / ".evil.exe.tarvik-partial-record"
                    held = partial.read_bytes()[:CUT] if partial.exists() else None
                    recorded = kept.exists()
                    if case == "planted without the MAC":
                        kept.write_bytes(record)
                    elif case == "sealed with the folder's key":
                        key = (loader.path / ".tarvik-records-key").read_bytes()
                        kept.write_bytes(resealed(record, key))

                    second = self.run_loader(loader)
                    self.assertFalse((loader.path / "evil.exe").exists(), first + second)
                    # The cut run kept what it had, with its record.
                    self.assertEqual(held, image[:CUT], first)
                    self.assertTrue(recorded, first)
                    if case == "the list names the record":
                        self.assertIn(f"Error getting file .evil.exe.tarvik-partial-record: "
                                      f"{OWN_NAME}", first)
                        self.assertFalse(any(b"tarvik-partial-record" in h.split(b"\r\n")[0]
                                             for h in server.heads), "the record was requested")
                    self.assertIn("Error getting file evil.exe: ", second)
                    self.assertIn("Failed to install Updates", second)
                    self.assertNotIn("Resumed file", second)
                    asked = range_asked(server.downloads()[-1])
                    if case == "the list names the record":
                        # The loader's own record: the rest is asked for, then the whole
                        # file's bytes are checked and refused.
                        self.assertEqual(asked, CONTENT_START + CUT)
                    else:
                        # A record it did not write, or one that belies the bytes, goes with
                        # its partial: the rerun starts over.
                        self.assertIsNone(asked, case)
                    self.assertEqual(sorted(p.name for p in loader.path.iterdir()),
                                     ["setup", "setup.ini", "setup.log"])


class PlantedPartial(unittest.TestCase):
    """The loader runs as root in a sticky, world-writable folder while another user re-creates
    `.tool.exe.tarvik-partial` in a loop (and planted a key of the records before), keeping
    every file it made open: the installed tool.exe is root's, holds the signed bytes, and
    writing through what the planter holds changes nothing of it."""

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to plant files as another user")
        # A file of another user in a sticky folder would not even be opened with O_CREAT by
        # root under protected_regular; the loader must not need that protection.
        sysctl = pathlib.Path("/proc/sys/fs/protected_regular")
        if sysctl.exists() and sysctl.read_text().strip() != "0":
            previous = sysctl.read_text()
            sysctl.write_text("0\n")
            self.addCleanup(sysctl.write_text, previous)

    def test_installed_file_is_the_loaders_own(self):
        data = signed_image(b"tool" * 50000)
        server = Published({"tool.exe": data})
        self.addCleanup(server.close)
        loader = LoaderDir(address=f"127.0.0.1:{server.port}")
        self.addCleanup(loader.close)
        folder = loader.path
        folder.chmod(0o1777)

        stop = folder / "planter.stop"
        planter = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c",
             PLANTER, str(folder)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: planter.poll() is not None or planter.kill())
        self.assertTrue(wait_until(lambda: (folder / ".tool.exe.tarvik-partial").exists(), 20),
                        "the planter did not start")
        try:
            for round in range(3):
                (folder / "tool.exe").unlink(missing_ok=True)
                result = loader.run("-u", timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                installed = (folder / "tool.exe").stat()
                self.assertEqual((installed.st_uid, installed.st_gid), (0, 0), f"round {round}")
                self.assertEqual((folder / "tool.exe").read_bytes(), data, loader.log)
        finally:
            stop.touch()
            out, err = planter.communicate(timeout=60)
        self.assertEqual(planter.returncode, 0, err.decode(errors="replace"))
        self.assertIn(b"planted", out)
        self.assertEqual((folder / "tool.exe").read_bytes(), data,
                         "the planter wrote into the installed file")
        self.assertEqual((folder / "tool.exe").stat().st_uid, 0)


# Runs as uid 65534: re-creates the partial's name as fast as it can, keeps every file it made
# open, and once told to stop writes through all of them.
PLANTER = r"""
import os, sys
folder = sys.argv[1]
name = os.path.join(folder, ".tool.exe.tarvik-partial")
key = os.path.join(folder, ".tarvik-records-key")
try:
    fd = os.open(key, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    os.write(fd, b"k" * 32)
    os.close(fd)
except FileExistsError:
    pass
held, made = [], 0
while not os.path.exists(os.path.join(folder, "planter.stop")):
    try:
        fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)
    except FileExistsError:
        continue
    made += 1
    held.append(fd)
    if len(held) > 512:
        os.close(held.pop(0))
for fd in held:
    os.pwrite(fd, b"planted by another user", 0)
print("planted", made)
"""
