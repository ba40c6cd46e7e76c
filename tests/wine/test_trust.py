"""What setup.exe trusts under Wine: TLS servers as Windows judges them (the test authority
added to the prefix's machine "ROOT" store), executable images as WinVerifyTrust judges them,
and nothing that files or variables outside the program say to its TLS library."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import (FAILED, UPDATE_FAILED, Certificates, Published, server_certificate,
                     signed_image, tiny_pe)
from wine_harness import (DRIVER, FAKE_CLIENT, IDCANCEL, IDOK, MESSAGE_CAPTION, SETTINGS_CAPTION,
                          WIN_BUILD, driver, run_wine_program, start_wine_program)

PLANTED_MODULE = WIN_BUILD / "tests" / "planted_module.dll"
INFO_TEXT = 1002
# Text that starts with "M" but is no executable image: installed without a signature check.
MANIFEST = b"MANIFEST-Version: 1.0\r\nCreated-By: Tarvik\r\n"


def der_of(pem):
    return subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"],
                          check=True, capture_output=True).stdout


def trust(root):
    """Adds `root` to the prefix's machine ROOT store."""
    code, _ = run_wine_program([str(DRIVER), "trust", der_of(root).hex()], 120)
    if code != 0:
        raise RuntimeError(f"{root.name} could not be added to the ROOT store")


def setUpModule():
    # As an administrator would install the company's root; the rogue root is never added.
    trust(Certificates.directory() / "ca.pem")


def tearDownModule():
    Certificates.cleanup()


def wine_drive_c():
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    return pathlib.Path(prefix) / "drive_c"


class TrustTest(unittest.TestCase):
    tls = "server"
    files = {}
    listen = "127.0.0.1:0"

    def setUp(self):
        self.server = Published(self.files, tls=self.tls, listen=self.listen)
        self.addCleanup(self.server.close)
        # On drive C, so that the drive-relative paths a library might look at lie inside the
        # test's Wine prefix and not on the machine's own file system.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="trust-loader-", dir=wine_drive_c()))
        self.addCleanup(shutil.rmtree, self.dir, True)
        shutil.copy(WIN_BUILD / "setup.exe", self.dir / "setup.exe")
        shutil.copy(FAKE_CLIENT, self.dir / "tarvik.exe")
        # The client is installed: a failed run ends on the update-only warning, not on the
        # error that the client could not be installed.
        for package in ("basewin.pkg", "tarwin.pkg"):
            (self.dir / package).write_bytes(b"installed package\r\n")
        self.write_address(f"https://localhost:{self.server.port}")

    def write_address(self, address):
        (self.dir / "setup.ini").write_bytes(f"[server]\r\naddress={address}\r\n".encode())

    def start(self, env=None):
        return start_wine_program(self, self.dir / "setup.exe", "-u",
                                  env=dict(os.environ, **(env or {})))

    def log_lines(self):
        path = self.dir / "setup.log"
        self.assertTrue(path.exists(), "no log file")
        return path.read_bytes().decode("cp1251").rstrip("\r\n").split("\r\n")

    def end_failed_run(self, process):
        """A failed update-only run warns before it ends; the warning is confirmed. The bound
        is wide: under qemu on a busy machine, checking five signatures has taken 100 s."""
        code, texts = driver("wait", MESSAGE_CAPTION, "240000", timeout=300)
        self.assertEqual(code, 0, texts)
        self.assertIn(UPDATE_FAILED, texts)
        driver("click", MESSAGE_CAPTION, str(IDOK))
        self.assertEqual(process.wait(60), 0)

    def refused_reason(self, process):
        """The reason the settings dialog shows for a failed list request; cancels it."""
        code, texts = driver("wait", SETTINGS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        driver("click", SETTINGS_CAPTION, str(IDCANCEL))
        self.end_failed_run(process)
        match = re.search(rf"^{INFO_TEXT}: (.*?)(?=^\d+: |\Z)", texts, re.S | re.M)
        self.assertTrue(match, texts)
        return match.group(1)


class TlsServers(TrustTest):
    files = {"readme.txt": b"Tarvik client\r\n", "MANIFEST.txt": MANIFEST}

    def test_a_server_certified_by_a_trusted_root_is_used(self):
        self.assertEqual(self.start().wait(120), 0)
        for name, data in self.files.items():
            self.assertEqual((self.dir / name).read_bytes(), data, name)
        self.assertNotIn(FAILED, self.log_lines())

    def test_wrong_host_and_unknown_authority_are_refused_by_windows(self):
        for certificate in ("elsewhere", "rogue-server"):
            with self.subTest(certificate):
                server = Published(self.files, tls=certificate)
                self.addCleanup(server.close)
                (self.dir / "setup.ini").write_bytes(
                    f"[server]\r\naddress=https://localhost:{server.port}\r\n".encode())
                reason = self.refused_reason(self.start())
                # Windows' verdict comes first, the TLS library's line after it.
                self.assertTrue(reason.startswith("HTTP Result (0) "), reason)
                first = reason[len("HTTP Result (0) "):].split("\n")[0]
                self.assertFalse(first.startswith("error:"), reason)
                self.assertIn("certificate verify failed", reason)
                self.assertEqual(self.log_lines()[-1], FAILED)
                self.assertFalse((self.dir / "readme.txt").exists())
                print(f"{certificate}: {first}", file=sys.stderr)


class LegacyIpv4Server(TrustTest):
    """A server on 127.0.0.8 reached as https://127.0.0.010 (octal) and https://127.8 (short):
    both mean 127.0.0.8 to the resolver, and setup.exe connects there, sends that address in
    the Host header and has Windows check the certificate for it, not for 127.0.0.10 (the octal
    part read as decimal, as the TLS library reads the text) nor for the name "127.8"."""
    files = {"readme.txt": b"Tarvik client\r\n"}
    listen = "127.0.0.8:0"

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="wine-legacy-v4-"))
        cls.right = server_certificate(cls.work, "IP:127.0.0.8", "right")
        cls.misreadings = {"127.0.0.010": server_certificate(cls.work, "IP:127.0.0.10", "decimal"),
                           "127.8": server_certificate(cls.work, "DNS:127.8", "name")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.tls = self.right
        super().setUp()

    def test_connects_to_and_is_checked_as_the_address(self):
        port = self.server.port
        for host in ("127.0.0.010", "127.8"):
            with self.subTest(host=host):
                (self.dir / "readme.txt").unlink(missing_ok=True)
                (self.dir / "setup.log").unlink(missing_ok=True)
                self.write_address(f"https://{host}:{port}")
                self.assertEqual(self.start().wait(120), 0)
                self.assertEqual((self.dir / "readme.txt").read_bytes(), self.files["readme.txt"])
                lines = self.log_lines()
                self.assertNotIn(FAILED, lines)
                self.assertIn(f"Server: 127.0.0.8:{port}]", lines[0])
        heads = self.server.recorded_heads_text()
        self.assertIn(f"\r\nHost: 127.0.0.8:{port}\r\n", heads)
        self.assertNotIn("Host: 127.0.0.010", heads)
        self.assertNotIn("Host: 127.8", heads)

    def test_a_certificate_for_another_reading_is_refused_by_windows(self):
        for host, certificate in self.misreadings.items():
            with self.subTest(host=host):
                server = Published(self.files, tls=certificate, listen=self.listen)
                self.addCleanup(server.close)
                self.write_address(f"https://{host}:{server.port}")
                reason = self.refused_reason(self.start())
                self.assertTrue(reason.startswith("HTTP Result (0) "), reason)
                self.assertIn("certificate verify failed", reason)
                self.assertFalse((self.dir / "readme.txt").exists())
                # Refused in the handshake: not a single request reached the server.
                self.assertEqual(server.recorded_request_lines(), [])
                print(f"{host}: {reason.splitlines()[0]}", file=sys.stderr)


def tampered(image, offset):
    changed = bytearray(image)
    changed[offset] ^= 1
    return bytes(changed)


class SignedImages(TrustTest):
    """Wine's WinVerifyTrust requires the certificate table at the very end of the file and
    hashes the image up to it, so it refuses bytes appended after the table. It does not look
    inside the table: padding of 8 bytes or more, or a second entry after the signature, pass
    there (Windows refuses them; the Linux check does too and is tested for it)."""

    def setUp(self):
        self.images = {
            "good.dll": signed_image(b"good library"),
            "unsigned.dll": tiny_pe(b"never signed"),
            "changed.dll": tampered(signed_image(b"changed library"), 0x212),
            "rogue.dll": signed_image(b"rogue library", who="rogue"),
            "appended.dll": signed_image(b"appended library") + b"carried along",
        }
        type(self).files = dict(self.images, **{"MANIFEST.txt": MANIFEST})
        super().setUp()
        # What is installed already stays when its replacement is refused.
        for name in self.images:
            (self.dir / name).write_bytes(b"installed " + name.encode())
            os.utime(self.dir / name, (1, 1))

    def test_only_the_intact_image_of_a_trusted_signer_is_installed(self):
        self.end_failed_run(self.start())
        lines = self.log_lines()
        self.assertEqual((self.dir / "good.dll").read_bytes(), self.images["good.dll"])
        self.assertEqual((self.dir / "MANIFEST.txt").read_bytes(), MANIFEST)
        for name in self.images:
            if name == "good.dll":
                continue
            with self.subTest(name):
                prefix = f"Error getting file {name}: "
                refusals = [l for l in lines if l.startswith(prefix)]
                self.assertEqual(len(refusals), 1, lines)
                # The system's text for the verdict follows.
                self.assertGreater(len(refusals[0]), len(prefix) + 5, refusals[0])
                self.assertEqual((self.dir / name).read_bytes(), b"installed " + name.encode())
        self.assertEqual(lines[-1], FAILED)
        # A refusal's system text ends the line it is on, not one more.
        self.assertNotIn("", lines)


class PinnedPublisher(TrustTest):
    """Two trusted authorities, each vouching for a code-signing certificate with the same
    publisher name. setup-pinned.exe is setup.exe built to accept one publisher's key (the
    harness's signer), and takes the signer from the state WinVerifyTrust verified: what the
    other certificate signs it refuses like an untrusted image, where setup.exe installs it."""
    PINNED = WIN_BUILD / "tests" / "wine" / "setup-pinned.exe"
    UNLISTED = ("Error getting file second.dll: Файл подписан издателем, которого нет в "
                "списке издателей этой программы установки.")

    @classmethod
    def setUpClass(cls):
        trust(Certificates.directory() / "second-ca.pem")

    def setUp(self):
        self.images = {
            "publisher.dll": signed_image(b"listed publisher"),
            "second.dll": signed_image(b"another trusted publisher", who="second-signer"),
        }
        type(self).files = self.images
        super().setUp()

    def test_an_image_of_another_trusted_publisher_is_refused_only_by_the_pinned_program(self):
        self.assertTrue(self.PINNED.exists(), f"{self.PINNED} was not built")
        # The programs are installed as setup.exe, as a user has them: the log is named after
        # the program.
        for program, refused in ((WIN_BUILD / "setup.exe", False), (self.PINNED, True)):
            with self.subTest(program.name):
                shutil.copy(program, self.dir / "setup.exe")
                # What is installed already stays when its replacement is refused.
                for name in self.images:
                    (self.dir / name).write_bytes(b"installed " + name.encode())
                    os.utime(self.dir / name, (1, 1))
                (self.dir / "setup.log").unlink(missing_ok=True)
                process = self.start()
                if refused:
                    self.end_failed_run(process)
                else:
                    self.assertEqual(process.wait(240), 0)
                lines = self.log_lines()
                self.assertEqual((self.dir / "publisher.dll").read_bytes(),
                                 self.images["publisher.dll"])
                if refused:
                    self.assertIn(self.UNLISTED, lines)
                    self.assertEqual(lines[-1], FAILED)
                    self.assertEqual((self.dir / "second.dll").read_bytes(),
                                     b"installed second.dll")
                else:
                    self.assertNotIn(FAILED, lines)
                    self.assertEqual((self.dir / "second.dll").read_bytes(),
                                     self.images["second.dll"])


# Where a Windows path cannot lead: a name with one of these characters is refused by the
# system, so no one can plant a file there.
NOT_IN_WINDOWS_NAMES = re.compile(r'[<>"|?*]|.:')
OPENSSL_LOOKS_AT = re.compile(r"ssl|cert|engines|modules|\.cnf", re.I)


class PlantedFiles(TrustTest):
    """A configuration that loads a module and allows nothing below TLS 1.3, and a certificate
    bundle of the rogue authority, planted at every path the binary names and named by every
    variable OpenSSL knows: read by the loader, they would load the module and break every
    connection, or make the rogue server trusted."""
    files = {"readme.txt": b"Tarvik client\r\n"}

    def planted_directories(self):
        """Absolute paths in setup.exe's strings that a TLS library built into it could look
        at: its configuration, certificate, engine and module folders and files. Paths no
        Windows name can reach are left out; the rest are taken on the loader's drive, C: of
        the prefix."""
        text = (self.dir / "setup.exe").read_bytes()
        found, unreachable = set(), set()
        for match in re.finditer(rb"[\x20-\x7e]{4,}", text):
            string = match.group().decode()
            for path in re.findall(r'(?:(?<=")|^)(?:[A-Za-z]:)?[\\/][^" ]+', string):
                if not OPENSSL_LOOKS_AT.search(path):
                    continue
                relative = re.sub(r"^(?:[A-Za-z]:)?[\\/]+", "", path).replace("\\", "/")
                if not relative or relative.startswith("/"):
                    continue
                if NOT_IN_WINDOWS_NAMES.search(relative):
                    unreachable.add(path)
                    continue
                found.add(relative)
        return found, unreachable

    def plant(self, folder, files):
        """Writes `files` (relative name: text) into `folder`. Cleans up only what it made:
        a folder may be C: itself or one of the prefix's own (debug information names a
        bare "/_CERT_CONTEXT", whose parent is the drive)."""
        for relative, text in files.items():
            path = folder / relative
            if path.exists():
                continue
            made = None
            for parent in path.parents:
                if parent.exists():
                    break
                made = parent
            path.parent.mkdir(parents=True, exist_ok=True)
            if made is not None:
                self.addCleanup(shutil.rmtree, made, True)
            path.write_text(text)
            self.addCleanup(path.unlink, missing_ok=True)

    def test_nothing_planted_outside_the_program_changes_what_it_trusts(self):
        ca = Certificates.directory()
        rogue_root = (ca / "rogue-ca.pem").read_text()
        drive_c = wine_drive_c()
        planted = pathlib.Path(tempfile.mkdtemp(prefix="planted-", dir=drive_c))
        self.addCleanup(shutil.rmtree, planted, True)
        shutil.copy(PLANTED_MODULE, planted / "planted.dll")
        mark = planted / "loaded.txt"
        windows = lambda p: "C:\\" + str(p.relative_to(drive_c)).replace("/", "\\")
        config = f"""openssl_conf = planted
[planted]
providers = planted_providers
ssl_conf = planted_ssl
[planted_providers]
planted = planted_provider
[planted_provider]
module = {windows(planted / "planted.dll")}
activate = 1
[planted_ssl]
system_default = planted_defaults
[planted_defaults]
MinProtocol = TLSv1.3
"""
        # The folders compiled into the TLS library (where its certificate file and folder,
        # its configuration, engines and modules would be) are none a Windows path can name.
        compiled = re.findall(
            rb"([\x20-\x7e]*)[/\\](?:cert\.pem|certs|private|ct_log_list\.cnf|openssl\.cnf|"
            rb"lib[/\\]ossl-modules|lib[/\\]engines-3)\0", (self.dir / "setup.exe").read_bytes())
        self.assertTrue(compiled)
        for folder in compiled:
            self.assertRegex(folder.decode(), NOT_IN_WINDOWS_NAMES)
        directories, unreachable = self.planted_directories()
        print(f"planted in {len(directories)} folders named by setup.exe; names no Windows "
              f"path can reach: {sorted(unreachable)}", file=sys.stderr)
        for relative in directories:
            for folder in (drive_c / relative, (drive_c / relative).parent):
                try:
                    self.plant(folder, {"openssl.cnf": config, "cert.pem": rogue_root,
                                        "certs/rogue.pem": rogue_root})
                except OSError:
                    pass
        (planted / "openssl.cnf").write_text(config)
        (planted / "cert.pem").write_text(rogue_root)
        env = {"OPENSSL_CONF": windows(planted / "openssl.cnf"),
               "SSL_CERT_FILE": windows(planted / "cert.pem"),
               "SSL_CERT_DIR": windows(planted), "OPENSSL_MODULES": windows(planted),
               "OPENSSL_ENGINES": windows(planted), "PLANTED_MODULE_MARK": windows(mark)}

        self.assertEqual(self.start(env).wait(120), 0)
        self.assertEqual((self.dir / "readme.txt").read_bytes(), self.files["readme.txt"])
        self.assertNotIn(FAILED, self.log_lines())

        (self.dir / "setup.log").unlink()
        (self.dir / "readme.txt").unlink()
        rogue = Published(self.files, tls="rogue-server")
        self.addCleanup(rogue.close)
        (self.dir / "setup.ini").write_bytes(
            f"[server]\r\naddress=https://localhost:{rogue.port}\r\n".encode())
        reason = self.refused_reason(self.start(env))
        self.assertIn("certificate verify failed", reason)
        self.assertFalse((self.dir / "readme.txt").exists())
        self.assertFalse(mark.exists(), "the planted module was loaded")


if __name__ == "__main__":
    unittest.main()
