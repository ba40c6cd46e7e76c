"""What the loader trusts: nothing from outside the program changes how its TLS library
works, and only an intact image signed by a trusted authority is installed."""
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import unittest

# tearDownModule is this module's hook: the test CA goes with its tests.
from harness import (BUILD, FAILED, SETUP, SETUP_PINNED, Certificates, LoaderDir, Published,
                     sample_client_files, signed_image, tearDownModule, tiny_pe,
                     under_address_sanitizer)

PLANTED_MODULE = BUILD / "tests" / "planted_module.so"


class PlantedConfiguration(unittest.TestCase):
    """A configuration file of the TLS library, named by OPENSSL_CONF, that loads a module
    and allows nothing below TLS 1.3: read by the loader, it would load the module and fail
    every connection."""

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-planted-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.mark = self.work / "loaded.txt"
        self.config = self.work / "openssl.cnf"
        self.config.write_text(f"""openssl_conf = planted
[planted]
providers = planted_providers
ssl_conf = planted_ssl
[planted_providers]
planted = planted_provider
[planted_provider]
module = {PLANTED_MODULE}
activate = 1
[planted_ssl]
system_default = planted_defaults
[planted_defaults]
MinProtocol = TLSv1.3
""")
        self.env = {"OPENSSL_CONF": str(self.config), "PLANTED_MODULE_MARK": str(self.mark)}

    def test_the_fixture_is_loaded_by_a_program_that_reads_the_configuration(self):
        if under_address_sanitizer():
            self.skipTest("the module is built with the sanitizer, which the system's openssl "
                          "program cannot load; the plain build shows the fixture works")
        subprocess.run(["openssl", "version"], env=dict(os.environ, **self.env),
                       capture_output=True)
        self.assertTrue(self.mark.exists())

    def test_the_loader_reads_no_configuration_file(self):
        files = sample_client_files()
        server = Published(files, tls="server")
        self.addCleanup(server.close)
        loader = LoaderDir(address=f"https://localhost:{server.port}")
        self.addCleanup(loader.close)
        result = loader.run("-u", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertFalse(self.mark.exists(), "the planted module was loaded")
        log = loader.log or ""
        self.assertNotIn(FAILED, log)
        for name, data in files.items():
            self.assertEqual((loader.path / os.path.basename(name)).read_bytes(), data, name)


# The certificate-table entry of the data directory in tiny_pe() images.
CERTIFICATE_ENTRY = 0x58 + 96 + 4 * 8
# Text that starts with "M" but is no executable image: installed without a signature check.
MANIFEST = b"MANIFEST-Version: 1.0\r\nCreated-By: Tarvik\r\n"
BAD_DIGEST = "The digital signature of the object did not verify."


def changed(image, offset):
    result = bytearray(image)
    result[offset] ^= 1
    return bytes(result)


def with_longer_table(image, extra):
    """The certificate table grown by `extra` bytes at its end, its entry updated."""
    result = bytearray(image + extra)
    offset, size = struct.unpack_from("<II", result, CERTIFICATE_ENTRY)
    assert offset + size == len(image)
    struct.pack_into("<I", result, CERTIFICATE_ENTRY + 4, size + len(extra))
    return bytes(result)


class SignedImages(unittest.TestCase):
    def test_only_intact_images_of_code_signing_chains_to_a_trusted_root_are_installed(self):
        good = signed_image(b"good library")
        accepted = {
            "good.dll": good,
            "chained.dll": signed_image(b"chained", who="chained-chain", key="chained"),
            "MANIFEST.txt": MANIFEST,
        }
        refused = {
            "unsigned.dll": (tiny_pe(b"never signed"), "No signature was present in the subject."),
            "changed.dll": (changed(signed_image(b"changed"), 0x212), BAD_DIGEST),
            "rogue.dll": (signed_image(b"rogue", who="rogue"),
                          "A certificate chain processed, but terminated in a root certificate"),
            "appended.dll": (good + b"carried along", BAD_DIGEST),
            "padded.dll": (with_longer_table(good, b"\0" * 8), BAD_DIGEST),
            "second.dll": (with_longer_table(good, struct.pack("<IHH", 16, 0x200, 2) + b"\0" * 8),
                           BAD_DIGEST),
            "narrowed.dll": (signed_image(b"narrowed", who="narrowed-chain", key="narrowed"),
                             "The certificate is not valid for the requested usage."),
        }
        files = dict(accepted, **{name: data for name, (data, _) in refused.items()})
        server = Published(files)
        self.addCleanup(server.close)
        loader = LoaderDir(address=f"127.0.0.1:{server.port}")
        self.addCleanup(loader.close)
        for name in refused:
            (loader.path / name).write_bytes(b"installed")
            os.utime(loader.path / name, (1, 1))

        loader.run("-u")
        lines = (loader.log or "").rstrip("\r\n").split("\r\n")
        for name, data in accepted.items():
            self.assertEqual((loader.path / name).read_bytes(), data, name)
        for name, (_, reason) in refused.items():
            with self.subTest(name):
                self.assertTrue(any(l.startswith(f"Error getting file {name}: {reason}")
                                    for l in lines), lines)
                self.assertEqual((loader.path / name).read_bytes(), b"installed")
        self.assertEqual(lines[-1], FAILED)



class PinnedPublisher(unittest.TestCase):
    """Two trusted authorities, each vouching for a code-signing certificate with the same
    publisher name: only the key that the pinned build lists may sign what it installs."""

    def test_a_validly_signed_image_of_an_unlisted_publisher_is_refused_only_when_pinned(self):
        self.assertTrue(SETUP_PINNED.exists(), SETUP_PINNED)
        # The listed publisher's certificate carried first in the bag of an image that the
        # other publisher signed: what the holder of any trusted code-signing certificate
        # would try, so that a pin read from the bag instead of the signer would pass.
        ca = Certificates.directory()
        (ca / "listed-first-bag.pem").write_bytes(
            (ca / "signer.pem").read_bytes() + (ca / "second-signer.pem").read_bytes())
        files = {
            "publisher.dll": signed_image(b"listed publisher"),
            "second.dll": signed_image(b"another trusted publisher", who="second-signer"),
            "smuggled.dll": signed_image(b"listed publisher's certificate in the bag",
                                         who="listed-first-bag", key="second-signer"),
        }
        server = Published(files)
        self.addCleanup(server.close)
        trusted = {"SSL_CERT_FILE": str(Certificates.directory() / "trusted.pem")}
        unlisted = ("Файл подписан издателем, которого нет в списке издателей этой программы "
                    "установки.")
        for program, installed in ((SETUP, files), (SETUP_PINNED, {"publisher.dll": None})):
            with self.subTest(program.name):
                loader = LoaderDir(address=f"127.0.0.1:{server.port}", program=program)
                self.addCleanup(loader.close)
                loader.run("-u", env=trusted)
                log = (loader.path / "setup.log").read_bytes().decode("utf-8")
                self.assertEqual((loader.path / "publisher.dll").read_bytes(),
                                 files["publisher.dll"])
                for name in ("second.dll", "smuggled.dll"):
                    if name in installed:
                        self.assertEqual((loader.path / name).read_bytes(), files[name])
                    else:
                        self.assertFalse((loader.path / name).exists(), name)
                        self.assertIn(f"Error getting file {name}: {unlisted}", log.split("\r\n"))
                self.assertEqual(FAILED in log, program == SETUP_PINNED, log)


if __name__ == "__main__":
    unittest.main()
