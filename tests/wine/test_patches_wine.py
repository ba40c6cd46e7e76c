"""Patch updates in the 32-bit program under Wine: setup-signed.exe one release behind a store
signed with the Linux build's test release key, served by update-server through a relay that
counts the bytes. A file over 100 MiB comes as its patch, cut halfway by the link in one run
and continued in the next; one above the mapping limit of the 32-bit program (256 MiB) is
downloaded whole, though a patch is listed for it."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import BUILD, SERVER, CountingRelay, ServedStore
from wine_harness import (FAKE_CLIENT, IDOK, MESSAGE_CAPTION, WIN_BUILD, driver,
                          start_wine_program)

MIB = 1 << 20
SIGNED_SETUP = WIN_BUILD / "tests" / "wine" / "setup-signed.exe"
MAPPING_LIMIT = 256 * MIB


def changed_in_places(data, seed, places=16, size=4096):
    """`data` with `places` runs of `size` bytes replaced, spread over all of it."""
    changed = bytearray(data)
    step = len(data) // places
    for n in range(places):
        at = n * step + (seed * 7919 + n * 104729) % (step - size)
        changed[at:at + size] = hashlib.sha256(b"%d %d" % (seed, n)).digest() * (size // 32)
    return bytes(changed)


class Store:
    """A release store signed with the key setup-signed.exe is built with; patches at a fast
    level, as a publisher with large files may choose."""

    def __init__(self, test):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="wine-patch-store-"))
        test.addCleanup(shutil.rmtree, self.directory, True)
        self.store = self.directory / "store"
        self.client = self.directory / "client"
        self.key = self.directory / "keys" / "test-release.key"
        self.key.parent.mkdir()
        shutil.copy(BUILD / "test-release.key", self.key)
        os.chmod(self.key, 0o600)
        self.stamps = {}

    def record(self, files, previous, changed_at):
        """Records `files`, those that differ from `previous` changed at `changed_at`, the
        others when they were recorded before."""
        shutil.rmtree(self.client, ignore_errors=True)
        self.client.mkdir()
        for name, data in files.items():
            (self.client / name).write_bytes(data)
            if previous.get(name) != data:
                self.stamps[name] = changed_at
            os.utime(self.client / name, (self.stamps[name], self.stamps[name]))
        subprocess.run([str(SERVER), "record", "--store", str(self.store), "--root",
                        str(self.client), "--key", str(self.key), "--patch-level", "3"],
                       check=True, capture_output=True, timeout=600)

    def patches(self, release):
        listed = (self.store / "releases" / str(release) / "release.list").read_bytes()
        patches = {}
        for line in listed.split(b"\n"):
            fields = line.split(b"\t")
            if fields[0] == b"patch":
                patches.setdefault(fields[1].decode(), []).append(
                    (int(fields[2]), fields[3].decode(), int(fields[4]), fields[5].decode()))
        return patches


class PatchesUnderWine(unittest.TestCase):
    def test_a_large_file_is_patched_and_one_above_the_mapping_limit_comes_whole(self):
        first = {
            "readme.txt": b"Tarvik client\r\n",
            "big.bin": os.urandom(120 * MIB),
            # Above the limit, and compressible: its patch is tiny and listed all the same.
            "huge.bin": b"".join(b"block %d of the huge file\n" % n for n in range(11 * MIB)),
        }
        self.assertGreater(len(first["huge.bin"]), MAPPING_LIMIT)
        second = dict(first, **{"big.bin": changed_in_places(first["big.bin"], 1),
                                "huge.bin": changed_in_places(first["huge.bin"], 2)})
        store = Store(self)
        store.record(first, {}, time.time() - 7200)
        served = ServedStore(store.store)
        self.addCleanup(served.close)
        relay = CountingRelay(served.port)
        self.addCleanup(relay.close)

        folder = pathlib.Path(tempfile.mkdtemp(prefix="wine-patches-"))
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy(FAKE_CLIENT, folder / "tarvik.exe")
        # The client's packages, without which the loader counts the client as not installed.
        for package in ("basewin.pkg", "tarwin.pkg"):
            (folder / package).write_bytes(b"installed package\r\n")
        shutil.copy(SIGNED_SETUP, folder / "setup.exe")
        (folder / "setup.ini").write_bytes(f"[server]\r\naddress=127.0.0.1:{relay.port}\r\n".encode())

        def run(fails=False):
            process = start_wine_program(self, folder / "setup.exe", "-u")
            if fails:
                # A failed run ends on its warning that the update failed, which waits for OK.
                code, texts = driver("wait", MESSAGE_CAPTION, "900000", timeout=1000)
                self.assertEqual(code, 0, texts)
                self.assertEqual(driver("click", MESSAGE_CAPTION, str(IDOK))[0], 0)
            self.assertEqual(process.wait(900), 0)
            for name, data in files.items():
                self.assertTrue((folder / name).read_bytes() == data, f"{name} is not the release's")

        files = first
        run()
        self.assertEqual((folder / "~tarvik-release").read_bytes(), b"1\n")
        relay.take_count()
        heads_start = len(relay.heads)
        log_start = (folder / "setup.log").stat().st_size

        # Release 1 installed an hour ago, release 2 made half an hour later: what a run
        # installs of release 2 is newer than the list says and not fetched again.
        for name in first:
            os.utime(folder / name, (time.time() - 3600,) * 2)
        store.record(second, first, time.time() - 1800)
        patches = store.patches(2)
        big_patch = [p for p in patches["big.bin"]
                     if p[:2] == (len(first["big.bin"]), hashlib.sha256(first["big.bin"]).hexdigest())]
        self.assertEqual(len(big_patch), 1, patches.get("big.bin"))

        # The link breaks halfway through big.bin's patch: big.bin stays release 1's, its
        # patch is kept, and the next run asks only for the rest of it.
        relay.cut_only = big_patch[0][3].encode()
        relay.cut_after = 1024 + big_patch[0][2] // 2
        files = dict(first, **{"huge.bin": second["huge.bin"]})
        started = time.monotonic()
        run(fails=True)
        self.assertEqual((folder / "~tarvik-release").read_bytes(), b"1\n")
        self.assertTrue((folder / "~tarvik-big.bin.partial-record").exists())
        relay.cut_after = None
        files = second
        resumed_start = len(relay.heads)
        broken_moved = relay.take_count()
        run()
        resumed_moved = relay.take_count()
        moved = broken_moved + resumed_moved
        # The lists and the patch's second half.
        self.assertLess(resumed_moved, big_patch[0][2] // 2 + 64 * 1024)
        self.assertEqual((folder / "~tarvik-release").read_bytes(), b"2\n")
        log = (folder / "setup.log").read_bytes()[log_start:].decode("cp1251")
        resumed = [h for h in relay.heads[resumed_start:] if b"download" in h.split(b"\r\n", 1)[0]]
        self.assertEqual(len(resumed), 1, resumed)
        self.assertIn(b"Patch=" + big_patch[0][3].encode(), resumed[0])
        self.assertRegex(resumed[0], rb"(?im)^range: bytes=\d+-\r\n")
        self.assertIn("Resumed patch of file big.bin: ", log)
        self.assertTrue(any(p[0] == len(first["huge.bin"]) for p in patches["huge.bin"]),
                        "no patch listed for the file above the limit")
        lines = [h.split(b"\r\n", 1)[0].decode() for h in relay.heads]
        downloads = [re.sub(r"LicGUID=[^&]*&", "", l) for l in lines[heads_start:] if "download" in l]
        self.assertEqual(sorted(downloads),
                         sorted([f"GET /project~downloadPatch?Patch={big_patch[0][3]} HTTP/1.1"] * 2 +
                                ["GET /project~downloadFile?FileName=huge.bin HTTP/1.1"]), lines)
        self.assertIn(f"Patched file big.bin: {big_patch[0][2]} bytes of patch for "
                      f"{len(second['big.bin'])} bytes of file\r\n", log)
        self.assertIn("Patch of file huge.bin not used: the file is larger than the 268435456 "
                      "bytes this program patches\r\n", log)
        self.assertLess(moved, len(second["huge.bin"]) + big_patch[0][2] + 256 * 1024)
        print(f"\nrelease 2 under Wine in two runs, {time.monotonic() - started:.0f} s: "
              f"{moved} bytes moved; big.bin ({len(second['big.bin']) // MIB} MiB) by a patch "
              f"of {big_patch[0][2]} bytes cut halfway, huge.bin "
              f"({len(second['huge.bin']) // MIB} MiB) whole", flush=True)


def setUpModule():
    harness.setUpModule()


def tearDownModule():
    harness.tearDownModule()


if __name__ == "__main__":
    unittest.main()
