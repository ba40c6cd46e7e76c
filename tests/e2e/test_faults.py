"""The real `setup` binary under faults: replies cut short or reset, a full disk, kills at
random moments, replies announcing huge lengths, peers that never answer or trickle, and
many updates in a row. Every fault must end in a clean failure: the loader's error text for
it, installed files intact, no temporary file left, bounded time and memory."""
import errno
import os
import pathlib
import random
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

# tearDownModule is this module's hook: the test CA that signed its images goes with its tests.
from harness import (FAILED, SETUP, FrontServer, LoaderDir, Published, progress_shown,
                     sample_client_files, tearDownModule, under_address_sanitizer,
                     wait_for_request)

CANCELLING = "Отмена операции..."
# A day long past: local files stamped with it are older than anything the server lists.
OLD = 86400 * 400


def leftovers(directory, expected):
    """Files in `directory` that are none of `expected`: half-written or temporary ones."""
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.name not in expected)


def install_old(loader, name, data):
    path = loader.path / name
    path.write_bytes(data)
    os.utime(path, (OLD, OLD))


class FaultFront(FrontServer):
    """The front server of the end-to-end tests with faults of its own, chosen by a pattern of
    the request line like its other rules:
      ("cut", f)            the true reply up to offset f(reply), then the connection closes
      ("reset",)            the request is read, then the connection is reset
      ("reset-after-head",) the true reply's head, a pause, then a reset
      ("huge",)             a head announcing a Content-Length near 2 GiB, then silence
      ("huge-close",)       the same head and a few bytes, then the connection closes
      ("silent",)           the request is read and never answered
      ("trickle", s)        the true reply one byte every s seconds
      ("delay", s)          the true reply after s seconds"""

    def _handle(self, client):
        head, rule = self._receive(client)
        if head is None:
            client.close()
            return
        kind = rule[0] if rule else None
        try:
            if kind in ("reset", "reset-after-head"):
                if kind == "reset-after-head":
                    reply = self._fetch_upstream(head)
                    client.sendall(reply[:reply.index(b"\r\n\r\n") + 4])
                    time.sleep(0.3)
                # A zero linger time turns close() into a reset.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if kind in ("huge", "huge-close"):
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\n"
                               b"Content-Length: 2147480000\r\n\r\n\0\0\0\0")
                if kind == "huge":
                    self.stopping.wait()
                return
            if kind == "silent":
                self.stopping.wait()
                return
            reply = self._fetch_upstream(head)
            if kind == "delay" and self.stopping.wait(rule[1]):
                return
            if kind == "cut":
                client.sendall(reply[:rule[1](reply)])
            elif kind == "trickle":
                for byte in reply:
                    if self.stopping.wait(rule[1]):
                        return
                    client.sendall(bytes([byte]))
            else:
                client.sendall(reply)
        except OSError:
            pass
        finally:
            client.close()


def head_end(reply):
    return reply.index(b"\r\n\r\n")


class FaultTest(unittest.TestCase):
    files = None
    rules = {}

    def setUp(self):
        self.files = self.files or sample_client_files()
        self.server = Published(self.files)
        self.addCleanup(self.server.close)
        self.front = FaultFront(self.server.port, self.rules)
        self.addCleanup(self.front.close)
        self.loader = LoaderDir(address=f"127.0.0.1:{self.front.port}")
        self.addCleanup(self.loader.close)

    def log_lines(self):
        log = self.loader.log
        self.assertIsNotNone(log, "no log file")
        return log[:-2].split("\r\n") if log.endswith("\r\n") else log.split("\r\n")

    def run_loader(self, *args, timeout=120):
        result = self.loader.run("-u", *args, timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-3000:])
        return result


# Where a download reply is cut, and the error text the loader must log for it: before the
# head is complete there is no status (code 0 and no text); from then on the status line
# of the reply (update-server says "200 OK", kept with its leading blank).
NO_STATUS = "HTTP Result (0) "
STATUS_OK = "HTTP Result (200)  OK"
CUTS = {
    "in-status-line": (lambda r: 5, NO_STATUS),
    "in-headers": (lambda r: head_end(r) // 2, NO_STATUS),
    "in-blank-line": (lambda r: head_end(r) + 2, NO_STATUS),
    "before-last-lf": (lambda r: head_end(r) + 3, NO_STATUS),
    "at-body-start": (lambda r: head_end(r) + 4, STATUS_OK),
    "in-body": (lambda r: head_end(r) + 4 + 30, STATUS_OK),
    "in-content": (lambda r: len(r) // 2, STATUS_OK),
    "one-byte-short": (lambda r: len(r) - 1, STATUS_OK),
}
# The cuts that fall after the first byte of the file's content (the data node's fields
# before it take 28 bytes).
KEPT_CUTS = ("in-body", "in-content", "one-byte-short")
RESETS = {"reset-at-once": (("reset",), NO_STATUS),
          "reset-after-head": (("reset-after-head",), STATUS_OK)}


class CutAndResetReplies(FaultTest):
    """One run in which every download is broken off somewhere else."""
    files = {f"{name}.txt": f"new content of {name}\r\n".encode() * 40
             for name in list(CUTS) + list(RESETS)}
    rules = {**{f"FileName={name}.txt": ("cut", cut) for name, (cut, _) in CUTS.items()},
             **{f"FileName={name}.txt": rule for name, (rule, _) in RESETS.items()}}

    def test_each_fails_with_its_text_and_leaves_the_installed_file(self):
        old = {name: f"old {name}".encode() for name in self.files}
        for name, data in old.items():
            install_old(self.loader, name, data)
        self.run_loader()
        lines = self.log_lines()
        expected = {**{n: t for n, (_, t) in CUTS.items()}, **{n: t for n, (_, t) in RESETS.items()}}
        for name, text in expected.items():
            with self.subTest(name):
                self.assertIn(f"Error getting file {name}.txt: {text}", lines)
                self.assertEqual((self.loader.path / f"{name}.txt").read_bytes(), old[f"{name}.txt"])
        self.assertFalse(any(l.startswith("File: ") for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)
        # No temporary file is left; a download cut once its content had begun is kept, with
        # its record, for the next run to continue, and the key the records are sealed with.
        kept = [f".{name}.txt.tarvik-partial{suffix}" for name in KEPT_CUTS
                for suffix in ("", "-record")] + [".tarvik-records-key"]
        self.assertEqual(leftovers(self.loader.path, {"setup", "setup.ini", "setup.log", *old}),
                         sorted(kept))


class FullDisk(FaultTest):
    """The loader's directory on a small file system of its own that fills up."""
    files = {
        "small1.dat": b"1" * 20_000,
        "small2.dat": b"2" * 30_000,
        "big.dat": b"B" * 3_000_000,
    }

    def setUp(self):
        super().setUp()
        self.mount = pathlib.Path(tempfile.mkdtemp(prefix="e2e-full-disk-"))
        self.addCleanup(os.rmdir, self.mount)
        size = SETUP.stat().st_size + 2_000_000
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                  str(self.mount)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here (needs root and mount "
                          f"rights): {mounted.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.mount)], check=False)
        self.loader.close()
        self.loader = LoaderDir.__new__(LoaderDir)
        self.loader.path = self.mount
        # The copy of setup and its settings go onto the small file system.
        (self.mount / "setup").write_bytes(SETUP.read_bytes())
        (self.mount / "setup").chmod(0o755)
        (self.mount / "setup.ini").write_bytes(
            f"[server]\r\naddress=127.0.0.1:{self.front.port}\r\n".encode())

    def test_what_does_not_fit_fails_and_everything_installed_stays_whole(self):
        install_old(self.loader, "big.dat", b"old big file" * 1000)
        install_old(self.loader, "small2.dat", b"old small file")
        # Leave room for the small files and the log, not for a second copy of the big one.
        free = os.statvfs(self.mount).f_bavail * os.statvfs(self.mount).f_frsize
        (self.mount / "filler").write_bytes(b"\0" * max(0, free - 600_000))
        self.run_loader()
        self.assertEqual((self.mount / "small1.dat").read_bytes(), self.files["small1.dat"])
        self.assertEqual((self.mount / "small2.dat").read_bytes(), self.files["small2.dat"])
        self.assertEqual((self.mount / "big.dat").read_bytes(), b"old big file" * 1000)
        lines = self.log_lines()
        self.assertFalse(any(l.startswith("File: big.dat") for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)
        self.assertEqual(leftovers(self.mount, {"setup", "setup.ini", "setup.log", "filler",
                                                *self.files}), [])

    def test_a_download_that_does_not_fit_says_so(self):
        # Its full size is reserved before the first byte, so the disk's own complaint is
        # what the user reads, not the server's status line.
        free = os.statvfs(self.mount).f_bavail * os.statvfs(self.mount).f_frsize
        (self.mount / "filler").write_bytes(b"\0" * max(0, free - 600_000))
        self.run_loader()
        lines = self.log_lines()
        self.assertIn(f"Error getting file big.dat: {os.strerror(errno.ENOSPC)}", lines)
        self.assertFalse((self.mount / "big.dat").exists())
        self.assertEqual(leftovers(self.mount, {"setup", "setup.ini", "setup.log", "filler",
                                                *self.files}), [])


class KilledMidUpdate(FaultTest):
    """SIGKILL at random moments of an update: afterwards every client file is the old or the
    new version, whole; the next full run finishes the update and removes what the killed
    runs left behind."""
    files = {f"part{n}.bin": bytes([n]) * (400_000 * (n + 1)) for n in range(6)}
    # The files arrive one after another, so that most moments of a run fall between or
    # into their writes.
    rules = {f"FileName=part{n}.bin": ("delay", 0.1 * (n + 1)) for n in range(6)}
    kills = 50

    def old_versions(self):
        return {name: b"old " + name.encode() for name in self.files}

    def test_every_file_is_old_or_new_after_each_kill(self):
        rng = random.Random(os.environ.get("FAULT_SEED", "kills"))
        # A first run warms the server and the caches up; a second one shows when files start
        # to be replaced and when the run ends. The kills fall in between, where a
        # half-written file could be left.
        self.run_loader()
        for name, data in self.old_versions().items():
            install_old(self.loader, name, data)
        started = time.monotonic()
        process = self.loader.start("-u")
        first_write = None
        while process.poll() is None:
            if first_write is None and any(
                    (self.loader.path / name).stat().st_size != len(data)
                    for name, data in self.old_versions().items()):
                first_write = time.monotonic() - started
            time.sleep(0.002)
        full_run = time.monotonic() - started
        process.communicate()
        first_write = min(first_write or 0, full_run)
        expected = {"setup", "setup.ini", "setup.log", *self.files}
        stale_seen = mixed = 0
        for kill in range(self.kills):
            for name, data in self.old_versions().items():
                install_old(self.loader, name, data)
            process = self.loader.start("-u")
            time.sleep(rng.uniform(max(0, first_write - 0.05), full_run))
            process.send_signal(signal.SIGKILL)
            process.communicate(timeout=30)
            states = set()
            for name in self.files:
                data = (self.loader.path / name).read_bytes()
                self.assertIn(data, (self.old_versions()[name], self.files[name]),
                              f"kill {kill}: {name} is neither version ({len(data)} bytes)")
                states.add(data == self.files[name])
            mixed += len(states) == 2
            stale_seen += len(leftovers(self.loader.path, expected))
            if kill % 10 == 9:
                self.run_loader()
                for name in self.files:
                    self.assertEqual((self.loader.path / name).read_bytes(), self.files[name])
                self.assertEqual(leftovers(self.loader.path, expected), [], f"after kill {kill}")
        print(f"\nfiles replaced from {first_write:.2f} s to {full_run:.2f} s into a run; "
              f"{self.kills} kills, {mixed} of them in the middle of the replacements, "
              f"{stale_seen} leftover files seen after them", flush=True)


class HugeLengths(FaultTest):
    """Seventy downloads whose replies announce almost 2 GiB each."""
    files = {f"file{n:02}.dat": b"x" * 100 for n in range(70)}
    rules = {"downloadFile": ("huge-close",)}
    memory_limit_kb = 512 * 1024

    def test_fail_without_exhausting_memory(self):
        if under_address_sanitizer():
            self.skipTest("the sanitizer's allocator reserves its own memory; peak memory is "
                          "measured in the plain build")
        # The loader is watched and killed if it grows beyond the limit, so that a regression
        # fails this test instead of the machine.
        process = self.loader.start("-u")
        peak_kb = 0
        while process.poll() is None:
            peak_kb = max(peak_kb, status_kb(process.pid, "VmRSS"))
            if peak_kb > self.memory_limit_kb:
                process.kill()
            time.sleep(0.01)
        process.communicate()
        self.assertLessEqual(peak_kb, self.memory_limit_kb, "memory grew with the announced length")
        self.assertEqual(process.returncode, 0)
        lines = self.log_lines()
        errors = [l for l in lines if l.startswith("Error getting file ")]
        self.assertEqual(len(errors), 70, lines)
        self.assertTrue(all(l.endswith(STATUS_OK) for l in errors), errors[:3])
        self.assertEqual(leftovers(self.loader.path, {"setup", "setup.ini", "setup.log"}), [])


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class SlowPeers(FaultTest):
    """A server that accepts a download and never answers, and one that trickles a byte every
    few seconds: the time limits end both, so the run ends in bounded time."""
    files = {"silent.dat": b"s" * 1000, "trickled.dat": b"t" * 1000, "quick.dat": b"q" * 10}
    rules = {"FileName=silent.dat": ("silent",), "FileName=trickled.dat": ("trickle", 3)}
    # The loader's idle limit is 60 s; a trickle must not stretch a request past it by much.
    bound = 100

    def test_time_limits_end_the_run(self):
        started = time.monotonic()
        self.run_loader(timeout=self.bound + 60)
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, self.bound)
        lines = self.log_lines()
        self.assertTrue(any(l.startswith("Error getting file silent.dat: ") for l in lines), lines)
        self.assertTrue(any(l.startswith("Error getting file trickled.dat: ") for l in lines), lines)
        self.assertTrue(any(l.startswith("File: quick.dat") for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)

    def test_ctrl_c_ends_a_trickling_download_within_five_seconds(self):
        process = self.loader.start("-u")
        shown = progress_shown(process)
        wait_for_request(self.front, "FileName=trickled.dat", process)
        process.send_signal(signal.SIGINT)
        cancelled = time.monotonic()
        _, stderr = process.communicate(timeout=60)
        self.assertLess(time.monotonic() - cancelled, 5.5)
        self.assertEqual(process.returncode, 0)
        self.assertIn(CANCELLING, (shown + stderr).decode())
        self.assertFalse((self.loader.path / "trickled.dat").exists())


class RepeatedUpdates(FaultTest):
    """Twenty full updates of seventy files in a row: each run's peak memory and open file
    descriptors stay what the first runs needed."""
    files = {f"f{n:02}.dat": bytes([n]) * (1000 + 997 * n) for n in range(70)}
    runs = 20

    def test_no_growth_in_memory_or_descriptors(self):
        memory, descriptors = [], []
        for run in range(self.runs):
            for name in self.files:
                install_old(self.loader, name, b"old")
            process = self.loader.start("-u")
            peak_kb = peak_fds = 0
            while process.poll() is None:
                peak_kb = max(peak_kb, status_kb(process.pid, "VmHWM"))
                peak_fds = max(peak_fds, open_fds(process.pid))
                time.sleep(0.005)
            process.communicate()
            self.assertEqual(process.returncode, 0)
            self.assertNotEqual(self.log_lines()[-1], FAILED, f"run {run}")
            for name in self.files:
                self.assertEqual((self.loader.path / name).read_bytes(), self.files[name])
            memory.append(peak_kb)
            descriptors.append(peak_fds)
        print(f"\npeak memory per run (KiB): {memory}\npeak open descriptors per run: "
              f"{descriptors}", flush=True)
        half = self.runs // 2
        self.assertLessEqual(max(memory[half:]), max(memory[:half]) * 1.2 + 2048, memory)
        # How many downloads overlap varies from run to run, and with it the sampled peak of
        # descriptors, so only their bound is checked: per download a socket, its file and,
        # for the moment its rename is made durable, the folder; and the few the process
        # always holds. Growth would push later runs past it.
        self.assertLessEqual(max(descriptors), 3 * len(self.files) + 16, descriptors)


if __name__ == "__main__":
    unittest.main()
