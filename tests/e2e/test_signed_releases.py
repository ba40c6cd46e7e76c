"""Signed releases: the loader built with the publisher's key (setup-signed) installs only
bytes the publisher signed, from update-server serving a release store and from nginx serving
its export, and keeps the number of the release it installed beside itself. Hostile servers
(scripted, or an export changed behind the publisher's back) get nothing installed: not a file
changed after signing, not a list without the publisher's signature, an older or an expired
one, one listing a file twice, a reply longer than signed, nor a kept partial that is not the
signed bytes. The loader built without a key installs from the same servers as it always did."""
import calendar
import hashlib
import os
import pathlib
import random
import shutil
import tempfile
import time
import unittest

import test_powercut
# tearDownModule is this module's hook: the test CA that signed its images goes with its tests.
from harness import (FAILED, SETUP, LoaderDir, signed_image, tearDownModule)
from release_harness import (BAD_SIGNATURE, CHANGED, CONTENT_START, EXPIRED, MALFORMED,
                             NO_SIGNED_RELEASE, NOT_SIGNED, RELEASE_FILE, RELEASE_KEY,
                             REQUEST_FAILED, SETUP_SIGNED, Entry, ReleaseStore, SignedListServer,
                             differs, discarded, download_reply, file_list, key_id, list_body,
                             new_key, older, range_asked, release_list, shown_time,
                             signature_line, signed, twice, unsigned_part, utc_field, utc_seconds,
                             wrong_length)

# A day long past: installed files stamped with it are older than anything a server lists.
OLD = 86400 * 400
# The settings prompt that a refused list leads to, given up on.
GIVE_UP = [("Адрес:", ""), ("Использовать прокси-сервер", ""), ("OK или Отмена?", "отмена")]


def log_of(loader):
    """The log as the Linux loader writes it: UTF-8."""
    path = loader.path / "setup.log"
    return path.read_bytes().decode() if path.exists() else ""


def content(size, seed):
    return random.Random(seed).randbytes(size)


def flipped(data, at):
    """`data` with the byte at `at` changed: same length, other bytes."""
    return data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]


class SignedLoaderTest(unittest.TestCase):
    """A loader folder with an older client installed, and what a run leaves in it."""
    # The client as installed before the test's runs, by base name.
    installed = {}

    def loader(self, port, program=SETUP_SIGNED):
        loader = LoaderDir(address=f"127.0.0.1:{port}", program=program)
        self.addCleanup(loader.close)
        for name, data in self.installed.items():
            (loader.path / name).write_bytes(data)
            os.utime(loader.path / name, (OLD, OLD))
        return loader

    @staticmethod
    def point(loader, port):
        address = f"[server]\r\naddress=127.0.0.1:{port}\r\n"
        (loader.path / "setup.ini").write_bytes(address.encode())

    def run_loader(self, loader):
        """One run without a terminal; its log alone is left in setup.log."""
        (loader.path / "setup.log").unlink(missing_ok=True)
        result = loader.run("-u", timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-3000:])
        return log_of(loader)

    def refusal(self, loader):
        """One run whose list is refused: the settings prompt shows the reason and the user
        gives up. The transcript."""
        (loader.path / "setup.log").unlink(missing_ok=True)
        transcript, unanswered = loader.run_with_terminal(GIVE_UP, args=["-u"])
        self.assertEqual(unanswered, [], transcript)
        log = log_of(loader)
        self.assertTrue(log.endswith(FAILED + "\r\n"), log)
        self.assertNotIn("File: ", log)
        return transcript

    def release_number(self, loader):
        path = loader.path / RELEASE_FILE
        return path.read_bytes() if path.exists() else None

    def assert_files(self, loader, files, where=""):
        """Each file of `files` (name -> bytes) installed beside the loader as it is there."""
        for name, data in files.items():
            path = loader.path / os.path.basename(name)
            self.assertTrue(path.exists(), f"{where}: {name} missing\n{log_of(loader)}")
            self.assertTrue(path.read_bytes() == data, f"{where}: {name} is not the expected "
                            f"version\n{log_of(loader)}")

    def assert_untouched(self, loader, where=""):
        self.assert_files(loader, self.installed, where)
        for name in self.installed:
            self.assertEqual((loader.path / name).stat().st_mtime, OLD, f"{where}: {name}")


def client_v1():
    return {
        "tarvik.exe": b"#!/bin/sh\necho release 1\n",
        "bin/tool.dll": signed_image(b"tool library, release 1"),
        "readme.txt": b"Tarvik client, release 1\r\n",
        "data/big.bin": content(300 * 1024, "release 1"),
        # A name whose last byte the list escapes.
        "docs/done 100%": b"every byte of a field, to its last\r\n",
    }


class PublishedReleases(SignedLoaderTest):
    """update-server serving a release store, and nginx serving its export: a first install,
    a file changed in the store or the export after signing, a new release, an older release
    served again, the list left to expire and renewed. The files are always the published
    ones and the release number kept beside the loader follows."""

    def fresh_store(self):
        store = ReleaseStore(client_v1())
        self.addCleanup(store.close)
        self.assertEqual(store.record(), 1)
        return store

    def publish(self, kind, store):
        """The newest release of `store` published by update-server or by nginx; the port and
        the server (for its requests)."""
        if kind == "update-server":
            server = store.serve()
            self.addCleanup(server.close)
            return server.port, server
        site = store.export()
        self.addCleanup(site.close)
        return site.port, site

    @staticmethod
    def requests(kind, server):
        if kind == "update-server":
            return server.request_lines()
        return server.access_log.read_text().splitlines() if server.access_log.exists() else []

    def sent_bytes_of(self, kind, store, server, name, data):
        """Where the origin keeps the bytes it sends for `name`: the store's object of `data`
        (its content) or the export's download reply; the path and where the content starts."""
        if kind == "update-server":
            digest = hashlib.sha256(data).hexdigest()
            found = [p for p in (store.store / "objects").rglob("*")
                     if p.is_file() and digest in str(p.relative_to(store.store)).replace("/", "")]
            self.assertEqual(len(found), 1, f"the object of {name}")
            return found[0], 0
        return server.out / "files" / name, CONTENT_START

    def replace_list(self, kind, store, server, release):
        """The newest release's list replaced where the origin reads it, as a renewal does."""
        if kind == "update-server":
            target, data = store.store / "releases" / "2" / "release.list", release
        else:
            target, data = server.out / "ReleaseList", download_reply(release)
        staged = target.with_name(target.name + ".new")
        staged.write_bytes(data)
        os.rename(staged, target)

    @staticmethod
    def body_without_times(release):
        return [line for line in unsigned_part(release).split(b"\n")
                if not line.startswith((b"signed\t", b"expires\t"))]

    @staticmethod
    def resigned(release, signed_at, expires_at):
        """`release` signed again by its publisher with other times."""
        lines = [b"signed\t" + utc_field(signed_at) if l.startswith(b"signed\t") else
                 b"expires\t" + utc_field(expires_at) if l.startswith(b"expires\t") else l
                 for l in unsigned_part(release).split(b"\n")]
        return signed(b"\n".join(lines), RELEASE_KEY)

    def test_releases_installed_tampered_replayed_expired_and_renewed(self):
        for kind in ("update-server", "nginx"):
            with self.subTest(origin=kind):
                store = self.fresh_store()
                v1 = {n: (store.root / n).read_bytes() for n in client_v1()}
                port, server = self.publish(kind, store)
                loader = self.loader(port)

                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assert_files(loader, v1, "release 1")
                self.assertEqual(self.release_number(loader), b"1\n")
                # What a stale mirror would go on serving.
                stale = ReleaseStore()
                self.addCleanup(stale.close)
                shutil.copytree(store.store, stale.store)
                stale_port, _ = self.publish(kind, stale)

                # Release 2 changes the text and the library and adds a file.
                v2 = dict(v1, **{"readme.txt": b"Tarvik client, release 2\r\n",
                                 "bin/tool.dll": signed_image(b"tool library, release 2"),
                                 "docs/new.txt": b"new in release 2\r\n"})
                for name in ("readme.txt", "bin/tool.dll", "docs/new.txt"):
                    store.put(name, v2[name])
                self.assertEqual(store.record(), 2)
                # Release 1 was installed long before release 2 was recorded.
                for name in v1:
                    os.utime(loader.path / os.path.basename(name), (OLD, OLD))
                if kind == "nginx":
                    # A static export is written anew for each release.
                    port, server = self.publish(kind, store)
                    self.point(loader, port)

                # The text's bytes changed behind the publisher's back, its length kept.
                path, start = self.sent_bytes_of(kind, store, server, "readme.txt",
                                                 v2["readme.txt"])
                genuine = path.read_bytes()
                path.write_bytes(flipped(genuine, start + 3))
                log = self.run_loader(loader)
                self.assertIn(f"Error getting file readme.txt: {CHANGED}\r\n", log)
                self.assertTrue(log.endswith(FAILED + "\r\n"), log)
                self.assert_files(loader, dict(v2, **{"readme.txt": v1["readme.txt"]}),
                                  "tampered text")
                self.assertEqual(self.release_number(loader), b"1\n", log)

                path.write_bytes(genuine)
                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assert_files(loader, v2, "release 2")
                self.assertEqual(self.release_number(loader), b"2\n")

                # Release 1 served again: the publisher's list, but older than installed.
                self.point(loader, stale_port)
                transcript = self.refusal(loader)
                self.assertIn(older(1, 2), transcript)
                self.assert_files(loader, v2, "release 1 replayed")
                self.assertEqual(self.release_number(loader), b"2\n")
                self.point(loader, port)

                # The renewal did not come in time: the list expired an hour ago.
                stored = store.release_list(2)
                expires_at = int(time.time()) - 3600
                self.replace_list(kind, store, server,
                                  self.resigned(stored, expires_at - 7 * 86400, expires_at))
                transcript = self.refusal(loader)
                match = EXPIRED.search(transcript)
                self.assertTrue(match, transcript)
                self.assertEqual(match.group(1, 2), ("2", shown_time(expires_at)))
                self.assert_files(loader, v2, "expired")

                before = time.time()
                store.renew(*(["--export", str(server.out)] if kind == "nginx" else []))
                renewed = store.release_list(2)
                self.assertEqual(self.body_without_times(renewed),
                                 self.body_without_times(stored))
                expires = utc_seconds(renewed.split(b"expires\t", 1)[1].split(b"\n", 1)[0])
                # The default expiry: seven days after signing.
                self.assertAlmostEqual(expires, before + 7 * 86400, delta=120)
                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assertNotIn("File: ", log)
                self.assert_files(loader, v2, "renewed")
                self.assertEqual(self.release_number(loader), b"2\n")

    def test_the_loader_without_a_key_installs_as_before(self):
        for kind in ("update-server", "nginx"):
            with self.subTest(origin=kind):
                store = self.fresh_store()
                port, server = self.publish(kind, store)
                loader = self.loader(port, program=SETUP)
                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assert_files(loader, {n: (store.root / n).read_bytes() for n in client_v1()})
                self.assertIsNone(self.release_number(loader))
                requests = self.requests(kind, server)
                self.assertTrue(any("ClientFiles" in r for r in requests), requests)
                self.assertFalse(any("ReleaseList" in r for r in requests), requests)


def hostile_release():
    """The client a scripted server offers, and the older one installed before it."""
    new = [Entry("bin/tool.dll", signed_image(b"tool library, new")),
           Entry("readme.txt", b"Tarvik client, new\r\n"),
           Entry("data/big.bin", content(256 * 1024, "big, new"))]
    installed = {"tool.dll": signed_image(b"tool library, old"),
                 "readme.txt": b"Tarvik client, old\r\n",
                 "big.bin": content(1000, "big, old")}
    return new, installed


class ScriptedServerTest(SignedLoaderTest):
    def setUp(self):
        self.entries, installed = hostile_release()
        self.installed = installed

    def serve(self, releases, **options):
        server = SignedListServer(self.entries, releases, **options)
        self.addCleanup(server.close)
        return server

    def new_files(self):
        return {e.name.decode(): e.data for e in self.entries}


class HostileLists(ScriptedServerTest):
    """Lists the loader must refuse before it downloads anything: the reason is shown where a
    failed file-list request is shown, the installed client stays as it was and no release
    number is kept."""

    def refusals(self):
        now = time.time()
        entries = self.entries
        body = list_body(7, entries)
        good = signed(body)
        good_line = good[len(body):]
        other_key = new_key(self.work)
        other_signature = signature_line(body, other_key)
        readme = next(e for e in entries if e.name == b"readme.txt")
        other = Entry("docs/readme.txt", b"another readme\r\n")
        return [
            ("no signed release on the server", None, None, REQUEST_FAILED + NO_SIGNED_RELEASE),
            ("signature line removed", body, None, NOT_SIGNED),
            ("signature not base64", body + b"signature\t" + good.split(b"\t")[-2] +
             b"\t" + b"!" * 88 + b"\n", None, NOT_SIGNED),
            ("signed by another key", release_list(7, entries, key=other_key), None,
             BAD_SIGNATURE),
            ("signed by another key, under the publisher's key id",
             body + b"signature\t" + key_id(RELEASE_KEY) + b"\t" + other_signature.split(b"\t")[2],
             None, BAD_SIGNATURE),
            ("the publisher's signature, under another key id",
             body + b"signature\t" + key_id(other_key) + b"\t" + good_line.split(b"\t")[2],
             None, BAD_SIGNATURE),
            ("a byte changed after signing", good.replace(b"release\t7\n", b"release\t8\n"),
             None, BAD_SIGNATURE),
            ("signed, but expiring before it was signed",
             release_list(7, entries, signed_at=now - 60, expires_at=now - 120), None, MALFORMED),
            # A lowercase escape, and one of a byte that needs none: one spelling per value.
            *((f"signed, with the time's space written {spelling}",
               release_list(7, entries, lines=[
                   e.file_line().replace(b"2026 00:", b"2026" + spelling + b"00:")
                   for e in sorted(entries, key=lambda e: e.name)]), None, MALFORMED)
              for spelling in (b"%0a", b"%20")),
            ("one file twice", release_list(7, entries, lines=[
                e.file_line() for e in sorted(entries + [readme], key=lambda e: e.name)]),
             file_list(entries + [readme]), twice("readme.txt")),
            ("two files written to one", release_list(7, entries + [other]),
             file_list(entries + [other]), (twice("readme.txt"), twice("docs/readme.txt"))),
            ("the file list differs from the signed one", good,
             file_list([e for e in entries if e.name != b"readme.txt"] +
                       [Entry("readme.txt", readme.data + b"!")]), differs("readme.txt")),
            ("a file listed but not signed", good, file_list(entries + [other]),
             differs("docs/readme.txt")),
            ("expired beyond the clock skew allowed",
             release_list(7, entries, signed_at=now - 86400, expires_at=now - 400), None,
             EXPIRED),
        ]

    def test_refused_lists_install_nothing(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-keys-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        for case, release, listed, reason in self.refusals():
            with self.subTest(case):
                server = self.serve(release, file_lists=listed)
                loader = self.loader(server.port)
                transcript = self.refusal(loader)
                if reason is EXPIRED:
                    match = EXPIRED.search(transcript)
                    self.assertTrue(match, transcript)
                    self.assertEqual(match.group(1), "7")
                    expires = utc_seconds(release.split(b"expires\t")[1].split(b"\n")[0])
                    self.assertEqual(match.group(2), shown_time(expires))
                    clock = calendar.timegm(time.strptime(match.group(3), "%d.%m.%Y %H:%M:%S"))
                    self.assertAlmostEqual(clock, time.time(), delta=120)
                elif isinstance(reason, tuple):
                    self.assertTrue(any(r in transcript for r in reason), transcript)
                else:
                    self.assertIn(reason, transcript)
                self.assertEqual(server.downloads(), [])
                self.assert_untouched(loader, case)
                self.assertIsNone(self.release_number(loader), case)
                # A mismatch is fetched again at once before it counts; nothing else is.
                again = isinstance(reason, str) and reason.startswith(differs("")[:40])
                self.assertEqual(server.count("ClientFiles"), 1 + again, server.request_lines())
                self.assertEqual(server.count("ReleaseList"), 1 + again, server.request_lines())

    def test_accepted_lists_install_the_release(self):
        now = time.time()
        entries = self.entries
        cases = [
            ("expired within the clock skew allowed",
             release_list(3, entries, signed_at=now - 86400, expires_at=now - 100)),
            ("lines of a later format beside the files", release_list(3, entries, lines=[
                line + b"mirror-hint\tfrom\t1\t" + b"0" * 64 + b"\n"
                for line in (e.file_line() for e in sorted(entries, key=lambda e: e.name))])),
        ]
        for case, release in cases:
            with self.subTest(case):
                server = self.serve(release)
                loader = self.loader(server.port)
                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assert_files(loader, self.new_files(), case)
                self.assertEqual(self.release_number(loader), b"3\n")

    def test_a_release_changing_between_the_two_requests_costs_no_dialog(self):
        # The file list is of the release before; by the list's request the server has the
        # next one, and both requests again give the next release.
        before = [Entry(e.name, e.data[:-1] if e.name == b"readme.txt" else e.data)
                  for e in self.entries]
        server = self.serve(release_list(4, self.entries),
                            file_lists=[file_list(before), file_list(self.entries)])
        loader = self.loader(server.port)
        log = self.run_loader(loader)
        self.assertNotIn(FAILED, log)
        self.assert_files(loader, self.new_files())
        self.assertEqual(self.release_number(loader), b"4\n")
        self.assertEqual(server.count("ClientFiles"), 2, server.request_lines())
        self.assertEqual(server.count("ReleaseList"), 2, server.request_lines())


def error_line(name, reason):
    return f"Error getting file {name}: {reason}\r\n"


class HostileFiles(ScriptedServerTest):
    """A validly signed list, but a file's reply is not what it signed: changed bytes of an
    executable or a data file, a longer reply, an endless one. That file stays as it was and
    the run fails; every other file is installed; the release number is not raised."""

    def test_files_not_as_signed_are_refused(self):
        by_name = {e.name.decode(): e.data for e in self.entries}
        tool, big = by_name["bin/tool.dll"], by_name["data/big.bin"]
        endless = 1_000_000_000
        cases = [
            ("executable changed after signing", "bin/tool.dll",
             {"served": {b"bin/tool.dll": flipped(tool, len(tool) // 2)}}, CHANGED),
            ("data file changed after signing", "readme.txt",
             {"served": {b"readme.txt": flipped(by_name["readme.txt"], 5)}}, CHANGED),
            ("a reply longer than signed", "data/big.bin",
             {"served": {b"data/big.bin": big + b"more"}}, wrong_length(len(big) + 4, len(big))),
            ("a reply shorter than signed", "data/big.bin",
             {"served": {b"data/big.bin": big[:-1]}}, wrong_length(len(big) - 1, len(big))),
            ("endless data", "data/big.bin", {"endless": {b"data/big.bin": endless}},
             wrong_length(endless, len(big))),
        ]
        for case, name, options, reason in cases:
            with self.subTest(case):
                server = self.serve(release_list(2, self.entries), **options)
                loader = self.loader(server.port)
                log = self.run_loader(loader)
                base = os.path.basename(name)
                self.assertIn(error_line(base, reason), log)
                self.assertTrue(log.endswith(FAILED + "\r\n"), log)
                self.assert_files(loader, {base: self.installed[base]}, case)
                self.assertEqual((loader.path / base).stat().st_mtime, OLD)
                self.assert_files(loader, {n: d for n, d in self.new_files().items()
                                           if n != name}, case)
                self.assertIsNone(self.release_number(loader), case)
                self.assertEqual(len(server.downloads(name)), 1, case)
                if "endless" in options:
                    # The announced length was refused before the content was read: what the
                    # server got out is what the socket buffers took.
                    self.assertLess(server.endless_sent, 64 << 20)
                    print(f"\nendless reply: {server.endless_sent} bytes sent of {endless} "
                          "announced", flush=True)
                # Once the server serves the signed bytes, the next run installs the release.
                server.served, server.endless = {}, {}
                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assert_files(loader, self.new_files(), case)
                self.assertEqual(self.release_number(loader), b"2\n")


class Replay(ScriptedServerTest):
    """An older release, validly signed, offered after a newer one was installed: refused,
    the newer files kept. The same release again, and a newer one with nothing to download,
    are accepted; the number kept follows the newest installed."""

    def test_an_older_release_is_refused(self):
        older_entries = [Entry("readme.txt", b"Tarvik client, older\r\n") if e.name ==
                         b"readme.txt" else e for e in self.entries]
        server = self.serve(release_list(5, self.entries))
        loader = self.loader(server.port)
        log = self.run_loader(loader)
        self.assertNotIn(FAILED, log)
        self.assertEqual(self.release_number(loader), b"5\n")

        replay = self.serve(release_list(4, older_entries), file_lists=file_list(older_entries))
        self.point(loader, replay.port)
        transcript = self.refusal(loader)
        self.assertIn(older(4, 5), transcript)
        self.assertEqual(replay.downloads(), [])
        self.assert_files(loader, self.new_files(), "replayed")
        self.assertEqual(self.release_number(loader), b"5\n")

        for release in (5, 6):
            with self.subTest(release=release):
                again = self.serve(release_list(release, self.entries))
                self.point(loader, again.port)
                log = self.run_loader(loader)
                self.assertNotIn(FAILED, log)
                self.assertEqual(again.downloads(), [])
                self.assertEqual(self.release_number(loader), b"%d\n" % release)
                self.assert_files(loader, self.new_files())


class KeptPartial(ScriptedServerTest):
    """A download cut by a broken link leaves a partial and its record for the next run; the
    bytes the next run continues from, or the rest it receives, are not the signed ones. The
    partial goes, the file is downloaded whole once more in the same run and installed, or,
    when that too is not the signed bytes, refused: never a loop."""
    CUT = 100 * 1024

    def test_a_partial_that_is_not_the_signed_bytes_is_never_installed(self):
        big = next(e.data for e in self.entries if e.name == b"data/big.bin")
        cases = [
            # The control: kept bytes that are the signed ones are continued, not fetched again.
            ("kept bytes as signed", {}, {}, True),
            ("kept bytes changed on disk", None, None, True),
            ("the rest served is changed", None, {b"data/big.bin": flipped(big, 200 * 1024)},
             True),
            ("every reply after the cut is changed", {b"data/big.bin": flipped(big, 7)},
             {b"data/big.bin": flipped(big, 200 * 1024)}, False),
        ]
        for case, served, served_rest, installs in cases:
            with self.subTest(case):
                server = self.serve(release_list(3, self.entries),
                                    cut={b"data/big.bin": self.CUT})
                loader = self.loader(server.port)
                log = self.run_loader(loader)
                self.assertIn("Error getting file big.bin: ", log)
                partial = loader.path / ".big.bin.tarvik-partial"
                self.assertTrue(partial.exists(), log)
                self.assertTrue((loader.path / ".big.bin.tarvik-partial-record").exists(), log)
                if served is None and served_rest is None:
                    kept, stamp = partial.read_bytes(), partial.stat()
                    # Within what the record claims, past the first bytes it keeps; its time
                    # kept, as a disk that loses a write keeps it.
                    partial.write_bytes(flipped(kept, self.CUT // 2))
                    os.utime(partial, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
                server.served, server.served_rest = served or {}, served_rest or {}
                first_download = len(server.downloads())

                log = self.run_loader(loader)
                heads = server.downloads()[first_download:]
                genuine = served == {} and served_rest == {}
                self.assertEqual([range_asked(h) for h in heads],
                                 [self.CUT + CONTENT_START] + [None] * (not genuine), case)
                if genuine:
                    self.assertIn("Resumed file big.bin: ", log)
                    self.assertNotIn("Discarded", log)
                else:
                    self.assertIn(discarded("big.bin") + "\r\n", log)
                if installs:
                    self.assertNotIn(FAILED, log)
                    self.assert_files(loader, self.new_files(), case)
                    self.assertEqual(self.release_number(loader), b"3\n")
                else:
                    self.assertIn(error_line("big.bin", CHANGED), log)
                    self.assert_files(loader, {"big.bin": self.installed["big.bin"]}, case)
                    self.assertIsNone(self.release_number(loader))
                self.assertFalse(partial.exists(), case)


class SignedUpdate(test_powercut.ClientUpdate):
    """The client update of the power-cut tests as a signed release 2, over release 1 whose
    number the folder keeps."""
    cut_settings_phase = False

    def __init__(self):
        super().__init__(0)
        self.old = dict(self.old, **{RELEASE_FILE: b"1\n"})

    def is_leftover(self, name):
        # The number's own staged file, whatever it is called.
        return super().is_leftover(name) or (name.startswith(RELEASE_FILE) and
                                              name != RELEASE_FILE)


class SignedPowerCut(test_powercut.PowerCut):
    """A signed update cut after every change of its download phase: besides every file
    whole in its old or new version, the number kept beside the loader is never lower than
    before (1) and never 2 unless every file of release 2 is in place; the rerun raises it."""
    # This class cuts the signed update only; the plain updates are the base class's.
    test_every_file_survives_a_power_cut_after_any_change = None

    def check_folder(self, case, folder, where, settings_written=False, complete=False,
                     logged=False, unfinished=()):
        result = super().check_folder(case, folder, where, settings_written, complete, logged,
                                      unfinished)
        path = folder / RELEASE_FILE
        number = path.read_bytes() if path.exists() else None
        self.assertIn(number, (b"1\n", b"2\n"), f"{where}: release number {number!r}")
        if number == b"2\n":
            for name, data in case.new_files().items():
                self.assertTrue((folder / name).exists() and (folder / name).read_bytes() == data,
                                f"{where}: release 2 kept, but {name} is not its version")
        if complete:
            self.assertEqual(number, b"2\n", where)
        else:
            self.cuts_by_number[number] = self.cuts_by_number.get(number, 0) + 1
        return result

    def test_the_release_number_is_raised_only_with_the_whole_release(self):
        shutil.copy(SETUP_SIGNED, self.work / "setup")
        self.cuts_by_number = {}
        case = SignedUpdate()
        self.addCleanup(case.refusing.close)
        store = ReleaseStore({n: d for n, d in case.old.items() if n != RELEASE_FILE})
        self.addCleanup(store.close)
        self.assertEqual(store.record(), 1)
        shutil.rmtree(store.root)
        store.root.mkdir()
        for name, data in case.published.items():
            store.put(name, data)
        self.assertEqual(store.record(), 2)
        server = store.serve()
        self.addCleanup(server.close)
        case.good = f"127.0.0.1:{server.port}"
        self.cut_everywhere(case)
        counts = {n.decode().strip(): c for n, c in self.cuts_by_number.items()}
        print(f"\ncuts by the release number they left: {counts}", flush=True)
