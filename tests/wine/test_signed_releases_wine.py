"""setup.exe built with the test publisher's release key (setup-signed.exe), as the 32-bit
program under Wine: it installs a release that update-server serves from a release store and
keeps its number in "~tarvik-release"; it refuses a file whose bytes are not the signed ones,
an older release served after a newer one was installed, and a list naming one file twice in
two spellings of its letter case."""
import os
import pathlib
import re
import shutil
import tempfile
import unittest

from harness import FAILED, UPDATE_FAILED
from release_harness import (CHANGED, Entry, ReleaseStore, SignedListServer, older, release_list,
                             twice)
from wine_harness import (FAKE_CLIENT, IDCANCEL, IDOK, MESSAGE_CAPTION, PUBLISHED,
                          SETTINGS_CAPTION, WIN_BUILD, driver, start_wine_program)

SETUP_SIGNED = WIN_BUILD / "tests" / "wine" / "setup-signed.exe"
RELEASE_FILE = "~tarvik-release"
INFO_TEXT = 1002
# Later than any run: a file listed with it is fetched by the next run.
LATER = b"01.01.2030 00:00:00"


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]


class SignedRelease(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SETUP_SIGNED.exists(), f"{SETUP_SIGNED} was not built")
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="wine-signed-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Installed as setup.exe, as a user has it: the log is named after the program.
        shutil.copy(SETUP_SIGNED, self.dir / "setup.exe")
        shutil.copy(FAKE_CLIENT, self.dir / "tarvik.exe")

    def point(self, port):
        (self.dir / "setup.ini").write_bytes(f"[server]\r\naddress=127.0.0.1:{port}\r\n".encode())

    def start(self):
        (self.dir / "setup.log").unlink(missing_ok=True)
        return start_wine_program(self, self.dir / "setup.exe", "-u")

    def log_lines(self):
        path = self.dir / "setup.log"
        self.assertTrue(path.exists(), "no log file")
        return path.read_bytes().decode("cp1251").rstrip("\r\n").split("\r\n")

    def release_number(self):
        path = self.dir / RELEASE_FILE
        return path.read_bytes() if path.exists() else None

    def end_failed_run(self, process):
        """A failed update-only run warns before it ends; the warning is confirmed."""
        code, texts = driver("wait", MESSAGE_CAPTION, "240000", timeout=300)
        self.assertEqual(code, 0, texts)
        self.assertIn(UPDATE_FAILED, texts)
        driver("click", MESSAGE_CAPTION, str(IDOK))
        self.assertEqual(process.wait(60), 0)

    def refused_reason(self, process):
        """The reason the settings dialog shows for a refused list; cancels it."""
        code, texts = driver("wait", SETTINGS_CAPTION, "120000", timeout=180)
        self.assertEqual(code, 0, texts)
        driver("click", SETTINGS_CAPTION, str(IDCANCEL))
        self.end_failed_run(process)
        match = re.search(rf"^{INFO_TEXT}: (.*?)(?=^-?\d+: |\Z)", texts, re.S | re.M)
        self.assertTrue(match, texts)
        return match.group(1).strip()

    def assert_installed(self, files, where):
        for name, data in files.items():
            path = self.dir / os.path.basename(name)
            self.assertTrue(path.exists(), f"{where}: {name} missing")
            self.assertTrue(path.read_bytes() == data, f"{where}: {name} not the expected one")

    def test_installs_signed_refuses_tampered_and_older(self):
        # Release 1 from update-server's release store.
        store = ReleaseStore(PUBLISHED)
        self.addCleanup(store.close)
        self.assertEqual(store.record(), 1)
        server = store.serve()
        self.addCleanup(server.close)
        self.point(server.port)
        self.assertEqual(self.start().wait(240), 0)
        self.assertNotIn(FAILED, self.log_lines())
        self.assert_installed(PUBLISHED, "release 1")
        self.assertEqual(self.release_number(), b"1\n")

        # Release 2 changes the text; a server sends other bytes of its length.
        text = b"Tarvik client, release 2\r\n"
        entries = [Entry(n, d, stamp=b"01.01.2020 00:00:00") for n, d in PUBLISHED.items()
                   if n != "readme.txt"] + [Entry("readme.txt", text, stamp=LATER)]
        hostile = SignedListServer(entries, release_list(2, entries),
                                   served={b"readme.txt": flipped(text, 4)})
        self.addCleanup(hostile.close)
        self.point(hostile.port)
        self.end_failed_run(self.start())
        lines = self.log_lines()
        self.assertIn(f"Error getting file readme.txt: {CHANGED}", lines)
        self.assertEqual(lines[-1], FAILED)
        self.assert_installed(PUBLISHED, "tampered text")
        self.assertEqual(self.release_number(), b"1\n")

        # The signed bytes: release 2 installed.
        hostile.served = {}
        self.assertEqual(self.start().wait(240), 0)
        self.assertNotIn(FAILED, self.log_lines())
        self.assert_installed(dict(PUBLISHED, **{"readme.txt": text}), "release 2")
        self.assertEqual(self.release_number(), b"2\n")

        # Release 1 served again, by the store that published it: refused before any download.
        self.point(server.port)
        downloads = len([l for l in server.request_lines() if "downloadFile" in l])
        reason = self.refused_reason(self.start())
        self.assertEqual(reason, older(1, 2))
        self.assertEqual(self.log_lines(), [FAILED])
        self.assertEqual(len([l for l in server.request_lines() if "downloadFile" in l]),
                         downloads)
        self.assert_installed(dict(PUBLISHED, **{"readme.txt": text}), "release 1 replayed")
        self.assertEqual(self.release_number(), b"2\n")

        # Two names that Windows' file system takes for one file, signed in one list.
        upper = Entry("docs/README.TXT", b"another readme\r\n", stamp=LATER)
        both = entries + [upper]
        twins = SignedListServer(both, release_list(3, both))
        self.addCleanup(twins.close)
        self.point(twins.port)
        reason = self.refused_reason(self.start())
        self.assertIn(reason, (twice("readme.txt"), twice("docs/README.TXT")))
        self.assertEqual(twins.downloads(), [])
        self.assert_installed(dict(PUBLISHED, **{"readme.txt": text}), "one file twice")
        self.assertEqual(self.release_number(), b"2\n")


if __name__ == "__main__":
    unittest.main()
