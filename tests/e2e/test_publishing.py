"""Publishing the client for many users: update-server under a crowd of slow clients, the
static export served by a real nginx, and update-server's certificate renewed while it runs."""
import http.client
import os
import pathlib
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
# tearDownModule is this module's hook: the shared sample client and CA go with its tests.
from harness import (SAMPLE, SERVER, Certificates, ExportBehindNginx, LoaderDir, Published,
                     loopback_certificate, raw_get, stop_process, tearDownModule, wait_until)


def setUpModule():
    harness.setUpModule()
    # A thousand sockets of our own, and nginx's, need more than the usual 1024 descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def thread_count(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Tricklers:
    """`count` connections to a port, each sending one more byte of a request head every
    `every` seconds and never finishing it. A connection the server ends is opened again at
    once, so the crowd stays the same size for as long as it runs."""

    HEAD = b"GET /project~ClientFiles?LicGUID=Vantrel-0&Version=0 HTTP/1.1\r\nHost: x\r\n"

    def __init__(self, port, count, every):
        self.port, self.count, self.every = port, count, every
        self.opened = 0
        self.ended_by_server = 0
        self._stop = threading.Event()
        self._selector = selectors.DefaultSelector()
        self._sent = {}
        for _ in range(count):
            self._open()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", self.port))
        self._selector.register(connection, selectors.EVENT_READ)
        self._sent[connection] = 0
        self.opened += 1

    def _close(self, connection):
        self._selector.unregister(connection)
        del self._sent[connection]
        connection.close()

    def _run(self):
        next_byte = time.monotonic()
        while not self._stop.is_set():
            for key, _ in self._selector.select(timeout=max(0.0, next_byte - time.monotonic())):
                # Whatever the server says (a 408, or its close), it has let go of us.
                self._close(key.fileobj)
                self.ended_by_server += 1
                self._open()
            if time.monotonic() >= next_byte:
                next_byte += self.every
                for connection, sent in list(self._sent.items()):
                    try:
                        connection.send(self.HEAD[sent % len(self.HEAD):][:1])
                        self._sent[connection] = sent + 1
                    except OSError:
                        pass  # not connected yet, or already ended: the read side tells
        for connection in list(self._sent):
            self._close(connection)

    def close(self):
        self._stop.set()
        self._thread.join(30)


class CrowdOfSlowClients(unittest.TestCase):
    """A thousand connections that trickle a byte every two seconds, opened again whenever
    the server drops them, do not keep a loader from being served."""

    LIMIT = 256

    def test_a_loader_run_completes_while_the_crowd_holds_on(self):
        server = Published(SAMPLE, extra_args=["--max-connections", str(self.LIMIT),
                                               "--head-timeout", "3"])
        self.addCleanup(server.close)
        crowd = Tricklers(server.port, 1000, every=2)
        self.addCleanup(crowd.close)
        loader = LoaderDir(address=f"127.0.0.1:{server.port}")
        self.addCleanup(loader.close)

        # The crowd fills every slot (one thread each, beside the main and accepting threads)
        # and the queue behind them before the loader starts.
        def slots_filled():
            threads = thread_count(server.process.pid)
            return threads if threads >= self.LIMIT + 2 else None
        most_threads = wait_until(slots_filled, 30)
        self.assertIsNotNone(most_threads, "the crowd never filled the server's slots")
        started = time.monotonic()
        process = loader.start("-u")
        while process.poll() is None and time.monotonic() - started < 120:
            most_threads = max(most_threads, thread_count(server.process.pid))
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        if process.poll() is None:
            process.kill()
        _, stderr = process.communicate()
        self.assertEqual(process.returncode, 0, stderr.decode())
        print(f"\nloader run with the crowd: {elapsed:.1f} s, server threads at most "
              f"{most_threads}, crowd connections ended by the server {crowd.ended_by_server}")

        for name, data in SAMPLE.items():
            local = loader.path / os.path.basename(name)
            self.assertTrue(local.exists(), name)
            self.assertEqual(local.read_bytes(), data, name)
        self.assertNotIn("Failed to install Updates", loader.log)
        # The served connections stayed at the limit (plus the main and accepting threads),
        # and the deadline, not the crowd, decided when a slot came free.
        self.assertLessEqual(most_threads, self.LIMIT + 2)
        self.assertGreater(crowd.ended_by_server, self.LIMIT)
        # Three rounds of the crowd ahead of each of the two request stages, with room for a
        # busy machine: far below what a server without deadlines would need (forever).
        self.assertLess(elapsed, 90)


# Names that the loader must escape in its request, beside the sample's sub-folder names.
ESCAPED_NAMES = {
    "two words & more+.txt": b"spaces, ampersand and plus\r\n",
    "100%?.txt": b"percent and question mark\r\n",
    "docs/a=b#c;d.txt": b"left as they are: equals, hash, semicolon\r\n",
}


class StaticExport(unittest.TestCase):
    """The loader installs a client from nginx serving the export, as it does from
    update-server, over HTTP and HTTPS, with and without a path in its server address."""

    def setUp(self):
        self.files = dict(SAMPLE, **ESCAPED_NAMES)
        self.published = Published(self.files)
        self.addCleanup(self.published.close)

    def publish(self, tls, folder="export"):
        site = ExportBehindNginx(self.published.root, tls=tls, folder=folder)
        self.addCleanup(site.close)
        return site

    def install_from(self, address):
        """A loader run against `address` that installs every published file as published."""
        loader = LoaderDir(address=address)
        self.addCleanup(loader.close)
        result = loader.run("-u")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertNotIn("Failed to install Updates", loader.log)
        for name, data in self.files.items():
            local = loader.path / os.path.basename(name)
            self.assertTrue(local.exists(), name)
            self.assertEqual(local.read_bytes(), data, name)
        return loader

    def test_exported_replies_are_the_servers_bodies(self):
        site = self.publish(tls=False)
        targets = ["/project~ClientFiles?LicGUID=Vantrel-0&Version=0"]
        escaped = {name: name.replace("%", "%25").replace(" ", "%20").replace("&", "%26")
                   .replace("+", "%2b").replace("/", "%2f").replace("?", "%3f")
                   for name in self.files}
        targets += [f"/project~downloadFile?LicGUID=Vantrel-0&FileName={e}" for e in escaped.values()]
        for target in targets:
            with self.subTest(target=target):
                from_server = raw_get(self.published.port, target)
                from_nginx = raw_get(site.port, target)
                self.assertEqual(from_server[0], 200)
                self.assertEqual(from_nginx, from_server)
        self.assertEqual(sorted(os.listdir(site.out / "files")), sorted(escaped.values()))

    def test_loader_installs_from_it_and_a_second_run_fetches_nothing(self):
        for tls, path in ((False, ""), (True, "/tarvik")):
            with self.subTest(tls=tls, path=path):
                site = self.publish(tls)
                scheme = "https://" if tls else ""
                loader = self.install_from(f"{scheme}127.0.0.1:{site.port}{path}")
                self.assertEqual(len(site.requested_files()), len(self.files))

                (loader.path / "setup.log").unlink()
                result = loader.run("-u")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIsNone(loader.log, "the second run downloaded something")
                self.assertEqual(len(site.requested_files()), len(self.files))

    def test_relative_tls_paths_are_written_as_the_files_they_name(self):
        site = ExportBehindNginx(self.published.root, tls=True, relative_tls=True)
        self.addCleanup(site.close)
        self.install_from(f"https://127.0.0.1:{site.port}")

    def test_folders_whose_names_nginx_reads_differently_serve_the_same_replies(self):
        # Quotes, braces and semicolons end nothing inside nginx's quotes; a backslash left
        # bare would turn "\t" and "\n" into a tab and a line feed there.
        folder = 'rel"ease {1}; it\'s a\\tb\\n \\'
        site = self.publish(tls=True, folder=folder)
        for target in ("/project~ClientFiles?LicGUID=Vantrel-0&Version=0",
                       "/project~downloadFile?LicGUID=Vantrel-0&FileName=tarvik.exe"):
            with self.subTest(target=target):
                from_server = raw_get(self.published.port, target)
                self.assertEqual(from_server[0], 200)
                self.assertEqual(raw_get(site.port, target, tls=True), from_server)

    def test_refused_without_writing_anything(self):
        """What the export must not write: over another release, or a path nginx would read
        as something else ("$http_x_r" would let a request's header choose the root)."""
        directory = pathlib.Path(tempfile.mkdtemp(prefix="e2e-export-"))
        self.addCleanup(shutil.rmtree, directory, True)
        certificate, key = loopback_certificate(directory / "tls")
        planted = directory / "tls$http_x_r"
        shutil.copytree(certificate.parent, planted)
        used = directory / "used"
        used.mkdir()
        (used / "ClientFiles").write_bytes(b"the release before")
        cases = [
            ("folder not empty", used, (), "must be new or empty"),
            ("variable in the folder", directory / "x$http_x_r" / "out", (), '"$"'),
            ("control character in the folder", directory / "line\nfeed", (),
             "control character"),
            ("delete in the folder", directory / "del\x7f", (), "control character"),
            ("variable in the certificate's path", directory / "out-certificate",
             ("--tls-cert", planted / certificate.name, "--tls-key", key), '"$"'),
            ("variable in the key's path", directory / "out-key",
             ("--tls-cert", certificate, "--tls-key", planted / key.name), '"$"'),
            # Relative paths cannot be made absolute once the working folder is gone.
            ("relative TLS paths in a removed working folder", directory / "out-gone",
             ("--tls-cert", certificate.name, "--tls-key", key.name), "cannot tell where"),
        ]
        gone = pathlib.Path(tempfile.mkdtemp(prefix="e2e-export-cwd-"))
        self.addCleanup(shutil.rmtree, gone, True)

        def leave_working_folder():
            os.chdir(gone)
            os.rmdir(gone)

        for label, out, tls, reason in cases:
            with self.subTest(label):
                before = sorted(str(p) for p in directory.rglob("*"))
                result = subprocess.run(
                    [str(SERVER), "export", "--root", str(self.published.root), "--out",
                     str(out), *map(str, tls)], capture_output=True,
                    preexec_fn=leave_working_folder if "removed" in label else None)
                self.assertEqual(result.returncode, 1, result.stderr.decode(errors="replace"))
                self.assertIn(reason, result.stderr.decode(errors="replace"))
                self.assertEqual(sorted(str(p) for p in directory.rglob("*")), before)
        self.assertEqual((used / "ClientFiles").read_bytes(), b"the release before")
        # A --listen value nginx would refuse to start with, or read as another one.
        for listen in ("127.0.0.1:18765\\", "127.0.0.1:18765#", "18765;", "0", "127.1:80"):
            with self.subTest(listen=listen):
                out = directory / "out-listen"
                result = subprocess.run(
                    [str(SERVER), "export", "--root", str(self.published.root), "--out",
                     str(out), "--listen", listen], capture_output=True)
                self.assertEqual(result.returncode, 2, result.stderr.decode(errors="replace"))
                self.assertIn("--listen wants PORT, IPV4:PORT or [IPV6]:PORT",
                              result.stderr.decode(errors="replace"))
                self.assertFalse(out.exists())

    def test_loader_installs_over_ipv6_from_either_listen_form(self):
        # [::1] alone, and [::] for both families, which must not bind IPv4 twice.
        for listen, reached in (("[::1]:{port}", ("[::1]",)),
                                ("[::]:{port}", ("[::1]", "127.0.0.1"))):
            site = ExportBehindNginx(self.published.root, listen=listen, probe="::1")
            self.addCleanup(site.close)
            for host in reached:
                with self.subTest(listen=listen, host=host):
                    self.install_from(f"{host}:{site.port}")

    def test_names_the_export_did_not_write_get_no_file(self):
        site = self.publish(tls=True)
        no_such_file = (site.out / "no-such-file").read_bytes()
        names = ["nothere.txt", "tarvik.exe.bak", "TARVIK.EXE", "..", ".", "", "../nginx.conf",
                 "..%2fnginx.conf", "%2e%2e%2fnginx.conf", "files", "bin/setup.dll",
                 "%2fetc%2fpasswd", "bin%2f..%2f..%2fClientFiles"]
        for name in names:
            with self.subTest(name=name):
                status, _, body = raw_get(
                    site.port, f"/project~downloadFile?LicGUID=Vantrel-0&FileName={name}", True)
                self.assertIn((status, body == no_such_file) if status == 200 else status,
                              [(200, True), 404])
        # Without the name at all, and outside the loader's two requests.
        for target in ("/project~downloadFile?LicGUID=Vantrel-0", "/ClientFiles",
                       "/files/tarvik.exe", "/nginx.conf", "/no-such-file"):
            with self.subTest(target=target):
                self.assertEqual(raw_get(site.port, target, True)[0], 404)

        # A listed file whose reply is missing fails in the loader with the server's message.
        (site.out / "files" / "readme.txt").unlink()
        loader = LoaderDir(address=f"https://127.0.0.1:{site.port}")
        self.addCleanup(loader.close)
        loader.run("-u")
        self.assertFalse((loader.path / "readme.txt").exists())
        self.assertTrue((loader.path / "tarvik.exe").exists())
        self.assertIn("Error getting file readme.txt: No such file on the update server",
                      loader.log)


class CertificateReload(unittest.TestCase):
    """SIGHUP loads the certificate and key files again: a connection made before keeps the
    old pair to its end, one made after gets the new pair, and files that do not make a pair
    leave the pair in use."""

    def setUp(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="e2e-reload-"))
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.pairs = {name: loopback_certificate(self.directory, name)
                      for name in ("first", "renewed", "other")}
        self.certificate = self.directory / "in-use.pem"
        self.key = self.directory / "in-use.key"
        self.install("first")
        self.log = self.directory / "server.log"
        self.root = self.directory / "root"
        self.root.mkdir()
        (self.root / "a.txt").write_bytes(b"a file\r\n")
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [str(SERVER), "--root", str(self.root), "--listen", "127.0.0.1:0",
                 "--tls-cert", str(self.certificate), "--tls-key", str(self.key)],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        line = harness._read_line(self.process.stdout, 10) or b""
        self.port = int(line.rsplit(b":", 1)[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()

    def install(self, name, key_of=None):
        shutil.copy(self.pairs[name][0], self.certificate)
        shutil.copy(self.pairs[key_of or name][1], self.key)

    def connect(self):
        """A TLS connection to the server, handshake done; it and its peer's common name."""
        context = ssl.create_default_context(cafile=str(Certificates.directory() / "ca.pem"))
        connection = context.wrap_socket(socket.create_connection(("127.0.0.1", self.port), 10),
                                         server_hostname="127.0.0.1")
        subject = dict(item[0] for item in connection.getpeercert()["subject"])
        return connection, subject["commonName"]

    def reload(self, expect):
        before = self.log.read_text() if self.log.exists() else ""
        self.process.send_signal(signal.SIGHUP)
        line = wait_until(lambda: next((l for l in self.log.read_text()[len(before):].splitlines()
                                        if "SIGHUP" in l), None), 10)
        self.assertIsNotNone(line, "no word on SIGHUP")
        self.assertIn(expect, line)
        return line

    def test_new_connections_get_the_new_pair_and_open_ones_finish_with_theirs(self):
        early, name = self.connect()
        self.addCleanup(early.close)
        self.assertEqual(name, "first")

        self.install("renewed")
        self.reload("reloaded")
        late, name = self.connect()
        self.addCleanup(late.close)
        self.assertEqual(name, "renewed")

        # The connection from before the reload is served to its end.
        early.sendall(b"GET /project~downloadFile?LicGUID=Vantrel-0&FileName=a.txt HTTP/1.1\r\n"
                      b"Host: 127.0.0.1\r\n\r\n")
        reply = b""
        while chunk := early.recv(65536):
            reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:100])
        self.assertIn(b"a file\r\n", reply)

    def test_a_key_that_does_not_fit_keeps_the_pair_in_use(self):
        self.install("renewed")
        self.reload("reloaded")
        for broken, why in ((("other", "renewed"), "key values mismatch"),
                            (None, "")):
            with self.subTest(broken=broken):
                if broken:
                    self.install(*broken)
                else:
                    self.key.write_text("not a key\n")
                line = self.reload("keeping the certificate and key in use")
                self.assertIn(why, line)
                connection, name = self.connect()
                connection.close()
                self.assertEqual(name, "renewed")


if __name__ == "__main__":
    unittest.main()
