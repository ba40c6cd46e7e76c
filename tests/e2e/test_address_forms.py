"""The real `setup` binary reads a server address or proxy setting one way only: an IPv4 host
in a legacy form (octal, short) is connected to and checked against the certificate as the
same address, and an address it cannot read (a port out of range or followed by other
characters) is refused with a message the user can correct, never connected to in some other
reading. Runs in a private mount and network namespace (CMake starts it under `unshare
--mount --net`): its own loopback, where the ports an old misreading would reach (8080, the
wrapped port) are free for the test's own listeners, and its own /etc/hosts naming a host
"https" and the absolute name "localhost." (as a DNS server or systemd-resolved answers it)."""
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness
# tearDownModule is this module's hook: the shared sample client and CA go with its tests.
from harness import SAMPLE, LoaderDir, Published, server_certificate, tearDownModule  # noqa: F401
from private_network import bind_hosts

# The message of a refused port, in every refusal of one.
PORT_REASON = "порт должен быть числом от 1 до 65535."


def setUpModule():
    # A loader that read "https:..." as a host name would find this one.
    bind_hosts(tempfile.mkdtemp(prefix="e2e-hosts-"), "127.0.0.1 https http localhost.\n")
    harness.setUpModule()


class Watch:
    """A listener on 127.0.0.1:`port` that accepts nothing: afterwards it tells whether any
    client connected to it (the connection waits in its queue)."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.listener.setblocking(False)

    def was_reached(self):
        try:
            client, _ = self.listener.accept()
        except BlockingIOError:
            return False
        client.close()
        return True

    def close(self):
        self.listener.close()


class LoaderTest(unittest.TestCase):
    def loader(self, **ini):
        loader = LoaderDir(**ini)
        self.addCleanup(loader.close)
        return loader

    def assert_installed(self, loader, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertNotIn(harness.FAILED, loader.log or "", loader.log)
        for name, data in SAMPLE.items():
            local = loader.path / os.path.basename(name)
            self.assertTrue(local.exists(), f"{name} not installed: {loader.log}")
            self.assertEqual(local.read_bytes(), data, name)


class LegacyIpv4OverTls(LoaderTest):
    """A server on 127.0.0.8 reached as https://127.0.0.010 (octal) and https://127.8 (short):
    both mean 127.0.0.8 to the resolver, and the certificate must name that address, not
    127.0.0.10 nor the text "127.8"."""

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-legacy-v4-"))
        cls.right = server_certificate(cls.work, "IP:127.0.0.8", "right")
        # What the certificate check would have wanted for the octal text read as decimal.
        cls.decimal_misreading = server_certificate(cls.work, "IP:127.0.0.10", "decimal")
        # What it would have wanted for the short text taken as a name.
        cls.name_misreading = server_certificate(cls.work, "DNS:127.8", "name")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def publish(self, certificate):
        published = Published(SAMPLE, listen="127.0.0.8:0", tls=certificate)
        self.addCleanup(published.close)
        return published

    def test_connects_to_and_checks_the_same_address(self):
        published = self.publish(self.right)
        for host in ("127.0.0.010", "127.8", "0x7f.0.0.8"):
            with self.subTest(host=host):
                loader = self.loader(address=f"https://{host}:{published.port}")
                self.assert_installed(loader, loader.run("-u"))
                self.assertIn(f"Server: 127.0.0.8:{published.port}]", loader.log.splitlines()[0])
        heads = published.recorded_heads_text()
        self.assertIn(f"\r\nHost: 127.0.0.8:{published.port}\r\n", heads)
        self.assertNotIn("Host: 127.0.0.010", heads)
        self.assertNotIn("Host: 127.8", heads)

    def test_certificate_for_another_reading_is_refused(self):
        for certificate, host in ((self.decimal_misreading, "127.0.0.010"),
                                  (self.name_misreading, "127.8")):
            with self.subTest(host=host):
                published = self.publish(certificate)
                loader = self.loader(address=f"https://{host}:{published.port}")
                result = loader.run("-u")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertFalse((loader.path / "tarvik.exe").exists())
                # Refused in the handshake: not a single request reached the server.
                self.assertEqual(published.recorded_request_lines(), [])


class AbsoluteName(LoaderTest):
    """https://localhost.:PORT, the absolute form of a name: resolved as written, and checked
    as "localhost" (the name in the certificate and in the server name indication), as
    browsers check it; a certificate for another name is still refused."""

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-absolute-"))
        cls.right = server_certificate(cls.work, "DNS:localhost", "localhost")
        cls.other = server_certificate(cls.work, "DNS:elsewhere.test", "elsewhere")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def publish(self, certificate):
        published = Published(SAMPLE, tls=certificate)
        self.addCleanup(published.close)
        return published

    def test_installs_from_a_server_certified_for_the_name(self):
        published = self.publish(self.right)
        loader = self.loader(address=f"https://localhost.:{published.port}")
        self.assert_installed(loader, loader.run("-u"))
        # The Host header keeps the name as the user wrote it, as browsers send it.
        self.assertIn(f"\r\nHost: localhost.:{published.port}\r\n",
                      published.recorded_heads_text())

    def test_a_certificate_for_another_name_is_refused(self):
        published = self.publish(self.other)
        loader = self.loader(address=f"https://localhost.:{published.port}")
        # The settings prompt says why; Ctrl+C leaves it.
        transcript, unanswered = loader.run_with_terminal([("Адрес:", None)])
        self.assertEqual(unanswered, [], transcript)
        self.assertIn("certificate verify failed", transcript)
        self.assertFalse((loader.path / "tarvik.exe").exists())
        self.assertEqual(published.recorded_request_lines(), [])


class RefusedAddresses(LoaderTest):
    """Addresses an earlier loader misread: "https://127.0.0.1:99999/x" and ":443x" as plain
    HTTP to a host named "https" on 8080, "https:127.0.0.1:443/x" as that host on port 127,
    "127.0.0.1:110105" as port 44569 (110105 mod 65536). Each is refused: the settings prompt shows why and offers the text to correct,
    and nothing is connected to."""

    def setUp(self):
        self.watches = [Watch(port) for port in (8080, 443, 127, 44569)]
        for watch in self.watches:
            self.addCleanup(watch.close)

    def assert_nothing_reached(self):
        self.assertEqual([w.listener.getsockname()[1] for w in self.watches if w.was_reached()],
                         [])

    def prompt_after_refusal(self, loader, shown, says):
        """Runs `loader` on a terminal, leaves its settings prompt with Ctrl+C and checks the
        prompt said `says` and offered `shown` as the address."""
        transcript, unanswered = loader.run_with_terminal([("Адрес:", None)])
        self.assertEqual(unanswered, [], transcript)
        flat = " ".join(transcript.split())
        self.assertIn(" ".join(says.split()), flat)
        self.assertIn(f"Адрес:> [{shown}]", transcript)
        self.assertIn(harness.FAILED, loader.log or "")

    def test_server_address(self):
        cases = {
            "https://127.0.0.1:99999/x":
                f"Неверный адрес сервера обновлений «https://127.0.0.1:99999/x»: {PORT_REASON}",
            "https://127.0.0.1:443x/x":
                f"Неверный адрес сервера обновлений «https://127.0.0.1:443x/x»: {PORT_REASON}",
            "https:127.0.0.1:443/x": "после «https:» должно следовать «//».",
            "127.0.0.1:110105":
                f"Неверный адрес сервера обновлений «127.0.0.1:110105»: {PORT_REASON}",
        }
        for address, says in cases.items():
            with self.subTest(address=address):
                self.prompt_after_refusal(self.loader(address=address), address, says)
                self.assert_nothing_reached()

    def test_proxy_setting(self):
        loader = self.loader(ini_text="[server]\r\naddress=127.0.0.1:8081\r\n"
                                      "[proxy]\r\nenabled=1\r\nserver=127.0.0.1:110105\r\n")
        self.prompt_after_refusal(
            loader, "127.0.0.1:8081",
            f"Неверный адрес прокси-сервера «127.0.0.1:110105»: {PORT_REASON}")
        self.assert_nothing_reached()

    def test_corrected_in_the_prompt_installs(self):
        published = Published(SAMPLE)
        self.addCleanup(published.close)
        loader = self.loader(address="127.0.0.1:110105")
        transcript, unanswered = loader.run_with_terminal([
            ("Адрес:", f"127.0.0.1:{published.port}"),
            ("Использовать прокси-сервер", ""),
            ("OK или Отмена?", ""),
        ])
        self.assertEqual(unanswered, [], transcript)
        self.assertIn(PORT_REASON, " ".join(transcript.split()))
        self.assertNotIn(harness.FAILED, loader.log or "", transcript)
        self.assertEqual((loader.path / "readme.txt").read_bytes(), SAMPLE["readme.txt"])
        self.assert_nothing_reached()

    def test_host_confirmed_without_a_port_keeps_the_port_in_force(self):
        published = Published(SAMPLE)
        self.addCleanup(published.close)
        # The server's port comes from "port"; the refused proxy setting fails the first
        # request, and the user turns the proxy off and types the host alone.
        loader = self.loader(ini_text=f"[server]\r\naddress=127.0.0.1\r\nport={published.port}\r\n"
                                      "[proxy]\r\nenabled=1\r\nserver=127.0.0.1:110105\r\n")
        transcript, unanswered = loader.run_with_terminal([
            (f"Адрес: [127.0.0.1:{published.port}]", "127.0.0.1"),
            ("Использовать прокси-сервер", "нет"),
            ("OK или Отмена?", ""),
        ])
        self.assertEqual(unanswered, [], transcript)
        self.assertNotIn(harness.FAILED, loader.log or "", transcript)
        self.assertEqual((loader.path / "readme.txt").read_bytes(), SAMPLE["readme.txt"])
        ini = (loader.path / "setup.ini").read_bytes().decode()
        self.assertRegex(ini, rf"(?m)^port={published.port}\r$")
        self.assert_nothing_reached()


if __name__ == "__main__":
    unittest.main()
