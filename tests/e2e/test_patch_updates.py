"""Patch updates end to end: releases recorded with update-server into a store signed with the
build's test release key, served by update-server and by nginx from the export, installed by
setup-signed. One release behind, only the patches move, through a relay that counts them."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import time
import unittest

import harness
import test_powercut
# tearDownModule is this module's hook: the shared sample client and CA go with its tests.
from harness import (BUILD, RUNNING_CLIENT, SAMPLE, CountingRelay, ExportBehindNginx, FakeClient,
                     LoaderDir, ReleaseStore, ServedStore, XServer, signed_image, tearDownModule)

SIGNED_SETUP = BUILD / "tests" / "setup-signed"


def setUpModule():
    harness.setUpModule()


def numbered_lines(count, every, mark):
    """Text whose every `every`-th line carries `mark`: releases of it differ a little, as a
    rebuilt file does."""
    return b"".join(b"line %d of the client%s\n" % (i * 7919 % 100003,
                                                   b" " + mark if i % every == 0 else b"")
                    for i in range(count))


def release_files(number):
    """The sample client with a data file and an executable that change a little from one
    release to the next, and a few files that do not."""
    files = dict(SAMPLE)
    files["data/large.bin"] = numbered_lines(60000, 997 - 6 * number, b"release %d" % number)
    files["bin/setup.dll"] = signed_image(numbered_lines(3000, 301 - number, b"build %d" % number))
    return files


def listed_patches(release_list):
    """{file name: [(base length, base digest, patch length, patch digest)]} of a list."""
    patches = {}
    for line in release_list.split(b"\n"):
        fields = line.split(b"\t")
        if fields[0] == b"patch":
            patches.setdefault(fields[1].decode(), []).append(
                (int(fields[2]), fields[3].decode(), int(fields[4]), fields[5].decode()))
    return patches


class StoreSignedWithTheTestKey(ReleaseStore):
    """A release store signed with the key setup-signed is built with."""

    def __init__(self):
        super().__init__()
        self.key = self.directory / "keys" / "test-release.key"
        shutil.copy(BUILD / "test-release.key", self.key)
        os.chmod(self.key, 0o600)
        self.stamps = {}

    def record_changed(self, files, previous, changed_at):
        """Records `files` with the files that differ from `previous` changed at `changed_at`
        and the others when they were recorded before."""
        shutil.rmtree(self.client, ignore_errors=True)
        for name, data in files.items():
            path = self.client / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            if previous.get(name) != data:
                self.stamps[name] = changed_at
            os.utime(path, (self.stamps[name], self.stamps[name]))
        result = subprocess.run([str(harness.SERVER), "record", "--store", str(self.store),
                                 "--root", str(self.client), "--key", str(self.key)],
                                capture_output=True, check=True)
        return int(re.fullmatch(rb"recorded release (\d+)\n", result.stdout).group(1))


class OneReleaseBehind(unittest.TestCase):
    """Release 1 installed whole, then release 2: each changed file comes as the patch from
    its installed content, nothing else moves, and the files are release 2's exactly."""

    def setUp(self):
        self.store = StoreSignedWithTheTestKey()
        self.addCleanup(self.store.close)
        self.releases = [release_files(1), release_files(2)]

    def install_first(self, port_of_release):
        """Release 1 installed whole through a relay; the loader and the relay."""
        loader = LoaderDir(program=SIGNED_SETUP)
        self.addCleanup(loader.close)
        # The list's Time tells the loader what changed: release 2's changed files are newer
        # than what it installed, the others as they were.
        self.assertEqual(self.store.record_changed(self.releases[0], {}, time.time() - 7200), 1)
        relay = CountingRelay(port_of_release(1))
        self.addCleanup(relay.close)
        (loader.path / "setup.ini").write_bytes(f"[server]\r\naddress=127.0.0.1:{relay.port}\r\n".encode())
        loader.run()
        self.assert_installed(loader, self.releases[0])
        self.assertEqual((loader.path / ".tarvik-release").read_bytes(), b"1\n")
        return loader, relay

    def record_second_after_install(self, loader):
        """Release 2 recorded half an hour after release 1 was installed (an hour ago): what a
        run installs of release 2 is then newer than the list says, and not fetched again."""
        for name in self.releases[0]:
            os.utime(loader.path / os.path.basename(name), (time.time() - 3600,) * 2)
        self.assertEqual(self.store.record_changed(self.releases[1], self.releases[0],
                                                   time.time() - 1800), 2)

    def update_through(self, port_of_release, broken=False):
        """Installs release 1, then release 2, through a relay in front of the port that
        `port_of_release(n)` gives once release n is recorded. `broken`: the link breaks
        halfway through each patch in a first run of release 2, and the next run continues
        the patches."""
        loader, relay = self.install_first(port_of_release)
        whole_first = relay.take_count()

        if broken:
            self.record_second_after_install(loader)
        else:
            self.assertEqual(self.store.record_changed(self.releases[1], self.releases[0],
                                                       time.time() + 3600), 2)
        relay.upstream_port = port_of_release(2)
        patches = listed_patches(self.store.release_list(2))
        changed = [name for name in self.releases[1] if self.releases[1][name] != self.releases[0][name]]
        self.assertEqual(sorted(changed), ["bin/setup.dll", "data/large.bin"])
        # Each changed file's patch from release 1's content is listed, and is what was asked.
        wanted = []
        for name in changed:
            old = self.releases[0][name]
            from_installed = [p for p in patches.get(name, [])
                              if p[:2] == (len(old), hashlib.sha256(old).hexdigest())]
            self.assertEqual(len(from_installed), 1, (name, patches.get(name)))
            wanted.append(from_installed[0])

        broken_moved = 0
        resumed = []
        if broken:
            # The link breaks halfway through the large file's patch; the small one comes whole.
            resumed = ["data/large.bin"]
            large = wanted[changed.index("data/large.bin")]
            relay.cut_only = large[3].encode()
            relay.cut_after = 1024 + large[2] // 2
            log_before = len(loader.log)
            loader.run()
            broken_moved = relay.take_count()
            log = loader.log[log_before:]
            self.assert_installed(loader, self.first_with_new_dll())
            self.assertEqual((loader.path / ".tarvik-release").read_bytes(), b"1\n")
            self.assertIn("Error getting file large.bin: ", log)
            self.assertTrue((loader.path / ".large.bin.tarvik-partial-record").exists(), log)
            self.assertNotIn("not used", log)
            relay.cut_after = None
            wanted = [large]
            changed = ["data/large.bin"]

        heads_before = len(relay.heads)
        log_before = len(loader.log)
        loader.run()
        moved = relay.take_count()
        log = loader.log[log_before:]
        self.assert_installed(loader, self.releases[1])
        self.assertEqual((loader.path / ".tarvik-release").read_bytes(), b"2\n")
        heads = relay.heads[heads_before:]
        lines = [h.split(b"\r\n", 1)[0].decode() for h in heads]
        downloads = sorted(re.sub(r"LicGUID=[^&]*&", "", l) for l in lines if "download" in l)
        self.assertEqual(downloads, sorted(f"GET /project~downloadPatch?Patch={p[3]} HTTP/1.1"
                                           for p in wanted), lines)
        # What moved: the two lists and the patches (what the broken run did not bring), far
        # less than the files themselves.
        patch_bytes = sum(p[2] for p in wanted)
        changed_bytes = sum(len(self.releases[1][name]) for name in changed)
        print(f"\nrelease 1 whole: {whole_first} bytes; release 2: {broken_moved} + {moved} "
              f"bytes moved, {patch_bytes} of them patches, for {changed_bytes} bytes of "
              f"changed files")
        self.assertLess(patch_bytes * 5, changed_bytes)
        self.assertLess(moved, patch_bytes - broken_moved + 64 * 1024)
        for name in changed:
            self.assertIn(f"Patched file {os.path.basename(name)}: ", log)
        self.assertNotIn("not used", log)
        if broken:
            patch_heads = [h for h in heads if b"downloadPatch" in h.split(b"\r\n", 1)[0]]
            self.assertTrue(all(re.search(rb"(?im)^range: bytes=\d+-\r\n", h) for h in patch_heads),
                            patch_heads)
            for name in resumed:
                self.assertIn(f"Resumed patch of file {os.path.basename(name)}: ", log)
            self.assertEqual([p.name for p in loader.path.iterdir() if "tarvik-partial" in p.name],
                             [])

    def first_with_new_dll(self):
        """Release 1's files with release 2's setup.dll, whose small patch came whole."""
        return dict(self.releases[0], **{"bin/setup.dll": self.releases[1]["bin/setup.dll"]})

    def assert_installed(self, loader, files):
        for name, data in files.items():
            self.assertEqual((loader.path / os.path.basename(name)).read_bytes(), data,
                             f"{name}; the log:\n{loader.log}")

    def serving(self):
        served = []

        def port_of(release):
            # Serves each newly recorded release without a restart.
            if not served:
                served.append(ServedStore(self.store.store))
                self.addCleanup(served[0].close)
            return served[0].port

        return port_of

    def exported(self, release):
        site = ExportBehindNginx(None, store=self.store.store)
        self.addCleanup(site.close)
        return site.port

    def test_from_update_server(self):
        self.update_through(self.serving())

    def test_from_the_export_behind_nginx(self):
        self.update_through(self.exported)

    def test_a_patched_file_the_client_holds_is_put_in_place_by_the_next_run(self):
        """The running client holds large.bin: its patched file cannot take its place, the
        user is told, and the next run puts it in place asking only for the patch's last
        bytes."""
        loader, relay = self.install_first(self.serving())
        self.record_second_after_install(loader)
        x = XServer()
        self.addCleanup(x.close)
        client = FakeClient(loader.path, x.display, hold=loader.path / "large.bin")
        self.addCleanup(client.close)
        result = loader.run(env={"DISPLAY": x.display})
        self.assertIn(RUNNING_CLIENT, result.stderr.decode())
        self.assert_installed(loader, self.first_with_new_dll())
        self.assertEqual((loader.path / ".tarvik-release").read_bytes(), b"1\n")
        self.assertTrue((loader.path / ".large.bin.tarvik-partial-record").exists(), loader.log)
        client.close()

        relay.take_count()
        heads_before = len(relay.heads)
        loader.run("-u")
        self.assert_installed(loader, self.releases[1])
        self.assertEqual((loader.path / ".tarvik-release").read_bytes(), b"2\n")
        downloads = [h for h in relay.heads[heads_before:] if b"download" in h.split(b"\r\n", 1)[0]]
        self.assertEqual(len(downloads), 1, downloads)
        self.assertIn(b"downloadPatch", downloads[0])
        self.assertRegex(downloads[0], rb"(?im)^range: bytes=\d+-\r\n")
        # The lists and the reply's last bytes: the patch itself was all kept.
        self.assertLess(relay.take_count(), 16 * 1024)
        self.assertIn("Resumed patch of file large.bin: ", loader.log)

    def test_broken_patches_continue_in_the_next_run(self):
        for origin in ("update-server", "nginx"):
            with self.subTest(origin=origin):
                self.setUp()
                # New bytes that no patch can take from the old file: a patch worth cutting.
                self.releases[1]["data/large.bin"] += random.Random(7).randbytes(256 * 1024)
                self.update_through(self.serving() if origin == "update-server" else self.exported,
                                    broken=True)


class PatchedUpdate(test_powercut.ClientUpdate):
    """The power-cut tests' update as release 2 of a store over release 1 installed (its
    number kept): the changed files come as patches."""
    cut_settings_phase = False

    def __init__(self, first, second):
        super().__init__(0)
        self.published = second
        self.old = {os.path.basename(name): data for name, data in first.items()}
        self.old[".tarvik-release"] = b"1\n"

    def check_whole_download(self, test, folder, log_lines):
        for name in ("large.bin", "setup.dll"):
            test.assertTrue(any(line.startswith(f"Patched file {name}: ") for line in log_lines),
                            log_lines)

    def is_leftover(self, name):
        # The number's own staged file, whatever it is called.
        return super().is_leftover(name) or (name.startswith(".tarvik-release") and
                                              name != ".tarvik-release")


class PatchedPowerCut(test_powercut.PowerCut):
    """A patched update cut after every change of its download phase: every file whole in
    its old or new version, never a mix, and the number kept beside the loader 2 only with
    every file of release 2 in place; the rerun finishes the update."""
    test_every_file_survives_a_power_cut_after_any_change = None

    def check_folder(self, case, folder, where, settings_written=False, complete=False,
                     logged=False, unfinished=()):
        result = super().check_folder(case, folder, where, settings_written, complete, logged,
                                      unfinished)
        number = (folder / ".tarvik-release").read_bytes()
        self.assertIn(number, (b"1\n", b"2\n"), where)
        if number == b"2\n" or complete:
            self.assertEqual(number, b"2\n", where)
            for name, data in case.new_files().items():
                self.assertEqual((folder / name).read_bytes(), data, f"{where}: {name}")
        return result

    def test_a_patched_file_is_old_or_new_after_a_cut_anywhere(self):
        shutil.copy(SIGNED_SETUP, self.work / "setup")
        store = StoreSignedWithTheTestKey()
        self.addCleanup(store.close)
        first, second = release_files(1), release_files(2)
        store.record_changed(first, {}, time.time() - 7200)
        store.record_changed(second, first, time.time() - 3600)
        served = ServedStore(store.store)
        self.addCleanup(served.close)
        case = PatchedUpdate(first, second)
        self.addCleanup(case.refusing.close)
        case.good = f"127.0.0.1:{served.port}"
        self.cut_everywhere(case)


if __name__ == "__main__":
    unittest.main()
