"""Downloads that break off are continued by the next run: a link cut mid-file, Cancel, a
kill at any moment. The rerun asks only for the rest (Range with If-Range), from
update-server and from nginx serving the export, and never splices two versions: a file
changed on the server, a server that ignores ranges and hostile partial replies all end in
the published bytes or a clean failure."""
import os
import pathlib
import random
import re
import signal
import threading
import time
import unittest

# tearDownModule is this module's hook: the test CA of the harness goes with its tests.
from harness import (CountingRelay, ExportBehindNginx, LoaderDir, LoopbackServer, Published,
                     file_entry, rawxml_node, read_head, tearDownModule, wait_until)

MIB = 1 << 20
# A day long past: a time the tests give a file to keep its list entry the same.
PAST = 86400 * 400
# Everything a rerun may send beyond the rest of the file: the file list, the partial reply's
# head and the TCP segments in flight when the link was cut.
SLACK = 256 * 1024


def content(size, seed):
    return random.Random(seed).randbytes(size)


def partial_names(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if "tarvik-partial" in p.name)


def leftovers(directory, expected):
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.name not in expected)


def record_fields(path):
    """The fields of a partial's record, by name (its MAC as "mac")."""
    lines = path.read_text().splitlines()
    return dict(line.split(" ", 1) for line in lines[1:] if " " in line)


def range_asked(head):
    match = re.search(rb"(?im)^range: bytes=(\d+)-\r\n", head)
    return int(match.group(1)) if match else None


class ResumeTest(unittest.TestCase):
    name = "big.bin"

    def publish(self, files, origin="update-server"):
        """The files published by update-server, or exported and served by nginx; the port."""
        server = Published(files)
        self.addCleanup(server.close)
        if origin == "update-server":
            return server, server.port
        site = ExportBehindNginx(server.root)
        self.addCleanup(site.close)
        return server, site.port

    def loader_behind(self, relay):
        loader = LoaderDir(address=f"127.0.0.1:{relay.port}")
        self.addCleanup(loader.close)
        return loader

    def run_loader(self, loader):
        """One run; its log alone is left in setup.log."""
        (loader.path / "setup.log").unlink(missing_ok=True)
        result = loader.run("-u", timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-3000:])

    def assert_cut_run_kept_a_partial(self, loader):
        self.assertIn(f"Error getting file {self.name}: ", loader.log)
        self.assertFalse((loader.path / self.name).exists())
        self.assertEqual(partial_names(loader.path),
                         [f".{self.name}.tarvik-partial", f".{self.name}.tarvik-partial-record"])

    def assert_installed(self, loader, data, also=()):
        self.assertTrue((loader.path / self.name).exists(), loader.log)
        self.assertEqual((loader.path / self.name).read_bytes(), data)
        self.assertNotIn("Failed to install Updates", loader.log)
        self.assertEqual(leftovers(loader.path, {"setup", "setup.ini", "setup.log", self.name,
                                                 *also}), [])


class CutLinkResumes(ResumeTest):
    """A 160 MiB file cut at about 60 %: the rerun fetches little more than the rest and
    installs the exact published bytes, from update-server and from nginx."""

    def test_rerun_fetches_only_the_rest(self):
        data = content(160 * MIB, "cut")
        for origin in ("update-server", "nginx"):
            with self.subTest(origin=origin):
                _, port = self.publish({self.name: data}, origin)
                relay = CountingRelay(port, cut_after=int(len(data) * 0.6))
                self.addCleanup(relay.close)
                loader = self.loader_behind(relay)

                self.run_loader(loader)
                self.assert_cut_run_kept_a_partial(loader)
                first = relay.take_count()

                relay.cut_after = None
                started = time.monotonic()
                self.run_loader(loader)
                elapsed = time.monotonic() - started
                second = relay.take_count()
                self.assert_installed(loader, data)
                self.assertLessEqual(second, len(data) - first + SLACK,
                                     f"run 2 relayed {second} bytes")
                self.assertGreater(second, 0.35 * len(data))
                head = relay.download_heads()[-1]
                self.assertIsNotNone(range_asked(head), head)
                self.assertRegex(head, rb"(?im)^if-range: \S")
                self.assertIn(f"Resumed file {self.name}: ", loader.log)
                print(f"\n{origin}: run 1 relayed {first} bytes, run 2 {second} bytes of a "
                      f"{len(data)}-byte file in {elapsed:.2f} s", flush=True)


class ChangedOnServer(ResumeTest):
    """The file changes on the server between the cut and the rerun: the rerun installs the
    whole new file, never a mix. With a new time the list entry tells; with the same size and
    time only the validator does (If-Range)."""

    def test_rerun_installs_the_new_file_whole(self):
        old, new = content(8 * MIB, "old"), content(8 * MIB, "new")
        for change, mtime in (("new content and time", PAST + 3600), ("same size and time", PAST)):
            with self.subTest(change=change):
                server, port = self.publish({})
                server.put(self.name, old, mtime=PAST)
                relay = CountingRelay(port, cut_after=len(old) // 2)
                self.addCleanup(relay.close)
                loader = self.loader_behind(relay)
                self.run_loader(loader)
                self.assert_cut_run_kept_a_partial(loader)

                server.put(self.name, new, mtime=mtime)
                relay.cut_after = None
                relay.take_count()
                self.run_loader(loader)
                self.assert_installed(loader, new)
                self.assertGreaterEqual(relay.take_count(), len(new))
                self.assertNotIn("Resumed file", loader.log)


class ServerIgnoringRanges(ResumeTest):
    """A server that answers a range with the whole reply (200): the rerun starts over and
    installs correctly."""

    def test_rerun_starts_over(self):
        data = content(8 * MIB, "ignored")
        _, port = self.publish({self.name: data})
        relay = CountingRelay(port, cut_after=len(data) // 2, drop_range=True)
        self.addCleanup(relay.close)
        loader = self.loader_behind(relay)
        self.run_loader(loader)
        self.assert_cut_run_kept_a_partial(loader)
        relay.cut_after = None
        relay.take_count()
        self.run_loader(loader)
        self.assert_installed(loader, data)
        self.assertGreaterEqual(relay.take_count(), len(data))


class PartialsNoLongerWanted(ResumeTest):
    """A partial is not kept for ever: once the list no longer asks for its file it is
    removed, and one whose record is older than seven days is not continued but replaced by
    a whole download."""

    def test_gone_from_the_list_or_too_old(self):
        data = content(4 * MIB, "unwanted")
        for case in ("gone from the list", "record too old"):
            with self.subTest(case=case):
                server, port = self.publish({self.name: data, "other.txt": b"other\r\n"})
                relay = CountingRelay(port, cut_after=len(data) // 2)
                self.addCleanup(relay.close)
                loader = self.loader_behind(relay)
                self.run_loader(loader)
                self.assert_cut_run_kept_a_partial(loader)
                relay.cut_after = None
                if case == "gone from the list":
                    (server.root / self.name).unlink()
                    self.run_loader(loader)
                    self.assertEqual(partial_names(loader.path), [])
                    self.assertFalse((loader.path / self.name).exists())
                else:
                    record = loader.path / f".{self.name}.tarvik-partial-record"
                    eight_days_ago = int(time.time()) - 8 * 86400
                    record.write_text(re.sub(r"(?m)^saved-at \S+$", f"saved-at {eight_days_ago:x}",
                                             record.read_text()))
                    self.run_loader(loader)
                    self.assert_installed(loader, data, also=["other.txt"])
                    self.assertIsNone(range_asked(relay.download_heads()[-1]))


class CancelThenRerun(ResumeTest):
    """Cancel (Ctrl+C) during a download keeps what arrived; the rerun continues it."""

    def test_rerun_continues_after_cancel(self):
        data = content(24 * MIB, "cancel")
        _, port = self.publish({self.name: data})
        relay = CountingRelay(port, pace=(256 * 1024, 0.02))
        self.addCleanup(relay.close)
        loader = self.loader_behind(relay)
        process = loader.start("-u")
        self.assertTrue(wait_until(lambda: relay.relayed > len(data) // 3, 60),
                        "the download did not get going")
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=30)
        self.assert_cut_run_kept_a_partial(loader)
        claimed = int(record_fields(loader.path / f".{self.name}.tarvik-partial-record")
                      ["content-taken"], 16)
        self.assertGreater(claimed, len(data) // 4)

        relay.pace = None
        self.run_loader(loader)
        self.assert_installed(loader, data)
        self.assertGreater(range_asked(relay.download_heads()[-1]), claimed)


class KilledDownloadsResume(ResumeTest):
    """SIGKILL at random moments of a download: what a killed run leaves is a partial whose
    record claims only published bytes, or none, never an installed mix; the next complete
    run installs the published bytes and leaves nothing else behind."""
    kills = 8

    def test_kills_leave_usable_partials_or_none(self):
        data = content(48 * MIB, "kills")
        rng = random.Random(os.environ.get("FAULT_SEED", "resume-kills"))
        _, port = self.publish({self.name: data})
        relay = CountingRelay(port, pace=(1 * MIB, 0.02))
        self.addCleanup(relay.close)
        loader = self.loader_behind(relay)
        kept_seen = resumed = 0
        for kill in range(self.kills):
            process = loader.start("-u")
            time.sleep(rng.uniform(0.05, 1.5))
            process.send_signal(signal.SIGKILL)
            process.communicate(timeout=30)
            resumed += any(range_asked(h) for h in relay.download_heads()[-1:])
            target = loader.path / self.name
            self.assertTrue(not target.exists() or target.read_bytes() == data,
                            f"kill {kill}: an installed file that is not the published one")
            record = loader.path / f".{self.name}.tarvik-partial-record"
            if record.exists():
                kept_seen += 1
                claimed = int(record_fields(record)["content-taken"], 16)
                held = (loader.path / f".{self.name}.tarvik-partial").read_bytes()
                self.assertEqual(held[:claimed], data[:claimed], f"kill {kill}")
            if target.exists():
                target.unlink()
        relay.pace = None
        self.run_loader(loader)
        self.assert_installed(loader, data)
        print(f"\n{self.kills} kills: {kept_seen} left a partial with its record, "
              f"{resumed} reruns asked for a range", flush=True)


class HostileServer(LoopbackServer):
    """Serves one file: the first download is cut at half (with an ETag), a request with
    Range then gets `answer(range start, whole reply)`; `unasked` answers a download without
    Range with a 206 instead."""

    def __init__(self, name, data, answer=None, unasked=False):
        self.name, self.data = name.encode(), data
        self.answer, self.unasked = answer, unasked
        self.body = rawxml_node(data=data)
        self.list_body = rawxml_node(children=[file_entry(self.name, data)])
        super().__init__()

    def _accepted(self, client):
        threading.Thread(target=self._reply, args=(client,), daemon=True).start()

    def _reply(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            if b"ClientFiles" in head.split(b"\r\n", 1)[0]:
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\n"
                               b"Content-Length: %d\r\n\r\n" % len(self.list_body) + self.list_body)
                return
            start = range_asked(head)
            total = len(self.body)
            if start is not None:
                client.sendall(self.answer(start, self.body))
            elif self.unasked:
                client.sendall(partial_reply(0, total - 1, total, self.body))
            else:
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nETag: \"v1\"\r\n"
                               b"Content-Length: %d\r\n\r\n" % total + self.body[:total // 2])


def partial_reply(first, last, total, body, length=None, etag=b'"v1"'):
    """A 206 whose Content-Range says first-last/total and whose body is body[first:last+1]
    (`length` bytes of it when given)."""
    part = body[first:last + 1] if length is None else body[first:first + length]
    return (b"HTTP/1.1 206 Partial Content\r\nContent-Type: rawxml\r\nETag: %s\r\n"
            b"Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
            % (etag, first, last, total, len(part)) + part)


def changed_file(body):
    """The download reply of another file of the same length: what a server that ignores
    If-Range has after the file changed."""
    size = len(body) - len(rawxml_node(data=b""))
    return rawxml_node(data=content(size, "changed"))


# Answers to the range request of a rerun, each of which must fail cleanly.
HOSTILE_PARTS = {
    "starts elsewhere": lambda start, body: partial_reply(start - 1000, len(body) - 1, len(body),
                                                          body),
    "different total": lambda start, body: partial_reply(start, len(body), len(body) + 1,
                                                         body + b"\0"),
    "huge total": lambda start, body: partial_reply(start, len(body) - 1, 9 * 10**18, body),
    "ends early": lambda start, body: partial_reply(start, len(body) - 2, len(body), body),
    # A fitting range of the file as it is now, under its new ETag: continuing would splice
    # the new version onto the old one's first half.
    "another ETag": lambda start, body: partial_reply(start, len(body) - 1, len(body),
                                                      changed_file(body), etag=b'"v2"'),
}


class HostilePartialReplies(ResumeTest):
    """A 206 that does not continue the partial exactly (another start, another or a huge
    total, not up to the end, another file's ETag) or that answers a request without Range: the download fails
    with the usual line, the partial is discarded and nothing is installed."""
    name = "hostile.bin"

    def check_clean_failure(self, loader, answer):
        self.assertIn(f"Error getting file {self.name}: HTTP Result (206)  Partial Content",
                      loader.log, answer)
        self.assertIn("Failed to install Updates", loader.log)
        self.assertFalse((loader.path / self.name).exists(), answer)
        self.assertEqual(leftovers(loader.path, {"setup", "setup.ini", "setup.log"}), [], answer)

    def test_each_fails_and_discards_the_partial(self):
        data = content(1 * MIB, "hostile")
        for answer, make in HOSTILE_PARTS.items():
            with self.subTest(answer=answer):
                server = HostileServer(self.name, data, answer=make)
                self.addCleanup(server.close)
                loader = LoaderDir(address=f"127.0.0.1:{server.port}")
                self.addCleanup(loader.close)
                self.run_loader(loader)
                self.assert_cut_run_kept_a_partial(loader)
                self.run_loader(loader)
                self.check_clean_failure(loader, answer)

        with self.subTest(answer="206 to a request without Range"):
            server = HostileServer(self.name, data, unasked=True)
            self.addCleanup(server.close)
            loader = LoaderDir(address=f"127.0.0.1:{server.port}")
            self.addCleanup(loader.close)
            self.run_loader(loader)
            self.check_clean_failure(loader, "unasked")


if __name__ == "__main__":
    unittest.main()
