"""The real `setup` binary on updates of many files: every download runs at once, each on a
small stack and with memory that does not grow with the list."""
import os
import subprocess
import time
import unittest

from harness import LoaderDir, Published, under_address_sanitizer

FILES = 2000
# Peak resident memory the run may reach. Each download holds a small stack, a receive
# buffer no larger than its reply and a connection; holding every reply whole, or a
# download's buffer sized for a large file, or default 8 MiB stacks touched deep, all show
# up far above this.
PEAK_LIMIT_MIB = 128


class ThousandsOfFiles(unittest.TestCase):
    def setUp(self):
        self.files = {f"set{n % 20:02}/file{n:04}.dat": f"content of file {n}\n".encode() * (1 + n % 50)
                      for n in range(FILES)}
        self.server = Published(self.files)
        self.addCleanup(self.server.close)
        self.loader = LoaderDir(address=f"127.0.0.1:{self.server.port}")
        self.addCleanup(self.loader.close)

    def test_every_file_installed_with_little_memory(self):
        started = time.monotonic()
        process = subprocess.Popen([str(self.loader.path / "setup"), "-u"], cwd=self.loader.path,
                                   env=LoaderDir._environment(None), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            process.returncode = 0
        elapsed = time.monotonic() - started
        peak_mib = usage.ru_maxrss / 1024
        print(f"\n{FILES} files in {elapsed:.1f} s, peak RSS {peak_mib:.1f} MiB", flush=True)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

        log = self.loader.log
        self.assertIsNotNone(log, "no log file")
        lines = log[:-2].split("\r\n")
        self.assertEqual(len(lines), FILES + 1, lines[:5])
        self.assertTrue(all(l.startswith("File: ") for l in lines[1:]), lines[:5])
        for name, data in self.files.items():
            self.assertEqual((self.loader.path / os.path.basename(name)).read_bytes(), data, name)
        if not under_address_sanitizer():  # its allocator and larger stacks reserve their own
            self.assertLess(peak_mib, PEAK_LIMIT_MIB)


if __name__ == "__main__":
    unittest.main()
