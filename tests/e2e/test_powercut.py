"""Power cuts in the middle of an update. The loader's folder lies on forgetful_fs
(tests/support/forgetful_fs.cpp), a FUSE file system that passes everything through but, when
it is unmounted, keeps only what was synced (plus an arbitrary part of the rest, in order), as
a disk does when the power goes. The file system freezes after the n-th change of a run, so
the cut falls exactly there, for every n; the folder that survives must hold every client
file whole in its old or its new version, the old or the new settings, a log of whole lines,
and a next run must finish the update from it."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

# tearDownModule is this module's hook: the test CA that signed its images goes with its tests.
from harness import (BUILD, CLIENT_SCRIPT, HEADER, CountingRelay, LoaderDir, Published, SETUP,
                     signed_image, tearDownModule, wait_until)

FORGETFUL_FS = BUILD / "tests" / "forgetful_fs"
STAGED = re.compile(r"^\..+\.tarvik-tmp-[A-Za-z0-9]{6}$")
# A kept partial download, its record and the key the records are sealed with.
PARTIAL = re.compile(r"^\.(.+\.tarvik-partial(-record)?|tarvik-records-key)$")
# A day long past: local files stamped with it are older than anything the server lists.
OLD = 86400 * 400
SUMMARY = re.compile(r"forgetful_fs: changes (\d+) unsynced (\d+) kept (\d+)")
# The log lines a run may write; an old log's lines come first, untouched.
LOG_LINE = re.compile(
    r"^(\[Update: .*\]|File: .*|Resumed file .*|Error getting file .*|Failed to install Updates|"
    r"Patched file .*|Patch of file .* not used: .*)$")


class ForgetfulMount:
    """`backing` mounted at a new folder through forgetful_fs until cut() unmounts it."""

    def __init__(self, backing, freeze_after=None, keep="none", trace=None):
        self.mountpoint = pathlib.Path(tempfile.mkdtemp(prefix="e2e-forgetful-"))
        args = [str(FORGETFUL_FS), str(backing), str(self.mountpoint), "--keep", keep]
        if freeze_after is not None:
            args += ["--freeze-after", str(freeze_after)]
        if trace is not None:
            args += ["--trace", str(trace)]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        if not wait_until(lambda: os.path.ismount(self.mountpoint) or
                          self.process.poll() is not None, 10) or self.process.poll() is not None:
            _, err = self.process.communicate(timeout=10)
            os.rmdir(self.mountpoint)
            raise RuntimeError(f"forgetful_fs did not mount: {err.decode(errors='replace')}")

    def cut(self):
        """Unmounts, which cuts the power; returns (changes, unsynced, kept)."""
        unmount(self.mountpoint)
        try:
            _, err = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"forgetful_fs still runs 60 s after {self.mountpoint} was "
                               "unmounted; copies of the mount live on in the mount namespaces "
                               f"of: {'; '.join(copies_elsewhere(self.mountpoint)) or 'none'}"
                               ) from None
        os.rmdir(self.mountpoint)
        text = err.decode(errors="replace")
        match = SUMMARY.search(text)
        if self.process.returncode != 0 or not match:
            raise RuntimeError(f"forgetful_fs failed: {text}")
        return tuple(int(g) for g in match.groups())

    def abandon(self):
        """After a failure: nothing stays mounted and forgetful_fs ends, whatever holds the
        mount (a lazy unmount detaches it now and lets its holders finish)."""
        if self.process.poll() is None:
            subprocess.run(["fusermount3", "-u", "-z", str(self.mountpoint)],
                           capture_output=True)
            try:
                self.process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.communicate()
        if os.path.isdir(self.mountpoint) and not os.path.ismount(self.mountpoint):
            os.rmdir(self.mountpoint)


def holders(mountpoint):
    """The processes that have a file, folder or mapping open under `mountpoint`."""
    found = []
    root = os.path.realpath(mountpoint)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        paths = []
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                paths.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            paths += [os.readlink(f"/proc/{pid}/cwd"), os.readlink(f"/proc/{pid}/root")]
            with open(f"/proc/{pid}/maps") as maps:
                paths += [line.split(maxsplit=5)[-1].strip() for line in maps if "/" in line]
        except OSError:
            continue  # it ended meanwhile, or is not ours to look at
        held = sorted({p for p in paths if p == root or p.startswith(root + "/")})
        if held:
            found.append(f"{pid} ({pathlib.Path(f'/proc/{pid}/comm').read_text().strip()}): "
                         f"{', '.join(held)}")
    return found


def copies_elsewhere(mountpoint):
    """A process of each other mount namespace that has `mountpoint` mounted: a namespace made
    while the mount existed got a copy of it, which keeps the file system running after our
    unmount until that namespace ends."""
    own = os.readlink("/proc/self/ns/mnt")
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            namespace = os.readlink(f"/proc/{pid}/ns/mnt")
            if namespace == own or namespace in found:
                continue
            with open(f"/proc/{pid}/mountinfo") as mounts:
                if any(line.split()[4] == str(mountpoint) for line in mounts):
                    command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
                    command = command.replace(b"\0", b" ").decode(errors="replace").strip()
                    found[namespace] = f"{pid} ({command})"
        except OSError:
            continue  # it ended meanwhile, or is not ours to look at
    return list(found.values())


def unmount(mountpoint, patience=10):
    """Unmounts a FUSE file system whose last client has just exited. The kernel answers
    "busy" for a while after such an exit, until it has finished releasing the client's files
    (their release reaches the file system asynchronously): that is retried, for `patience`
    seconds, and a mount still busy then is a failure that names what holds it."""
    deadline = time.monotonic() + patience
    while True:
        done = subprocess.run(["fusermount3", "-u", str(mountpoint)], capture_output=True,
                              text=True)
        if done.returncode == 0:
            return
        busy = "busy" in done.stderr.lower()
        if not busy or time.monotonic() >= deadline:
            held = holders(mountpoint) if busy else []
            raise RuntimeError(f"could not unmount {mountpoint}: {done.stderr.strip()}"
                               + (f"; held by {'; '.join(held)}" if held else
                                  "; no process holds it"))
        time.sleep(0.05)


def unreachable_port():
    """A port on 127.0.0.1 that refuses connections for as long as the returned socket lives:
    bound, never listening, so no other program can take it during the many runs."""
    bound = socket.socket()
    bound.bind(("127.0.0.1", 0))
    return bound, bound.getsockname()[1]


class ForgetfulFileSystem(unittest.TestCase):
    """The tool itself: what it forgets and keeps, and its freeze."""

    def setUp(self):
        self.backing = pathlib.Path(tempfile.mkdtemp(prefix="e2e-backing-"))
        (self.backing / "original").write_bytes(b"original")
        os.utime(self.backing / "original", (OLD, OLD))
        self.addCleanup(shutil.rmtree, self.backing, ignore_errors=True)

    @staticmethod
    def write(path, data, sync_file, sync_folder):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        if sync_file:
            os.fsync(fd)
        os.close(fd)
        if sync_folder:
            folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(folder)
            os.close(folder)

    def changes(self, root):
        """Writes three new files, synced to a different depth each, and replaces "original"
        through a renamed file; the folder is synced once, before the last three."""
        self.write(root / "durable", b"3", True, True)
        self.write(root / "staged", b"new", True, False)
        os.rename(root / "staged", root / "original")
        self.write(root / "unsynced", b"1", False, False)
        self.write(root / "data-only", b"2", True, False)

    def listing(self):
        return {p.name: p.read_bytes() for p in self.backing.iterdir()}

    def test_a_cut_keeps_only_what_was_synced_or_chosen(self):
        cases = [
            # Only a synced file in a synced folder survives; "original" keeps its old
            # content and time, since the rename over it was never synced.
            ("none", {"original": b"original", "durable": b"3"}),
            # A killed program loses nothing.
            ("all", {"original": b"new", "unsynced": b"1", "data-only": b"2", "durable": b"3"}),
            # Every change but unsynced writes: the unsynced file is there, but empty.
            ("metadata", {"original": b"new", "unsynced": b"", "data-only": b"2",
                          "durable": b"3"}),
        ]
        pristine = self.listing()
        for keep, expected in cases:
            with self.subTest(keep=keep):
                for name in set(self.listing()) - set(pristine):
                    os.unlink(self.backing / name)
                (self.backing / "original").write_bytes(b"original")
                os.utime(self.backing / "original", (OLD, OLD))
                mount = ForgetfulMount(self.backing, keep=keep)
                self.addCleanup(mount.abandon)
                self.changes(mount.mountpoint)
                mount.cut()
                self.assertEqual(self.listing(), expected)
                if expected["original"] == b"original":
                    self.assertEqual((self.backing / "original").stat().st_mtime, OLD)

    def test_the_synced_folder_entry_keeps_the_last_synced_content(self):
        # A file synced, then changed again without a sync: the disk has the synced bytes.
        mount = ForgetfulMount(self.backing)
        self.addCleanup(mount.abandon)
        path = mount.mountpoint / "file"
        self.write(path, b"first", True, True)
        fd = os.open(path, os.O_WRONLY)
        os.pwrite(fd, b"SECOND", 0)
        os.close(fd)
        mount.cut()
        self.assertEqual((self.backing / "file").read_bytes(), b"first")

    def test_a_random_part_of_the_unsynced_changes_is_kept_in_order(self):
        # Appends to the original file, unsynced: each is kept or lost whole, and a kept one
        # whose predecessor was lost leaves zeros where that one was, as a disk may.
        outcomes = set()
        for seed in range(12):
            (self.backing / "original").write_bytes(b"original")
            mount = ForgetfulMount(self.backing, keep=f"random:{seed}")
            self.addCleanup(mount.abandon)
            fd = os.open(mount.mountpoint / "original", os.O_WRONLY | os.O_APPEND)
            for piece in (b"-a", b"-b", b"-c"):
                os.write(fd, piece)
            os.close(fd)
            _, unsynced, kept = mount.cut()
            self.assertEqual(unsynced, 3)
            data = (self.backing / "original").read_bytes()
            self.assertRegex(data, rb"^original(-a|\0\0)?(-b|\0\0)?(-c)?$")
            outcomes.add((data, kept))
        self.assertGreater(len(outcomes), 3, outcomes)

    def test_a_frozen_file_system_refuses_every_change_after_the_nth(self):
        mount = ForgetfulMount(self.backing, freeze_after=2, keep="all")
        self.addCleanup(mount.abandon)
        root = mount.mountpoint
        fd = os.open(root / "a", os.O_WRONLY | os.O_CREAT, 0o644)  # change 1
        os.write(fd, b"x")  # change 2
        with self.assertRaises(OSError) as refused:
            os.write(fd, b"y")
        self.assertEqual(refused.exception.errno, 5)
        with self.assertRaises(OSError):
            os.rename(root / "a", root / "b")
        os.close(fd)
        self.assertEqual((root / "original").read_bytes(), b"original")
        changes, _, _ = mount.cut()
        self.assertEqual(changes, 4)
        self.assertEqual(self.listing(), {"original": b"original", "a": b"x"})


class Case:
    """One update to cut everywhere: the client folder before it, the published client, and
    what the folder may hold afterwards. A case is a small subclass: other starting states
    (a partial download kept by an earlier run, say) extend `prepare`.

    The update runs in two phases, each cut after every one of its changes: the settings
    phase, where the old settings name an unreachable server and the settings prompt writes
    the right one, and the download phase, which starts from the settings the prompt wrote
    (so that its many cuts need no prompt and its pause)."""
    published = {}
    old = {}  # name -> content of the installed version, stamped OLD
    # Whether the settings phase is cut too; a case that differs only in its download phase
    # leaves it to the case it extends.
    cut_settings_phase = True
    # Published files that an uncut download phase leaves to the next run, their partials
    # kept (its link breaks, say).
    unfinished = ()

    def __init__(self, server_port):
        self.good = f"127.0.0.1:{server_port}"
        self.refusing, port = unreachable_port()
        self.old_ini = f"[server]\r\naddress=127.0.0.1:{port}\r\n".encode()
        self.new_ini = None  # as the prompt of a whole run wrote it

    def prepare(self, folder, settings_written):
        """Fills `folder` (which holds the loader) with the state before the update, or
        before its download phase."""
        (folder / "setup.ini").write_bytes(self.new_ini if settings_written else self.old_ini)
        (folder / "setup.log").write_bytes(b"Failed to install Updates\r\n")
        for name, data in self.old.items():
            (folder / name).write_bytes(data)
            os.chmod(folder / name, 0o755 if data[:2] in (b"MZ", b"#!") else 0o644)
            os.utime(folder / name, (OLD, OLD))

    def answers(self):
        """The settings prompt's questions and what the user types."""
        return [("Адрес:", self.good), ("Использовать прокси-сервер", "нет"),
                ("OK или Отмена?", "")]

    def new_files(self):
        return {os.path.basename(name): data for name, data in self.published.items()}

    def check_whole_download(self, test, folder, log_lines):
        """What the uncut download phase must leave beyond the checks of every case."""

    def download_cuts(self, trace, changes):
        """The cuts of the download phase, as (n, keep rule), from the trace of an uncut run
        of it with `changes` changes: after every change, the unsynced changes lost or kept
        in part, the part chosen anew for each n."""
        return [(n, alternating_keep(n)) for n in range(changes)]

    def link_breaks(self, breaks):
        """Whether the link to the server breaks in the runs that come next (reruns never)."""

    def close(self):
        pass

    def is_leftover(self, name):
        """Whether `name` is something a cut run may leave behind for the next run to clear
        up or continue: its staged files and kept partial downloads."""
        return STAGED.match(name) is not None or PARTIAL.match(name) is not None


class ClientUpdate(Case):
    """Executables (a script and signed images) among the files, a large one, one that is new
    and a text; every one but the new one has an older version installed."""

    def __init__(self, server_port):
        super().__init__(server_port)
        self.published = {
            "tarvik.exe": CLIENT_SCRIPT,
            "basewin.pkg": signed_image(b"basewin package, new"),
            "tarwin.pkg": signed_image(b"tarwin package, new"),
            "readme.txt": b"Tarvik client, new\r\n",
            "data/big.bin": bytes(range(251)) * (3 * 1024 * 1024 // 251),
        }
        self.old = {
            "tarvik.exe": b"#!/bin/sh\necho old\n",
            "basewin.pkg": signed_image(b"basewin package, old"),
            "readme.txt": b"Tarvik client, old\r\n",
            "big.bin": b"old big file " * 80000,
        }


class ResumedUpdate(ClientUpdate):
    """The same update, but an earlier run's link broke in the middle of the large file: its
    kept partial and record are there at the start, and the download phase continues it."""
    cut_settings_phase = False

    def __init__(self, server_port):
        super().__init__(server_port)
        self.kept = {}
        self.server_port = server_port

    def keep_partial(self, work):
        """Makes the partial once, by a run whose link is cut halfway through the large file."""
        relay = CountingRelay(self.server_port, cut_after=len(self.published["data/big.bin"]) // 2)
        try:
            loader = LoaderDir(address=f"127.0.0.1:{relay.port}")
            try:
                loader.run("-u")
                self.kept = {entry.name: entry.read_bytes() for entry in loader.path.iterdir()
                             if PARTIAL.match(entry.name)}
            finally:
                loader.close()
        finally:
            relay.close()
        if sorted(self.kept) != [".big.bin.tarvik-partial", ".big.bin.tarvik-partial-record",
                                 ".tarvik-records-key"]:
            raise AssertionError(f"the cut run kept {sorted(self.kept)}")

    def prepare(self, folder, settings_written):
        super().prepare(folder, settings_written)
        for name, data in self.kept.items():
            (folder / name).write_bytes(data)
            # As the loader made them: a key others could read would not be used.
            (folder / name).chmod(0o600)

    def check_whole_download(self, test, folder, log_lines):
        # Otherwise the cuts would only prove a fresh download again.
        test.assertTrue(any(line.startswith("Resumed file big.bin: ") for line in log_lines),
                        log_lines)


class LinkCutUpdate(ClientUpdate):
    """The same update, but its link breaks halfway through the large file, so the run keeps
    what arrived for the next: the content made durable, then the record that claims it. It
    is cut after each change from the partial's last write on, twice: as usual, and keeping
    every change but unsynced writes. The partial then keeps the length reserved for it and
    reads as zeros where its data was lost, so a record made durable before the content it
    claims has the rerun continue from holes (with nothing kept, the partial is too short for
    its record and the loader starts over anyway)."""
    cut_settings_phase = False
    unfinished = ("big.bin",)

    def __init__(self, server_port):
        super().__init__(server_port)
        self.relay = CountingRelay(server_port)
        self.good = f"127.0.0.1:{self.relay.port}"

    def link_breaks(self, breaks):
        self.relay.cut_after = len(self.published["data/big.bin"]) // 2 if breaks else None

    def close(self):
        self.relay.close()

    def download_cuts(self, trace, changes):
        # Counted from the end: how many writes the content took varies from run to run,
        # what follows the last of them does not.
        last_write = max(int(line.split(" ", 1)[0]) for line in trace
                         if re.search(r"^\d+ write /\.big\.bin\.tarvik-partial$", line))
        first = max(0, last_write - 2)
        return [(n, keep) for n in range(first, changes)
                for keep in ("metadata", alternating_keep(n))]

    def check_whole_download(self, test, folder, log_lines):
        test.assertTrue(any(line.startswith("Error getting file big.bin: ") for line in log_lines),
                        log_lines)
        test.assertEqual(sorted(e.name for e in folder.iterdir() if PARTIAL.match(e.name)),
                         [".big.bin.tarvik-partial", ".big.bin.tarvik-partial-record",
                          ".tarvik-records-key"])


def alternating_keep(n):
    return "none" if n % 2 == 0 else f"random:{n}"


class PowerCut(unittest.TestCase):
    CASES = [ClientUpdate, ResumedUpdate, LinkCutUpdate]

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-powercut-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def fresh_folder(self, case, settings_written):
        """The folder before the update; the loader is linked in, never copied again."""
        folder = self.work / "client"
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir()
        os.link(self.work / "setup", folder / "setup")
        case.prepare(folder, settings_written)
        return folder

    def update(self, case, settings_written, freeze_after=None, keep="none"):
        """One update on the folder mounted through forgetful_fs, cut when it has ended;
        returns the folder, what forgetful_fs counted, the changes' trace and the transcript."""
        folder = self.fresh_folder(case, settings_written)
        case.link_breaks(True)
        trace = self.work / "trace"
        mount = ForgetfulMount(folder, freeze_after, keep, trace)
        self.addCleanup(mount.abandon)
        answers = [] if settings_written else case.answers()
        transcript, unanswered = LoaderDir(path=mount.mountpoint).run_with_terminal(
            answers, args=["-u"])
        counts = mount.cut()
        if freeze_after is None:
            self.assertEqual(unanswered, [], transcript)
            if not case.unfinished:
                self.assertNotIn("Не удалось", transcript)
        return folder, counts, trace.read_text().splitlines()

    def check_ini(self, case, folder, where, settings_written):
        data = (folder / "setup.ini").read_bytes()
        if settings_written and case.new_ini is not None:
            self.assertEqual(data, case.new_ini, f"{where}: setup.ini changed")
        if data == case.old_ini:
            return "old"
        keys = dict(re.findall(r"^(\w+)=(.*?)\r$", data.decode(errors="replace"), re.M))
        self.assertEqual({k: keys.get(k) for k in ("address", "port", "enabled", "server")},
                         {"address": case.good, "port": case.good.split(":")[1],
                          "enabled": "0", "server": ""}, f"{where}: setup.ini {data!r}")
        self.assertTrue(keys.get("params"), f"{where}: setup.ini without params {data!r}")
        return "new"

    def check_log(self, folder, where):
        data = (folder / "setup.log").read_bytes()
        self.assertTrue(data.startswith(b"Failed to install Updates\r\n"), f"{where}: {data!r}")
        self.assertTrue(data.endswith(b"\r\n"), f"{where}: log ends inside a line: {data!r}")
        lines = data.decode("latin-1").split("\r\n")[:-1]
        for line in lines:
            self.assertRegex(line, LOG_LINE, f"{where}: log {data!r}")
        return lines

    def check_folder(self, case, folder, where, settings_written=False, complete=False,
                     logged=False, unfinished=()):
        """Every client file whole, old or new; nothing but temporaries besides them.
        `complete`: a run reported success, so everything must be new; `logged`: that run was
        the only one, so its log lines must all be there. `unfinished`: files that run left to
        the next, with their partials."""
        new = case.new_files()
        kept = {f".{name}.tarvik-partial{end}" for name in unfinished for end in ("", "-record")}
        # The key that seals the kept records stays with them.
        kept |= {".tarvik-records-key"} if unfinished else set()
        allowed = {"setup", "setup.ini", "setup.log", *new, *case.old}
        for entry in folder.iterdir():
            leftover = case.is_leftover(entry.name)
            self.assertTrue(entry.name in allowed or leftover,
                            f"{where}: unexpected {entry.name}")
            self.assertFalse(complete and leftover and entry.name not in kept,
                             f"{where}: {entry.name} left behind")
        replaced = 0
        for name, data in new.items():
            path = folder / name
            old = case.old.get(name)
            if not path.exists():
                self.assertIsNone(old, f"{where}: {name} lost")
                self.assertFalse(complete and name not in unfinished, f"{where}: {name} not installed")
                continue
            content = path.read_bytes()
            # Not assertIn: its message would print megabytes.
            self.assertTrue(content in (old, data),
                            f"{where}: {name} is neither version ({len(content)} bytes, "
                            f"{content.count(0)} of them zero)")
            if content == data and data[:2] in (b"MZ", b"#!"):
                self.assertTrue(path.stat().st_mode & 0o100, f"{where}: {name} not executable")
            if complete and name not in unfinished:
                self.assertTrue(content == data, f"{where}: {name} not installed")
            replaced += content == data
        ini = self.check_ini(case, folder, where, settings_written)
        lines = self.check_log(folder, where)
        if complete:
            self.assertEqual(ini, "new", where)
        if logged:
            self.assertTrue(HEADER.match(lines[1]), f"{where}: {lines}")
            self.assertEqual(len([l for l in lines if l.startswith("File: ")]),
                             len(new) - len(unfinished), lines)
        return replaced, ini

    def check_grouped_commits(self, case, folder, trace, where, seen):
        """The renames of a run are made durable in groups, by a sync of the folder that
        starts after them: a cut that keeps nothing unsynced leaves a file renamed before the
        last folder sync new, and one renamed after it (its group's sync not yet begun or not
        yet through) old."""
        new = case.new_files()
        pending = set()
        for line in trace:
            _, kind, path = line.split(" ", 2)
            if kind == "rename":
                target = path.rsplit(" /", 1)[-1]
                if target in new:
                    pending.add(target)
            elif kind == "fsyncdir":
                seen["renames one folder sync covered, at most"] = max(
                    seen["renames one folder sync covered, at most"], len(pending))
                for name in pending:
                    self.assertTrue((folder / name).read_bytes() == new[name],
                                    f"{where}: {name} renamed before a folder sync, not new")
                pending = set()
        for name in pending:
            seen["cut between a rename and its folder sync"] += 1
            path = folder / name
            self.assertTrue(not path.exists() or path.read_bytes() == case.old.get(name),
                            f"{where}: {name} new without a folder sync after its rename")

    def rerun(self, case, folder, where):
        """The next start on the surviving folder: it must finish the update."""
        case.link_breaks(False)
        transcript, _ = LoaderDir(path=folder).run_with_terminal(case.answers(), args=["-u"])
        self.assertNotIn("Не удалось", transcript, f"{where}: rerun failed")
        self.check_folder(case, folder, f"{where}, rerun", complete=True)

    def test_every_file_survives_a_power_cut_after_any_change(self):
        shutil.copy(SETUP, self.work / "setup")
        inside_groups = 0
        for case_class in self.CASES:
            published = Published({})
            self.addCleanup(published.close)
            case = case_class(published.port)
            self.addCleanup(case.refusing.close)
            self.addCleanup(case.close)
            for name, data in case.published.items():
                published.put(name, data)
            if hasattr(case, "keep_partial"):
                case.keep_partial(self.work)
            with self.subTest(case=case_class.__name__):
                inside_groups += self.cut_everywhere(case)
        # Renames are committed in groups, so some cuts must fall inside a group's commit (the
        # case whose link breaks cuts only the end of its run, where no rename may be left).
        self.assertGreater(inside_groups, 0)

    def cut_everywhere(self, case):
        name = type(case).__name__
        started = time.monotonic()
        # Whole runs of both phases, each followed by a cut that keeps nothing unsynced: a run
        # that reported success must have made all of it durable. They also count the changes
        # of each phase.
        folder, _, trace = self.update(case, settings_written=False)
        self.check_folder(case, folder, f"{name}, whole run", complete=True, logged=True,
                          unfinished=case.unfinished)
        case.new_ini = (folder / "setup.ini").read_bytes()
        settings_changes = settings_phase_length(trace)
        folder, (download_changes, _, _), trace = self.update(case, settings_written=True)
        self.check_folder(case, folder, f"{name}, whole download phase", settings_written=True,
                          complete=True, logged=True, unfinished=case.unfinished)
        case.check_whole_download(self, folder,
                                  self.check_log(folder, f"{name}, whole download phase"))

        # The cut after the n-th change, for every n of each phase (or those the case names);
        # the changes not yet synced are lost, or kept in part.
        seen = {"old ini": 0, "new ini": 0, "files replaced": 0, "unsynced kept": 0,
                "cut between a rename and its folder sync": 0,
                "renames one folder sync covered, at most": 0}
        cuts = [(False, n, alternating_keep(n)) for n in range(settings_changes + 1)
                if case.cut_settings_phase]
        cuts += [(True, n, keep) for n, keep in case.download_cuts(trace, download_changes)]
        for settings_written, n, keep in cuts:
            phase = "download" if settings_written else "settings"
            where = f"{name}, cut after change {n} of the {phase} phase, keeping {keep}"
            folder, (_, _, kept), trace = self.update(case, settings_written, n, keep)
            replaced, ini = self.check_folder(case, folder, where, settings_written)
            if keep == "none":
                self.check_grouped_commits(case, folder, trace, where, seen)
            seen[f"{ini} ini"] += 1
            seen["files replaced"] += replaced
            seen["unsynced kept"] += kept
            self.rerun(case, folder, where)
        settings_cuts = settings_changes if case.cut_settings_phase else "not cut"
        download_cuts = len(cuts) - (settings_changes + 1 if case.cut_settings_phase else 0)
        print(f"\n{name}: {len(cuts)} power cuts, after each change of the settings phase "
              f"({settings_cuts}) and {download_cuts} in the download phase of "
              f"{download_changes} changes, each with a rerun, in "
              f"{time.monotonic() - started:.0f} s; {seen}", flush=True)
        return seen["cut between a rename and its folder sync"]


def settings_phase_length(trace):
    """The number of the change that made the last write of the settings file durable: the
    folder's sync after the last rename onto setup.ini."""
    last_rename = max(i for i, line in enumerate(trace)
                      if re.search(r"^\d+ rename .* /setup\.ini$", line))
    for line in trace[last_rename:]:
        number, kind, _ = line.split(" ", 2)
        if kind == "fsyncdir":
            return int(number)
    return int(trace[-1].split(" ", 1)[0])


if __name__ == "__main__":
    unittest.main()
