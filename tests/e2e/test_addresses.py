"""The loader reaches servers as a browser does: IPv6 literals in brackets, names of IPv6
addresses only, and names whose first address refuses or never answers. Runs in a private
mount and network namespace (CMake starts it under `unshare --mount --net`): the names come
from an /etc/hosts of the test's own, bound over the machine's in that namespace only, and
the network is a loopback of the test's own."""
import os
import pathlib
import socket
import subprocess
import tempfile
import time
import unittest

import harness
# tearDownModule is this module's hook: the shared sample client and CA go with its tests.
from harness import SAMPLE, Certificates, LoaderDir, Published, tearDownModule  # noqa: F401
from private_network import bind_hosts

HOSTS = None


def setUpModule():
    global HOSTS
    HOSTS = bind_hosts(tempfile.mkdtemp(prefix="e2e-hosts-"), "")
    harness.setUpModule()


def use_hosts(text):
    """The namespace's /etc/hosts (bound to HOSTS) now reads `text`."""
    HOSTS.write_text("127.0.0.1 localhost\n" + text)


def ipv6_server_certificate(directory):
    """A TLS server certificate of the test CA for ::1 only."""
    ca = Certificates.directory()
    key, request, certificate = (directory / n for n in ("v6.key", "v6.csr", "v6.pem"))
    extensions = directory / "v6.ext"
    extensions.write_text("subjectAltName=IP:::1\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    request, "-subj", "/CN=ipv6 loopback"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca / "ca.pem", "-CAkey",
                    ca / "ca.key", "-CAcreateserial", "-out", certificate, "-days", "2",
                    "-extfile", extensions], check=True, capture_output=True)
    return certificate, key


class SilentAddress:
    """A listener on `host`:`port` whose queue is full, so the system drops every further
    SYN: to a client the address never answers."""

    def __init__(self, family, host, port, probe=True):
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((host, port))
        self.listener.listen(0)
        # With a backlog of 0 one connection fills the queue; it is never accepted.
        self.filler = socket.create_connection((host, port), timeout=2)
        if probe:
            self.check_silent(family, host, port)

    @staticmethod
    def check_silent(family, host, port):
        probe = socket.socket(family, socket.SOCK_STREAM)
        probe.settimeout(0.5)
        try:
            probe.connect((host, port))
            raise RuntimeError("the full listener still took a connection")
        except socket.timeout:
            pass
        finally:
            probe.close()

    def close(self):
        self.filler.close()
        self.listener.close()


class LoaderTest(unittest.TestCase):
    def install(self, address, published):
        """Runs the loader against `address` and checks it installed the sample from
        `published`; the run's duration in seconds."""
        loader = LoaderDir(address=address)
        self.addCleanup(loader.close)
        downloads = lambda: len([l for l in published.recorded_request_lines() if "downloadFile" in l])  # noqa: E731
        before = downloads()
        began = time.monotonic()
        result = loader.run("-u")
        took = time.monotonic() - began
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertNotIn(harness.FAILED, loader.log or "", loader.log)
        for name, data in SAMPLE.items():
            local = loader.path / os.path.basename(name)
            self.assertTrue(local.exists(), f"{name} not installed: {loader.log}")
            self.assertEqual(local.read_bytes(), data, name)
        self.assertEqual(downloads() - before, len(SAMPLE))
        return took, loader


class Ipv6Server(LoaderTest):
    """A server listening on ::1 alone."""

    def setUp(self):
        self.published = Published(SAMPLE, listen="[::1]:0")
        self.addCleanup(self.published.close)

    def test_bracketed_literal_reaches_it_with_brackets_in_host(self):
        port = self.published.port
        for address in (f"[::1]:{port}", f"http://[::1]:{port}"):
            with self.subTest(address=address):
                _, loader = self.install(address, self.published)
                self.assertIn(f"Server: [::1]:{port}]", loader.log.splitlines()[0])
        heads = self.published.recorded_heads_text()
        self.assertIn(f"\r\nHost: [::1]:{port}\r\n", heads)
        self.assertNotIn("Host: ::1", heads)

    def test_name_with_only_an_ipv6_address_reaches_it(self):
        use_hosts("::1 only-six.test\n")
        self.install(f"only-six.test:{self.published.port}", self.published)


class SecondAddress(LoaderTest):
    """A name with two addresses whose first (::1, first by the system's ordering rules)
    refuses or never answers, and whose second (127.0.0.1) serves."""

    def setUp(self):
        self.published = Published(SAMPLE)
        self.addCleanup(self.published.close)
        use_hosts("127.0.0.1 two.test\n::1 two.test\n")
        order = [a[4][0] for a in socket.getaddrinfo("two.test", self.published.port,
                                                     type=socket.SOCK_STREAM)]
        self.assertEqual(order, ["::1", "127.0.0.1"], "the test needs ::1 tried first")

    def test_refusing_first_address_costs_nothing_noticeable(self):
        took, _ = self.install(f"two.test:{self.published.port}", self.published)
        # Far below a single connect time limit (30 s) that a loader trying only the first
        # address would wait out, and it would then fail.
        self.assertLess(took, 10)

    def test_silent_first_address_costs_a_step_per_connection(self):
        silent = SilentAddress(socket.AF_INET6, "::1", self.published.port)
        self.addCleanup(silent.close)
        took, loader = self.install(f"two.test:{self.published.port}", self.published)
        # A loader waiting out the connect limit of 30 s on each request would take minutes;
        # each request here waits about 250 ms before the second address is tried.
        self.assertLess(took, 10)
        self.assertIn("Server: two.test:", loader.log.splitlines()[0])


def listen_drops():
    """SYNs this namespace's listeners dropped so far because their queue was full."""
    lines = pathlib.Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        counters = dict(zip(names.split()[1:], values.split()[1:]))
        if "ListenDrops" in counters:
            return int(counters["ListenDrops"])
    raise RuntimeError("no ListenDrops counter")


class ManyDeadAddresses(unittest.TestCase):
    """A name of fifty addresses that never answer, and the serving one last, for forty
    files: the loader keeps a handful of sockets open whatever the name lists, and its
    downloads knock first where the file list was answered."""
    dead = [f"127.0.1.{n}" for n in range(1, 51)]
    live = "127.0.0.2"

    def setUp(self):
        self.files = {f"f{n:02}.dat": bytes([n]) * (700 + 13 * n) for n in range(40)}
        self.published = Published(self.files, listen=f"{self.live}:0")
        self.addCleanup(self.published.close)
        port = self.published.port
        for number, address in enumerate(self.dead):
            # Every queue fills the same way; one probe shows they drop what comes next.
            silent = SilentAddress(socket.AF_INET, address, port, probe=number == 0)
            self.addCleanup(silent.close)
        use_hosts("".join(f"{a} many.test\n" for a in self.dead) + f"{self.live} many.test\n")
        order = [a[4][0] for a in socket.getaddrinfo("many.test", port, type=socket.SOCK_STREAM)]
        self.assertEqual(order, self.dead + [self.live], "the test needs the serving address last")

    def test_descriptors_stay_few_and_downloads_go_where_the_list_came_from(self):
        loader = LoaderDir(address=f"many.test:{self.published.port}")
        self.addCleanup(loader.close)
        drops_before = listen_drops()
        process = loader.start("-u")
        # The log is begun once the file list has arrived, before the first download starts.
        log = loader.path / "setup.log"
        peak = list_peak = 0
        while process.poll() is None:
            try:
                count = len(os.listdir(f"/proc/{process.pid}/fd"))
            except FileNotFoundError:
                break
            peak = max(peak, count)
            if not log.exists():
                list_peak = max(list_peak, count)
            time.sleep(0.005)
        _, stderr = process.communicate(timeout=60)
        drops = listen_drops() - drops_before
        print(f"\npeak open descriptors: {list_peak} while the file list was asked for, {peak} "
              f"in all; SYNs dropped by the silent addresses: {drops}", flush=True)
        self.assertEqual(process.returncode, 0, stderr.decode())
        self.assertNotIn(harness.FAILED, loader.log or "", loader.log)
        for name, data in self.files.items():
            self.assertEqual((loader.path / name).read_bytes(), data, name)
        # The few the process always holds (standard streams and the like) and at most four
        # attempts of the race, whatever the name lists.
        self.assertLessEqual(list_peak, 16)
        # Per download a socket, its file and for a moment the folder, and the few the process
        # always holds: racing every address per download took over two thousand.
        self.assertLessEqual(peak, 3 * len(self.files) + 16)
        # The file list's race knocks at each silent address once (and again when its first
        # SYN is retried before the attempt is given up); a download that raced again would
        # add fifty more.
        self.assertLessEqual(drops, 2 * len(self.dead))


class Ipv6Tls(LoaderTest):
    """https to an IPv6 literal: the certificate must name that address."""

    def test_certificate_for_the_address_is_taken_and_one_for_others_refused(self):
        directory = pathlib.Path(tempfile.mkdtemp(prefix="e2e-v6tls-", dir=Certificates.directory()))
        published = Published(SAMPLE, listen="[::1]:0", tls=ipv6_server_certificate(directory))
        self.addCleanup(published.close)
        self.install(f"https://[::1]:{published.port}", published)

        # The CA's usual server certificate names localhost and 127.0.0.1, not ::1.
        elsewhere = Published(SAMPLE, listen="[::1]:0", tls="server")
        self.addCleanup(elsewhere.close)
        loader = LoaderDir(address=f"https://[::1]:{elsewhere.port}")
        self.addCleanup(loader.close)
        result = loader.run("-u")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertFalse((loader.path / "tarvik.exe").exists())
        # Refused in the handshake: not a single request reached the server.
        self.assertEqual(elsewhere.recorded_request_lines(), [])


if __name__ == "__main__":
    unittest.main()
