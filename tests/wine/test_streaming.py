"""setup.exe under Wine on downloads larger than a 32-bit process could hold, and two loaders
working in one folder at once."""
import pathlib
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import CountingRelay, FrontServer, Published, wait_until
from wine_harness import (FAKE_CLIENT, IDOK, MESSAGE_CAPTION, WIN_BUILD, driver,
                          start_wine_program)

MIB = 1 << 20
# An installed client beside the loader: without it every run ends on the error message
# that the client could not be installed, which waits for someone to close it.
CLIENT_FILES = ("basewin.pkg", "tarvik.exe", "tarwin.pkg")


def make_sparse(path, size, seed):
    """A file of `size` bytes that costs the disk almost nothing: holes, with marks of its own
    at the start, the middle and the end, so that a file put together wrongly shows."""
    path.parent.mkdir(parents=True, exist_ok=True)
    mark = bytes((seed * 37 + i) % 251 for i in range(4096))
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in (0, size // 2 + 123, size - len(mark)):
            f.seek(offset)
            f.write(mark)


class LoaderFolder:
    """A folder holding setup.exe (under `name`) and its settings."""

    def __init__(self, test, port, name="setup", folder=None):
        self.path = folder or pathlib.Path(tempfile.mkdtemp(prefix="wine-stream-"))
        if folder is None:
            test.addCleanup(shutil.rmtree, self.path, True)
            shutil.copy(FAKE_CLIENT, self.path / "tarvik.exe")
            for package in ("basewin.pkg", "tarwin.pkg"):
                (self.path / package).write_bytes(b"installed package\r\n")
        self.name = name
        shutil.copy(WIN_BUILD / "setup.exe", self.path / f"{name}.exe")
        (self.path / f"{name}.ini").write_bytes(f"[server]\r\naddress=127.0.0.1:{port}\r\n".encode())
        self.test = test

    def start(self, *args):
        return start_wine_program(self.test, self.path / f"{self.name}.exe", *args)

    def log_lines(self):
        text = (self.path / f"{self.name}.log").read_bytes().decode("cp1251")
        return text[:-2].split("\r\n") if text.endswith("\r\n") else text.split("\r\n")


class LargeFiles(unittest.TestCase):
    """Updates of 2.1 GiB in three files and of one file of 1.5 GiB: more than the address space
    of the 32-bit program, so they install only when downloads go to disk as they arrive."""

    def install(self, sizes):
        server = Published({})
        self.addCleanup(server.close)
        self.addCleanup(shutil.rmtree, server.root, True)
        for n, size in enumerate(sizes):
            make_sparse(server.root / f"large{n}.bin", size, n)
        loader = LoaderFolder(self, server.port)
        started = time.monotonic()
        process = loader.start("-u")
        self.assertEqual(process.wait(1200), 0)
        print(f"\n{len(sizes)} x {sizes[0] // MIB} MiB installed in "
              f"{time.monotonic() - started:.0f} s", flush=True)

        lines = loader.log_lines()
        self.assertEqual(sorted(l.split()[1] for l in lines[1:]),
                         [f"large{n}.bin" for n in range(len(sizes))], lines)
        for n, size in enumerate(sizes):
            installed = loader.path / f"large{n}.bin"
            self.assertEqual(installed.stat().st_size, size)
            same = subprocess.run(["cmp", "-s", str(server.root / installed.name), str(installed)])
            self.assertEqual(same.returncode, 0, f"{installed.name} differs from the published file")
            installed.unlink()
        self.assertEqual(sorted(p.name for p in loader.path.iterdir()),
                         sorted(CLIENT_FILES + ("setup.exe", "setup.ini", "setup.log")))

    def test_three_files_of_700_mib(self):
        self.install([700 * MIB] * 3)

    def test_one_file_of_one_and_a_half_gib(self):
        self.install([1536 * MIB])


class ResumedDownload(unittest.TestCase):
    """A download of a file larger than 500 MiB cut at about 60 %: the rerun asks for the
    rest only, and installs the published file."""

    def test_cut_download_is_continued_by_the_rerun(self):
        size = 600 * MIB
        server = Published({})
        self.addCleanup(server.close)
        make_sparse(server.root / "large.bin", size, 7)
        relay = CountingRelay(server.port, cut_after=size * 6 // 10)
        self.addCleanup(relay.close)
        loader = LoaderFolder(self, relay.port)

        started = time.monotonic()
        process = loader.start("-u")
        # The failed run ends on its warning that the update failed, which waits for OK.
        code, texts = driver("wait", MESSAGE_CAPTION, "1200000", timeout=1300)
        self.assertEqual(code, 0, texts)
        self.assertEqual(driver("click", MESSAGE_CAPTION, str(IDOK))[0], 0)
        self.assertEqual(process.wait(120), 0)
        first = relay.take_count()
        cut_run = time.monotonic() - started
        self.assertTrue(any(l.startswith("Error getting file large.bin: ")
                            for l in loader.log_lines()), loader.log_lines())
        self.assertEqual(sorted(p.name for p in loader.path.glob("~tarvik-large.bin.partial*")),
                         ["~tarvik-large.bin.partial", "~tarvik-large.bin.partial-record"])
        self.assertFalse((loader.path / "large.bin").exists())

        relay.cut_after = None
        started = time.monotonic()
        self.assertEqual(loader.start("-u").wait(1200), 0)
        second = relay.take_count()
        rerun = time.monotonic() - started
        print(f"\ncut run: {first} bytes in {cut_run:.0f} s; rerun: {second} bytes in "
              f"{rerun:.0f} s, of a {size}-byte file", flush=True)
        self.assertIn(b"\r\nRange: bytes=", relay.download_heads()[-1])
        self.assertLessEqual(second, size - first + 256 * 1024)
        same = subprocess.run(["cmp", "-s", str(server.root / "large.bin"),
                               str(loader.path / "large.bin")])
        self.assertEqual(same.returncode, 0, "large.bin differs from the published file")
        self.assertTrue(any(l.startswith("Resumed file large.bin: ") for l in loader.log_lines()))
        self.assertEqual(sorted(p.name for p in loader.path.iterdir()),
                         sorted(CLIENT_FILES + ("large.bin", "setup.exe", "setup.ini",
                                                "setup.log")))


def staged_files(folder):
    """A loader's files beside its targets while it downloads: a temporary file, or the
    partial it keeps for a later run to continue (with its record)."""
    return sorted([*folder.glob("~tarvik-*.tmp"), *folder.glob("~tarvik-*.partial"),
                   *folder.glob("~tarvik-*.partial-record")])


class TwoLoadersInOneFolder(unittest.TestCase):
    """A loader started while another one in the same folder is still writing a download: its
    start-up clean-up of temporary files left by killed runs must leave that file alone."""

    def test_the_second_loaders_clean_up_spares_the_first_ones_download(self):
        content = bytes(range(256)) * 4096  # 1 MiB
        first_server = Published({"slow.bin": content})
        self.addCleanup(first_server.close)
        # About twenty seconds: long enough for the second loader to start and finish.
        front = FrontServer(first_server.port, {"slow.bin": ("slow", 8192, 0.15)})
        self.addCleanup(front.close)
        second_server = Published({"quick.txt": b"quick\r\n"})
        self.addCleanup(second_server.close)

        first = LoaderFolder(self, front.port)
        running = first.start("-u")
        temporary = wait_until(lambda: staged_files(first.path) or None, 60)
        self.assertIsNotNone(temporary, "the first loader wrote no temporary file")

        second = LoaderFolder(self, second_server.port, name="second", folder=first.path)
        self.assertEqual(second.start("-u").wait(120), 0)
        self.assertTrue(any(l.startswith("File: quick.txt") for l in second.log_lines()))
        self.assertIsNone(running.poll(), "the first loader ended before the second one did")
        self.assertEqual(staged_files(first.path), temporary)

        self.assertEqual(running.wait(120), 0)
        self.assertEqual((first.path / "slow.bin").read_bytes(), content)
        self.assertTrue(any(l.startswith("File: slow.bin") for l in first.log_lines()))
        self.assertEqual(staged_files(first.path), [])


if __name__ == "__main__":
    unittest.main()
