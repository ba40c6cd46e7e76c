"""End-to-end runs of the real `setup` binary in temporary directories."""
import base64
import hashlib
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

# setUpModule and tearDownModule are this module's hooks: the shared sample client and CA.
from harness import (BUILD, FAILED, HEADER, QUESTION, RUNNING_CLIENT, SAMPLE, UPDATE_FAILED, FakeClient,
                     FrontServer, LoaderDir, LoopbackServer, Published, file_entry, rawxml_node,
                     read_head, XServer, file_line, setUpModule,
                     progress_shown, signed_image, tearDownModule, tiny_pe, unreachable_port,
                     wait_for_request)

CANCELLING = "Отмена операции..."


class LoaderTest(unittest.TestCase):
    """A published sample client and a fresh loader directory pointed at it."""
    options = None

    def setUp(self):
        self.server = Published(SAMPLE, self.options)
        self.addCleanup(self.server.close)
        self.loader = LoaderDir(address=f"127.0.0.1:{self.server.port}")
        self.addCleanup(self.loader.close)

    def log_lines(self):
        log = self.loader.log
        self.assertIsNotNone(log, "no log file")
        self.assertTrue(log.endswith("\r\n"), repr(log))
        return log[:-2].split("\r\n")

    def listed(self, name):
        """The "Time" and "Size" the server lists for a published file."""
        path = self.server.root / name
        stamp = time.strftime("%d.%m.%Y %H:%M:%S", time.localtime(path.stat().st_mtime))
        return stamp, str(path.stat().st_size)

    def assert_installed(self, name, data=None):
        local = self.loader.path / os.path.basename(name)
        self.assertTrue(local.exists(), name)
        self.assertEqual(local.read_bytes(), data if data is not None else SAMPLE[name], name)


class DurableInstall(LoaderTest):
    """A file is on the disk before it replaces the installed one: every rename of a staged
    file (a temporary one, or the partial a download that can be continued goes into) follows
    an fsync of that same file, on the same thread."""
    STAGED = re.compile(r"^\..+\.(tarvik-tmp-[A-Za-z0-9]{6}|tarvik-partial)$")

    def test_every_rename_of_a_staged_file_follows_its_fsync(self):
        trace = self.loader.path / "strace.out"
        env = LoaderDir._environment(None)
        # LeakSanitizer cannot work under ptrace; the sanitized build's other runs check leaks.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        result = subprocess.run(
            ["strace", "-f", "-qq", "-y", "-s", "4096", "-o", str(trace),
             "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
             str(self.loader.path / "setup"), "-u"],
            cwd=self.loader.path, env=env, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        for name in SAMPLE:
            self.assert_installed(name)
        synced = set()  # (thread, path) of every fsync so far
        renamed = []
        for line in trace.read_text(errors="replace").splitlines():
            fsync = re.match(r"^(\d+) +f(?:data)?sync\(\d+<([^>]*)>", line)
            if fsync:
                synced.add((fsync.group(1), fsync.group(2)))
                continue
            rename = re.match(r"^(\d+) +rename(?:at2?)?\(.*?\"([^\"]*)\".*?\"([^\"]*)\"", line)
            if rename and self.STAGED.match(os.path.basename(rename.group(2))):
                thread, source = rename.group(1), rename.group(2)
                self.assertIn((thread, source), synced, f"renamed unsynced: {line}")
                if not rename.group(3).endswith(".tarvik-partial-record"):
                    renamed.append(os.path.basename(rename.group(3)))
        # Every file went in through a staged file, so every one was checked.
        self.assertEqual(sorted(renamed), sorted(os.path.basename(n) for n in SAMPLE))


class FirstInstall(LoaderTest):
    def test_installs_everything_logs_it_and_starts_the_client(self):
        result = self.loader.run("-q", "two words")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        for name in SAMPLE:
            self.assert_installed(name)
        # The client gets the loader's arguments unchanged, each as it was, plus -vantrel.
        self.assertEqual(self.loader.wait_for_client_start(), ["-q", "two words", "-vantrel"])

        lines = self.log_lines()
        match = HEADER.match(lines[0])
        self.assertTrue(match, lines[0])
        self.assertEqual(int(match.group(1)), self.server.port)
        expected = set()
        for name in SAMPLE:
            stamp, size = self.listed(name)
            expected.add(file_line(os.path.basename(name), "0.0.0.0", stamp, size))
        self.assertEqual(set(lines[1:]), expected)
        self.assertEqual(len(lines), 1 + len(SAMPLE))

    def test_sends_the_requests_the_server_expects(self):
        self.loader.run()
        lines = self.server.recorded_request_lines()
        list_requests = [l for l in lines if "ClientFiles" in l]
        self.assertEqual(len(list_requests), 1, lines)
        self.assertRegex(list_requests[0],
                         r"^GET /project~ClientFiles\?LicGUID=Vantrel-[0-9A-F]{32}&Version=\d+ HTTP/1\.1$")
        downloads = sorted(l for l in lines if "downloadFile" in l)
        self.assertEqual(len(downloads), len(SAMPLE))
        self.assertIn(True, [l.endswith("&FileName=bin%2fsetup.dll HTTP/1.1") for l in downloads])
        identifiers = {re.search(r"LicGUID=(Vantrel-[0-9A-F]{32})", l).group(1) for l in lines}
        # One identifier for the list and one per download thread.
        self.assertEqual(len(identifiers), 1 + len(SAMPLE))
        heads = self.server.recorded_heads_text().split("\r\n\r\n")
        for head in filter(None, heads):
            self.assertEqual(head.split("\r\n")[1:], [f"Host: 127.0.0.1:{self.server.port}"])


class NothingToDo(LoaderTest):
    def test_second_run_writes_no_log_and_starts_the_client(self):
        self.loader.run()
        (self.loader.path / "setup.log").unlink()
        (self.loader.path / "started.txt").unlink(missing_ok=True)
        before = len(self.server.recorded_request_lines())
        result = self.loader.run("-x")
        self.assertEqual(result.returncode, 0)
        self.assertIsNone(self.loader.log)
        self.assertEqual(self.loader.wait_for_client_start(), ["-x", "-vantrel"])
        self.assertEqual(len(self.server.recorded_request_lines()), before + 1)
        self.assertNotIn("Установка АС", result.stderr.decode(), "no message expected")


class ChangedFile(LoaderTest):
    def test_only_the_newer_file_is_fetched(self):
        self.loader.run()
        (self.loader.path / "setup.log").unlink()
        self.server.put("readme.txt", b"Tarvik client, new edition\r\n", mtime=time.time() + 120)
        self.loader.run()
        self.assert_installed("readme.txt", b"Tarvik client, new edition\r\n")
        lines = self.log_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(HEADER.match(lines[0]))
        stamp, size = self.listed("readme.txt")
        self.assertEqual(lines[1], file_line("readme.txt", "0.0.0.0", stamp, size))


class OptionalAndIniFiles(LoaderTest):
    options = ["extras.txt"]

    def setUp(self):
        super().setUp()
        self.server.put("extras.txt", b"optional\r\n")
        self.server.put("client.ini", b"[client]\r\nmode=server\r\n", mtime=time.time() + 120)

    def test_optional_file_is_not_fetched_when_missing(self):
        self.loader.run()
        self.assertFalse((self.loader.path / "extras.txt").exists())
        self.assert_installed("client.ini", b"[client]\r\nmode=server\r\n")
        self.assertNotIn(FAILED, self.loader.log)

    def test_optional_file_is_refreshed_when_present(self):
        (self.loader.path / "extras.txt").write_bytes(b"old")
        os.utime(self.loader.path / "extras.txt", (1, 1))
        self.loader.run()
        self.assert_installed("extras.txt", b"optional\r\n")

    def test_dash_x_keeps_an_existing_ini_file(self):
        local = self.loader.path / "client.ini"
        local.write_bytes(b"[client]\r\nmode=mine\r\n")
        os.utime(local, (1, 1))
        self.loader.run("-x")
        self.assert_installed("client.ini", b"[client]\r\nmode=mine\r\n")
        self.loader.run()
        self.assert_installed("client.ini", b"[client]\r\nmode=server\r\n")


class SignedBuildAgainstAnUnsignedServer(LoaderTest):
    """The loader built with a release key never falls back to an unsigned list: against a
    server that has no signed release it asks for one, says why it refuses, and installs
    nothing; the same server serves the loader built without a key as always."""

    def test_refuses_and_installs_nothing(self):
        signed = LoaderDir(address=f"127.0.0.1:{self.server.port}",
                           program=BUILD / "tests" / "setup-signed")
        self.addCleanup(signed.close)
        # The reason is shown in the settings dialog, which the terminal front end prints.
        transcript, unanswered = signed.run_with_terminal([
            ("Адрес:", ""),
            ("Использовать прокси-сервер", ""),
            ("OK или Отмена?", "отмена"),
            ("(да/нет)", "нет"),
        ])
        self.assertEqual(unanswered, [], transcript)
        self.assertIn("Не удалось получить подписанный список выпуска: ", transcript)
        for name in SAMPLE:
            self.assertFalse((signed.path / os.path.basename(name)).exists(), name)
        self.assertFalse((signed.path / ".tarvik-release").exists())
        lines = self.server.recorded_request_lines()
        self.assertEqual(len([l for l in lines if "/project~ReleaseList?LicGUID=" in l]), 1, lines)
        self.assertEqual([l for l in lines if "downloadFile" in l], [])

        self.loader.run()
        for name in SAMPLE:
            self.assert_installed(name)
        self.assertFalse((self.loader.path / ".tarvik-release").exists())


class SignedReleaseServer(LoopbackServer):
    """Answers the file list with one file, the release list with `signed` (a download
    reply), and the download of that file with its content unless `fail_download`."""

    def __init__(self, content, signed, fail_download=False):
        self.content = content
        self.signed = signed
        self.fail_download = fail_download
        super().__init__()

    def _accepted(self, client):
        threading.Thread(target=self._answer, args=(client,), daemon=True).start()

    def _answer(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0]
            if b"ClientFiles" in line:
                body = rawxml_node(children=[file_entry(b"notes.txt", self.content)])
            elif b"ReleaseList" in line:
                body = rawxml_node(data=self.signed)
            elif self.fail_download:
                body = rawxml_node(b"error", b"No such file", attributes=[b"Code=1"])
            else:
                body = rawxml_node(data=self.content)
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: %d\r\n\r\n"
                           % len(body) + body)


def signed_release_list(release, content):
    """The list of release `release` holding notes.txt as file_entry() lists it, signed with
    the build's test release key (what setup-signed is built with)."""
    body = (b"tarvik-release-list\t1\nrelease\t%d\nsigned\t2026-12-01T00:00:00Z\n"
            b"expires\t2099-01-01T00:00:00Z\n" % release)
    body += b"\t".join([b"file", b"notes.txt", b"0", b"0", b"01.01.2030 00:00:00",
                        str(len(content)).encode(), str(len(content)).encode(),
                        hashlib.sha256(content).hexdigest().encode()]) + b"\n"
    with tempfile.NamedTemporaryFile() as unsigned:
        unsigned.write(body)
        unsigned.flush()
        signature = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(BUILD / "test-release.key"),
             "-in", unsigned.name], check=True, capture_output=True).stdout
    public = bytes.fromhex((BUILD / "test-release.pub").read_text().strip())
    key_id = hashlib.sha256(public).hexdigest()[:16].encode()
    return body + b"signature\t" + key_id + b"\t" + base64.b64encode(signature) + b"\n"


class KeptReleaseNumber(unittest.TestCase):
    """The number beside the loader names a release once all of its files are in place: not
    after a run whose download failed, after one with nothing to download, and never lower."""

    def run_against(self, loader, release, fail_download=False):
        content = b"fresh notes"
        server = SignedReleaseServer(content, signed_release_list(release, content), fail_download)
        self.addCleanup(server.close)
        (loader.path / "setup.ini").write_bytes(f"[server]\r\naddress=127.0.0.1:{server.port}\r\n".encode())
        loader.run()

    def kept(self, loader):
        path = loader.path / ".tarvik-release"
        return path.read_bytes() if path.exists() else None

    def test_follows_the_releases_in_place(self):
        loader = LoaderDir(program=BUILD / "tests" / "setup-signed")
        self.addCleanup(loader.close)
        self.run_against(loader, 5, fail_download=True)
        self.assertFalse((loader.path / "notes.txt").exists())
        self.assertIsNone(self.kept(loader), "raised though its file is not in place")

        self.run_against(loader, 5)
        self.assertEqual((loader.path / "notes.txt").read_bytes(), b"fresh notes")
        self.assertEqual(self.kept(loader), b"5\n")

        # A renewed release with the same files: nothing to download, and it is in place.
        self.run_against(loader, 6)
        self.assertEqual(self.kept(loader), b"6\n")
        self.run_against(loader, 6)
        self.assertEqual(self.kept(loader), b"6\n")


class FaultyServerTest(LoaderTest):
    rules = {}

    def setUp(self):
        super().setUp()
        self.front = FrontServer(self.server.port, self.rules)
        self.addCleanup(self.front.close)
        self.loader.close()
        self.loader = LoaderDir(address=f"127.0.0.1:{self.front.port}")


class FailingDownload(FaultyServerTest):
    rules = {"FileName=readme.txt": ("status", 500, "Internal Server Error")}

    def test_error_line_pending_file_and_failed_run(self):
        result = self.loader.run()
        stderr = result.stderr.decode()
        lines = self.log_lines()
        # The reason phrase keeps the blank after the code, hence two.
        self.assertIn("Error getting file readme.txt: HTTP Result (500)  Internal Server Error",
                      lines)
        self.assertEqual(lines[-1], FAILED)
        self.assertFalse((self.loader.path / "readme.txt").exists())
        self.assert_installed("tarvik.exe")
        # The question takes its default answer without a terminal: the client starts.
        self.assertIn(QUESTION, stderr)
        self.assertEqual(self.loader.wait_for_client_start(), ["-vantrel"])

    def test_update_only_warns_and_starts_nothing(self):
        result = self.loader.run("-u")
        self.assertIn(UPDATE_FAILED, result.stderr.decode())
        self.assertNotIn(QUESTION, result.stderr.decode())
        time.sleep(0.3)
        self.assertIsNone(self.loader.started_with)


class UpdateOnly(LoaderTest):
    def test_successful_update_only_run_is_silent_and_starts_nothing(self):
        result = self.loader.run("/U")
        self.assertEqual(result.stderr.decode().count("Установка АС"), 0, result.stderr.decode())
        self.assert_installed("tarvik.exe")
        self.assertNotIn(FAILED, self.loader.log)
        time.sleep(0.3)
        self.assertIsNone(self.loader.started_with)


class Signatures(LoaderTest):
    def test_untrusted_and_tampered_images_are_refused_and_the_installed_file_stays(self):
        installed = signed_image(b"installed library")
        (self.loader.path / "setup.dll").write_bytes(installed)
        os.utime(self.loader.path / "setup.dll", (1, 1))
        tampered = bytearray(signed_image(b"tampered library"))
        tampered[0x212] ^= 1
        self.server.put("bin/setup.dll", bytes(tampered))
        self.server.put("rogue.exe", signed_image(b"rogue", who="rogue"))
        self.server.put("plain.exe", tiny_pe(b"never signed"))
        self.loader.run()
        lines = self.log_lines()
        self.assertIn("Error getting file setup.dll: The digital signature of the object did not "
                      "verify.", lines)
        self.assertTrue(any(l.startswith("Error getting file rogue.exe: A certificate chain "
                                         "processed, but terminated in a root certificate")
                            for l in lines), lines)
        self.assertIn("Error getting file plain.exe: No signature was present in the subject.",
                      lines)
        self.assertEqual((self.loader.path / "setup.dll").read_bytes(), installed)
        self.assertFalse((self.loader.path / "rogue.exe").exists())
        self.assertEqual(lines[-1], FAILED)
        leftovers = [p.name for p in self.loader.path.iterdir() if p.name.startswith("~")]
        self.assertEqual(leftovers, [])


class RunningClient(LoaderTest):
    def test_a_file_held_by_the_running_client_warns_the_user(self):
        x = XServer()
        self.addCleanup(x.close)
        (self.loader.path / "tarwin.pkg").write_bytes(b"old package")
        os.utime(self.loader.path / "tarwin.pkg", (1, 1))
        client = FakeClient(self.loader.path, x.display, hold=self.loader.path / "tarwin.pkg")
        self.addCleanup(client.close)
        result = self.loader.run(env={"DISPLAY": x.display})
        stderr = result.stderr.decode()
        self.assertIn(RUNNING_CLIENT, stderr)
        self.assertEqual((self.loader.path / "tarwin.pkg").read_bytes(), b"old package")
        lines = self.log_lines()
        self.assertFalse(any("tarwin.pkg" in l for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)
        self.assert_installed("basewin.pkg")

    def test_a_held_file_without_the_client_only_fails_the_run(self):
        x = XServer()
        self.addCleanup(x.close)
        (self.loader.path / "tarwin.pkg").write_bytes(b"old package")
        os.utime(self.loader.path / "tarwin.pkg", (1, 1))
        elsewhere = LoaderDir()
        self.addCleanup(elsewhere.close)
        client = FakeClient(elsewhere.path, x.display, hold=self.loader.path / "tarwin.pkg")
        self.addCleanup(client.close)
        result = self.loader.run(env={"DISPLAY": x.display})
        self.assertNotIn(RUNNING_CLIENT, result.stderr.decode())
        self.assertEqual(self.log_lines()[-1], FAILED)


class SeventyFiles(FaultyServerTest):
    rules = {"downloadFile": ("together", 70)}

    def setUp(self):
        super().setUp()
        for n in range(70 - len(SAMPLE)):
            self.server.put(f"extra/file{n:02}.dat", b"x" * (n + 1))

    def test_all_seventy_downloads_run_at_once(self):
        # The front server answers no download before all seventy are waiting: a loader that
        # ran them one after another would stall here for thirty seconds.
        started = time.monotonic()
        self.loader.run()
        self.assertLess(time.monotonic() - started, 25)
        self.assertEqual(self.front.most_held_together(self.rules["downloadFile"]), 70)
        lines = self.log_lines()
        self.assertEqual(len(lines), 71, lines)
        self.assertNotIn(FAILED, lines)


class CancelDuringListRequest(FaultyServerTest):
    rules = {"ClientFiles": ("stall",)}

    def test_ctrl_c_ends_the_run_within_five_seconds(self):
        process = self.loader.start()
        shown = progress_shown(process)
        wait_for_request(self.front, "ClientFiles", process)
        process.send_signal(signal.SIGINT)
        cancelled = time.monotonic()
        _, stderr = process.communicate(timeout=30)
        self.assertLess(time.monotonic() - cancelled, 7)
        self.assertEqual(process.returncode, 0)
        self.assertIn(CANCELLING, (shown + stderr).decode())
        self.assertEqual(self.log_lines(), [FAILED])


class CancelDuringDownloads(FaultyServerTest):
    rules = {"big.bin": ("slow", 1024, 0.05)}

    def test_ctrl_c_stops_the_downloads(self):
        process = self.loader.start()
        shown = progress_shown(process)
        wait_for_request(self.front, "big.bin", process)
        process.send_signal(signal.SIGINT)
        cancelled = time.monotonic()
        _, stderr = process.communicate(timeout=30)
        self.assertLess(time.monotonic() - cancelled, 5)
        self.assertIn(CANCELLING, (shown + stderr).decode())
        self.assertFalse((self.loader.path / "big.bin").exists())
        lines = self.log_lines()
        self.assertTrue(any(l.startswith("Error getting file big.bin: ") for l in lines), lines)
        self.assertEqual(lines[-1], FAILED)


class SettingsPrompt(LoaderTest):
    def setUp(self):
        super().setUp()
        bound, self.dead_port = unreachable_port()
        self.addCleanup(bound.close)
        self.loader.close()
        self.loader = LoaderDir(address=f"127.0.0.1:{self.dead_port}")

    def test_correcting_the_address_writes_the_settings_back(self):
        good = f"127.0.0.1:{self.server.port}"
        transcript, unanswered = self.loader.run_with_terminal([
            ("Адрес:", good),
            ("Использовать прокси-сервер", "нет"),
            ("OK или Отмена?", ""),
        ])
        self.assertEqual(unanswered, [], transcript)
        self.assertIn("Настройка сервера обновлений", transcript)
        self.assert_installed("tarvik.exe")
        ini = (self.loader.path / "setup.ini").read_bytes().decode()
        keys = re.findall(r"^(\w+)=(.*?)\r?$", ini, re.M)
        # Empty credentials still make the token of a lone colon, stored protected.
        self.assertEqual(keys[:4], [("address", good), ("port", str(self.server.port)),
                                    ("enabled", "0"), ("server", "")], ini)
        self.assertEqual(keys[4][0], "params", ini)
        self.assertNotIn(keys[4][1], ("", "Og=="), ini)
        self.assertNotIn(FAILED, self.loader.log)

    def test_cancel_leaves_the_settings_alone_and_fails_the_run(self):
        before = (self.loader.path / "setup.ini").read_bytes()
        transcript, unanswered = self.loader.run_with_terminal([
            ("Адрес:", "somewhere.else:1"),
            ("Использовать прокси-сервер", ""),
            ("OK или Отмена?", "отмена"),
            ("(да/нет)", "нет"),
        ])
        self.assertEqual(unanswered, [], transcript)
        self.assertEqual((self.loader.path / "setup.ini").read_bytes(), before)
        self.assertEqual(self.loader.log.split("\r\n")[0], FAILED)
        self.assertIsNone(self.loader.started_with)

    def test_without_a_terminal_the_settings_count_as_cancelled(self):
        before = (self.loader.path / "setup.ini").read_bytes()
        result = self.loader.run()
        self.assertEqual((self.loader.path / "setup.ini").read_bytes(), before)
        self.assertEqual(self.loader.log, FAILED + "\r\n")
        self.assertIn("Не удалось установить клиентскую часть программы.", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
