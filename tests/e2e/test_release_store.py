"""The publisher's side of signed releases against the real update-server and nginx: keygen,
record, renew, serving a store and its export. A loader built without a key (the plain
`setup`) installs from a store, served or exported, exactly as it installs from a folder."""
import base64
import fcntl
import hashlib
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

import harness
# tearDownModule is this module's hook: the shared sample client and CA go with its tests.
from harness import (SAMPLE, SERVER, ExportBehindNginx, LoaderDir, Published, ReleaseStore,
                     ServedStore, raw_get, tearDownModule)

LIST = "/project~ClientFiles?LicGUID=Vantrel-0&Version=0"
RELEASE_LIST = "/project~ReleaseList?LicGUID=Vantrel-0"


def setUpModule():
    harness.setUpModule()


def download(name):
    escaped = (name.replace("%", "%25").replace(" ", "%20").replace("&", "%26")
               .replace("+", "%2b").replace("/", "%2f").replace("?", "%3f"))
    return f"/project~downloadFile?LicGUID=Vantrel-0&FileName={escaped}"


def data_of_download_reply(body):
    """The data block of a download reply: a nameless root data node, then two zero counts."""
    length = struct.unpack_from("<I", body, 24)[0]
    if len(body) != 28 + length + 8 or body[:24] != bytes(24) or body[-8:] != bytes(8):
        raise AssertionError(f"not a download reply: {body[:40]!r}")
    return body[28:28 + length]


def signed_part_and_signature(listed):
    """The bytes a signature covers, and the signature line's key id and signature."""
    cut = listed.rindex(b"\nsignature\t") + 1
    kind, key_id, signature = listed[cut:].rstrip(b"\n").split(b"\t")
    return listed[:cut], key_id.decode(), base64.b64decode(signature, validate=True)


def verified_by(listed, public_key_hex, directory):
    """Whether OpenSSL verifies the list's Ed25519 signature with the raw public key."""
    body, _, signature = signed_part_and_signature(listed)
    directory = pathlib.Path(tempfile.mkdtemp(dir=directory))
    # The DER form of an Ed25519 public key: a fixed 12-byte prefix and the raw 32 bytes.
    der = bytes.fromhex("302a300506032b6570032100") + bytes.fromhex(public_key_hex)
    (directory / "key.der").write_bytes(der)
    (directory / "body").write_bytes(body)
    (directory / "signature").write_bytes(signature)
    result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER",
                             "-inkey", directory / "key.der", "-rawin", "-in",
                             directory / "body", "-sigfile", directory / "signature"],
                            capture_output=True)
    shutil.rmtree(directory)
    return result.returncode == 0


def fields(listed, kind):
    return [line.split(b"\t")[1:] for line in listed.split(b"\n") if line.startswith(kind + b"\t")]


# Names the loader escapes in its request, and one the list escapes.
FILES_WITH_NAMES = {"two words & more+.txt": b"spaces, ampersand and plus\r\n",
                    "100%?.txt": b"percent and question mark\r\n"}


class Keys(unittest.TestCase):
    """keygen writes the private key for its owner alone, prints the public key the loader's
    build takes, and never writes over a file or into a served folder; record and renew
    take a key only from outside what is served."""

    def setUp(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="e2e-keys-"))
        self.addCleanup(shutil.rmtree, self.directory, True)

    def keygen(self, path):
        return subprocess.run([str(SERVER), "keygen", "--key", str(path)], capture_output=True)

    def test_private_key_for_its_owner_and_the_public_key_as_the_build_takes_it(self):
        key = self.directory / "release.key"
        # Even a permissive umask leaves the key to its owner.
        previous = os.umask(0)
        try:
            made = self.keygen(key)
        finally:
            os.umask(previous)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o600)
        self.assertTrue(key.read_bytes().startswith(b"-----BEGIN PRIVATE KEY-----\n"))
        line = made.stdout.decode()
        self.assertRegex(line, r"^LOADER_RELEASE_KEYS=[0-9a-f]{64}\n$")
        der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                             capture_output=True, check=True).stdout
        self.assertEqual(len(der), 44)
        self.assertEqual(line.strip().split("=")[1], der[-32:].hex())
        # Two runs, two keys.
        other = self.keygen(self.directory / "other.key")
        self.assertNotEqual(other.stdout, made.stdout)

    def test_refuses_an_existing_file_a_link_and_a_served_folder(self):
        existing = self.directory / "existing.key"
        existing.write_bytes(b"the key in use")
        link_target = self.directory / "target"
        (self.directory / "link.key").symlink_to(link_target)
        store = ReleaseStore()
        self.addCleanup(store.close)
        store.record({"a.txt": b"a"})
        site = ExportBehindNginx(None, store=store.store)
        self.addCleanup(site.close)
        cases = [
            ("an existing file", existing, "exists already"),
            ("a link to a missing file", self.directory / "link.key", "cannot create"),
            ("inside a release store", store.store / "release.key", "release store or an export"),
            ("inside an export", site.out / "files" / "release.key",
             "release store or an export"),
        ]
        for label, path, reason in cases:
            with self.subTest(label):
                result = self.keygen(path)
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
        self.assertEqual(existing.read_bytes(), b"the key in use")
        self.assertFalse(link_target.exists())
        self.assertFalse((store.store / "release.key").exists())

    def test_record_and_renew_take_no_key_from_a_served_folder_nor_one_others_can_read(self):
        store = ReleaseStore()
        self.addCleanup(store.close)
        store.record({"a.txt": b"a"})
        site = ExportBehindNginx(None, store=store.store)
        self.addCleanup(site.close)
        client = self.directory / "client"
        client.mkdir()
        (client / "b.txt").write_bytes(b"b")
        (client / "b.txt").chmod(0o600)
        inside_client = client / "release.key"
        shutil.copy(store.key, inside_client)
        in_export = site.out / "release.key"
        shutil.copy(store.key, in_export)
        readable = self.directory / "readable.key"
        shutil.copy(store.key, readable)
        readable.chmod(0o644)
        before = store.release_list(1)
        record = [str(SERVER), "record", "--store", str(store.store), "--root", str(client)]
        renew = [str(SERVER), "renew", "--store", str(store.store)]
        cases = [
            ("record: a key in the folder it records", record + ["--key", str(inside_client)],
             "which is published"),
            ("record: the same through \"..\"",
             record + ["--key", str(client / ".." / "client" / "release.key")],
             "which is published"),
            ("renew: a key in the export it renews",
             renew + ["--key", str(in_export), "--export", str(site.out)], "which is published"),
            ("record: a key that is not there", record + ["--key", str(self.directory / "none")],
             "cannot open the key"),
            ("renew: a file that holds no key", renew + ["--key", str(client / "b.txt")],
             "not a PEM private key"),
            ("record: a key others can read", record + ["--key", str(readable)], "mode 0644"),
            ("renew: a key others can read", renew + ["--key", str(readable)], "mode 0644"),
        ]
        for label, command, reason in cases:
            with self.subTest(label):
                result = subprocess.run(command, capture_output=True)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertIn(reason, result.stderr.decode())
        self.assertEqual(sorted(os.listdir(store.store / "releases")), ["1"])
        self.assertEqual(store.release_list(1), before)


class OldLoader(unittest.TestCase):
    """The loader built without a key gets from a store, served or exported, the file list
    and the downloads it gets from the same folder served as it is: byte for byte, and
    installs exactly as from there."""

    def setUp(self):
        self.files = dict(SAMPLE, **FILES_WITH_NAMES)
        self.store = ReleaseStore()
        self.addCleanup(self.store.close)
        # An earlier release, so that the newest one lists patches from it: they must change
        # nothing an old loader sees.
        self.store.record(dict(self.files, **{"data/big.bin": bytes(range(256)) * 1000 + b"old"}))
        # One moment for every file: the folder served as it is shows it too.
        self.store.record(self.files, mtime=1700000000)
        self.assertTrue(fields(self.store.release_list(2), b"patch"))
        self.published = Published(self.files)
        self.addCleanup(self.published.close)
        for name in self.files:
            os.utime(self.published.root / name, (1700000000, 1700000000))
        self.served = ServedStore(self.store.store)
        self.addCleanup(self.served.close)

    def install_from(self, address):
        loader = LoaderDir(address=address)
        self.addCleanup(loader.close)
        result = loader.run("-u")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertNotIn("Failed to install Updates", loader.log)
        for name, data in self.files.items():
            self.assertEqual((loader.path / os.path.basename(name)).read_bytes(), data, name)
        return loader

    def test_list_and_downloads_are_those_of_the_folder_served_as_it_is(self):
        site = ExportBehindNginx(None, store=self.store.store)
        self.addCleanup(site.close)
        for target in [LIST] + [download(name) for name in self.files]:
            with self.subTest(target=target):
                from_folder = raw_get(self.published.port, target)
                self.assertEqual(from_folder[0], 200)
                self.assertEqual(raw_get(self.served.port, target), from_folder)
                self.assertEqual(raw_get(site.port, target), from_folder)

    def test_installs_from_the_served_store_and_from_its_export(self):
        site = ExportBehindNginx(None, store=self.store.store, tls=True)
        self.addCleanup(site.close)
        for address in (f"127.0.0.1:{self.served.port}", f"https://127.0.0.1:{site.port}/tarvik"):
            with self.subTest(address=address):
                loader = self.install_from(address)
                (loader.path / "setup.log").unlink()
                result = loader.run("-u")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIsNone(loader.log, "the second run downloaded something")
        # The old loader never asks for the signed list.
        self.assertFalse([f for f in site.requested_files() if "ReleaseList" in f])

    def test_a_resumed_download_is_served_as_from_a_folder(self):
        name = "data/big.bin"
        whole = raw_get(self.served.port, download(name), with_headers=True)
        tag = whole[3]["ETag"]
        part = raw_get(self.served.port, download(name), with_headers=True,
                       headers={"Range": "bytes=1000-", "If-Range": tag})
        self.assertEqual(part[0], 206)
        self.assertEqual(part[2], whole[2][1000:])
        self.assertEqual(part[3]["Content-Range"], f"bytes 1000-{len(whole[2]) - 1}/{len(whole[2])}")
        # Another version's tag gets the whole reply, never a splice.
        other = raw_get(self.served.port, download(name), with_headers=True,
                        headers={"Range": "bytes=1000-", "If-Range": '"0123"'})
        self.assertEqual((other[0], other[2]), (200, whole[2]))


class Releases(unittest.TestCase):
    """Recording and renewing against the running server and nginx: a new release and a
    renewed list are served from the next request on, list and files of one release."""

    def setUp(self):
        self.store = ReleaseStore()
        self.addCleanup(self.store.close)
        self.files = dict(SAMPLE, **FILES_WITH_NAMES)
        self.assertEqual(self.store.record(self.files), 1)
        self.served = ServedStore(self.store.store)
        self.addCleanup(self.served.close)

    def served_list(self, port):
        status, kind, body = raw_get(port, RELEASE_LIST)
        self.assertEqual((status, kind), (200, "rawxml"))
        return data_of_download_reply(body)

    def test_served_list_is_the_signed_file_with_every_file_as_downloaded(self):
        listed = self.served_list(self.served.port)
        self.assertEqual(listed, self.store.release_list(1))
        self.assertTrue(verified_by(listed, self.store.public_key, self.store.directory))
        _, key_id, _ = signed_part_and_signature(listed)
        self.assertEqual(key_id, hashlib.sha256(bytes.fromhex(self.store.public_key))
                         .hexdigest()[:16])
        self.assertEqual(fields(listed, b"release"), [[b"1"]])
        entries = fields(listed, b"file")
        self.assertEqual([e[0] for e in entries],
                         sorted(n.replace("%", "%25").encode() for n in self.files))
        for entry in entries:
            name = entry[0].replace(b"%25", b"%").decode()
            data = data_of_download_reply(raw_get(self.served.port, download(name))[2])
            self.assertEqual(data, self.files[name])
            self.assertEqual(int(entry[5]), len(data))
            self.assertEqual(entry[6].decode(), hashlib.sha256(data).hexdigest())
        # The same request under a path, as a loader with one in its address sends it.
        prefixed = ServedStore(self.store.store, ["--prefix", "/tarvik"])
        self.addCleanup(prefixed.close)
        self.assertEqual(data_of_download_reply(
            raw_get(prefixed.port, "/tarvik~project/ReleaseList?LicGUID=V")[2]), listed)

    def test_a_new_release_and_a_renewal_are_served_without_a_restart(self):
        before = self.served_list(self.served.port)
        changed = dict(self.files, **{"readme.txt": b"Tarvik client, release 2\r\n"})
        self.assertEqual(self.store.record(changed), 2)
        after = self.served_list(self.served.port)
        self.assertEqual(fields(after, b"release"), [[b"2"]])
        self.assertEqual(data_of_download_reply(
            raw_get(self.served.port, download("readme.txt"))[2]), changed["readme.txt"])
        self.assertNotEqual(after, before)
        listing = raw_get(self.served.port, LIST)[2]
        self.assertIn(b"Size=%d" % len(changed["readme.txt"]), listing)

        renewed = self.store.renew("--expires-in", "30")
        self.assertEqual(renewed.returncode, 0, renewed.stderr.decode())
        self.assertEqual(renewed.stdout, b"renewed release 2\n")
        again = self.served_list(self.served.port)
        self.assertTrue(verified_by(again, self.store.public_key, self.store.directory))
        self.assertEqual(fields(again, b"release"), [[b"2"]])
        self.assertEqual(fields(again, b"file"), fields(after, b"file"))
        signed, expires = fields(again, b"signed")[0][0], fields(again, b"expires")[0][0]
        self.assertGreater(expires, fields(after, b"expires")[0][0])
        # 30 days after the signing, to the second.
        import datetime
        moment = datetime.datetime.strptime(signed.decode(), "%Y-%m-%dT%H:%M:%SZ")
        self.assertEqual((moment + datetime.timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                         expires.decode())
        self.assertEqual(raw_get(self.served.port, LIST)[2], listing)

    def test_the_export_serves_the_list_and_renew_replaces_it_where_nginx_serves_it(self):
        site = ExportBehindNginx(None, store=self.store.store)
        self.addCleanup(site.close)
        exported = self.served_list(site.port)
        self.assertEqual(exported, self.store.release_list(1))
        self.assertEqual(raw_get(site.port, "/tarvik~project/ReleaseList?LicGUID=V")[2],
                         raw_get(site.port, RELEASE_LIST)[2])

        renewed = self.store.renew("--expires-in", "9", "--export", site.out)
        self.assertEqual(renewed.returncode, 0, renewed.stderr.decode())
        fresh = self.served_list(site.port)
        self.assertEqual(fresh, self.store.release_list(1))
        self.assertNotEqual(fresh, exported)
        self.assertTrue(verified_by(fresh, self.store.public_key, self.store.directory))
        self.assertEqual([n for n in os.listdir(site.out) if n.startswith(".")], [])

        # An export of an older release keeps its own list: this release's beside its files
        # would be refused by every loader with the key.
        self.store.record(dict(self.files, **{"readme.txt": b"release 2"}))
        refused = self.store.renew("--export", site.out)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("holds release 1, not the store's newest release 2",
                      refused.stderr.decode())
        self.assertEqual(self.served_list(site.port), fresh)
        self.assertEqual(fields(self.store.release_list(2), b"release"), [[b"2"]])

    def test_record_refuses_what_no_loader_could_take_and_writes_no_release(self):
        cases = [
            ("a number not above the newest", self.files, ["--release", "1"],
             "not above the newest release 1"),
            ("an empty file", dict(self.files, **{"empty.txt": b""}), [], "empty"),
            ("two files written to one place beside the loader",
             dict(self.files, **{"docs/README.TXT": b"x"}), [], "one place"),
            ("an expiry of no days", self.files, ["--expires-in", "0"], "1 to 3650"),
        ]
        # A store inside the folder it records would record itself.
        inside = [str(SERVER), "record", "--store", str(self.store.client / "store"), "--root",
                  str(self.store.client), "--key", str(self.store.key)]
        result = subprocess.run(inside, capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("neither inside the other", result.stderr.decode())
        self.assertFalse((self.store.client / "store").exists())
        for label, files, args, reason in cases:
            with self.subTest(label):
                with self.assertRaises(RuntimeError) as refused:
                    self.store.record(files, *args)
                self.assertIn(reason, str(refused.exception))
                self.assertEqual(sorted(os.listdir(self.store.store / "releases")), ["1"])
        self.assertEqual(self.store.record(self.files, "--release", "7"), 7)

    def test_export_refuses_a_release_whose_file_cannot_be_one_reply_file(self):
        # Recorded, but as the loader escapes it in its request the name is longer than one
        # folder entry may be.
        self.store.record({"%" * 100 + ".txt": b"long name"})
        out = self.store.directory / "export"
        result = subprocess.run([str(SERVER), "export", "--store", str(self.store.store),
                                 "--out", str(out)], capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot be exported as one reply file: " + "%" * 100,
                      result.stderr.decode())
        self.assertFalse((out / "ClientFiles").exists())
        self.assertFalse((out / "ReleaseList").exists())

    def test_an_object_gone_from_the_store_is_an_error_and_no_export(self):
        data = self.files["readme.txt"]
        (self.store.store / "objects" / hashlib.sha256(data).hexdigest()).unlink()
        status, _, body = raw_get(self.served.port, download("readme.txt"))
        self.assertEqual(status, 200)
        self.assertIn(b"The file is missing from the update server's store: readme.txt", body)
        self.assertNotIn(data, body)
        out = self.store.directory / "export"
        result = subprocess.run([str(SERVER), "export", "--store", str(self.store.store),
                                 "--out", str(out)], capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("missing from the update server's store: readme.txt", result.stderr.decode())
        self.assertFalse((out / "ReleaseList").exists())

    def test_a_store_another_command_is_changing_is_left_alone(self):
        before = self.store.release_list(1)
        with open(self.store.store / "lock", "rb") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with self.assertRaises(RuntimeError) as refused:
                self.store.record(self.files)
            self.assertIn("another command is changing the store", str(refused.exception))
            renewed = self.store.renew()
            self.assertEqual(renewed.returncode, 1)
            self.assertIn("another command is changing the store", renewed.stderr.decode())
        self.assertEqual(sorted(os.listdir(self.store.store / "releases")), ["1"])
        self.assertEqual(self.store.release_list(1), before)
        # The lock goes with the command that held it.
        self.assertEqual(self.store.record(self.files), 2)

    def test_a_folder_of_client_files_is_no_store(self):
        for command in ([str(SERVER), "--store", str(self.store.client), "--listen", "127.0.0.1:0"],
                        [str(SERVER), "export", "--store", str(self.store.client), "--out",
                         str(self.store.directory / "export")]):
            with self.subTest(command=command[1]):
                result = subprocess.run(command, capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertIn("not a release store", result.stderr.decode())

    def test_a_folder_served_as_it_is_has_no_signed_release(self):
        published = Published({"a.txt": b"a"})
        self.addCleanup(published.close)
        status, kind, body = raw_get(published.port, RELEASE_LIST)
        self.assertEqual((status, kind), (200, "rawxml"))
        self.assertIn(b"No signed release on this server", body)


def numbered_lines(count, every, mark):
    """Text whose every `every`-th line carries `mark`: releases of it differ a little, as a
    rebuilt executable does."""
    return b"".join(b"line %d of the client%s\n" % (i * 7919 % 100003,
                                                   b" " + mark if i % every == 0 else b"")
                    for i in range(count))


def patch_request(patch, prefix=None):
    if prefix is None:
        return f"/project~downloadPatch?LicGUID=Vantrel-0&Patch={patch}"
    return f"{prefix}~project/downloadPatch?LicGUID=Vantrel-0&Patch={patch}"


def applied_by_zstd(patch, base, directory):
    """What the zstd command makes of a patch with `base` as the file it patches."""
    directory = pathlib.Path(tempfile.mkdtemp(dir=directory))
    (directory / "patch").write_bytes(patch)
    (directory / "base").write_bytes(base)
    subprocess.run(["zstd", "-q", "-d", f"--patch-from={directory / 'base'}",
                    str(directory / "patch"), "-o", str(directory / "result")],
                   check=True, capture_output=True)
    result = (directory / "result").read_bytes()
    shutil.rmtree(directory)
    return result


class Patches(unittest.TestCase):
    """Three releases of a client whose executable changes a little each time: the third
    lists a patch from each earlier content and from nothing, and the server and the export
    serve exactly the patches the newest release lists, resumable, as the zstd command
    applies them."""

    def setUp(self):
        self.store = ReleaseStore()
        self.addCleanup(self.store.close)
        self.versions = [numbered_lines(20000, 997 - 6 * i, b"release %d" % i) for i in range(3)]
        for version in self.versions:
            self.store.record(dict(SAMPLE, **{"tarvik.exe": version}))
        self.listed = [line for line in fields(self.store.release_list(3), b"patch")
                       if line[0] == b"tarvik.exe"]
        # From the second release, the first, and nothing.
        by_digest = {hashlib.sha256(v).hexdigest(): v for v in self.versions + [b""]}
        self.assertEqual([by_digest[line[2].decode()] for line in self.listed],
                         [self.versions[1], self.versions[0], b""])
        self.bases = [by_digest[line[2].decode()] for line in self.listed]
        # Listed in the second release, not in the third: the patch from nothing to the
        # second release's executable.
        self.older = [line[4].decode() for line in fields(self.store.release_list(2), b"patch")
                      if line[0] == b"tarvik.exe" and line[1] == b"0"][0]
        self.assertNotIn(self.older, [line[4].decode() for line in
                                      fields(self.store.release_list(3), b"patch")])

    def check_patches(self, port, prefix=None):
        for (name, base_length, base_digest, length, digest), base in zip(self.listed, self.bases):
            with self.subTest(patch=digest, prefix=prefix):
                status, kind, body = raw_get(port, patch_request(digest.decode(), prefix))
                self.assertEqual((status, kind), (200, "rawxml"))
                patch = data_of_download_reply(body)
                self.assertEqual(len(patch), int(length))
                self.assertEqual(hashlib.sha256(patch).hexdigest(), digest.decode())
                self.assertEqual(patch, (self.store.store / "patches" / digest.decode()).read_bytes())
                self.assertEqual((int(base_length), base_digest.decode()),
                                 (len(base), hashlib.sha256(base).hexdigest()))
                self.assertEqual(applied_by_zstd(patch, base, self.store.directory),
                                 self.versions[2])
                self.assertLess(len(patch) * 2, len(self.versions[2]))

    def check_refused(self, port):
        entries = fields(self.store.release_list(3), b"file")
        a_file = [e[6].decode() for e in entries if e[0] == b"tarvik.exe"][0]
        cases = [("a patch of an earlier release only", self.older),
                 ("the digest of a stored file", a_file),
                 ("uppercase digits", self.listed[0][4].decode().upper()),
                 ("one digit short", self.listed[0][4].decode()[1:]),
                 ("a path", "..%2f..%2fobjects%2f" + a_file)]
        for label, value in cases:
            with self.subTest(label):
                status, kind, body = raw_get(port, patch_request(value))
                self.assertEqual((status, kind), (200, "rawxml"))
                self.assertIn(b"No such patch on the update server", body)

    def check_resumes(self, port):
        target = patch_request(self.listed[0][4].decode())
        whole = raw_get(port, target, with_headers=True)
        part = raw_get(port, target, with_headers=True,
                       headers={"Range": "bytes=100-", "If-Range": whole[3]["ETag"]})
        self.assertEqual(part[0], 206)
        self.assertEqual(part[2], whole[2][100:])
        self.assertEqual(part[3]["Content-Range"], f"bytes 100-{len(whole[2]) - 1}/{len(whole[2])}")
        other = raw_get(port, target, with_headers=True,
                        headers={"Range": "bytes=100-", "If-Range": '"0123"'})
        self.assertEqual((other[0], other[2]), (200, whole[2]))

    def test_the_server_serves_the_listed_patches_only_and_resumably(self):
        served = ServedStore(self.store.store)
        self.addCleanup(served.close)
        self.check_patches(served.port)
        self.check_refused(served.port)
        self.check_resumes(served.port)
        prefixed = ServedStore(self.store.store, ["--prefix", "/tarvik"])
        self.addCleanup(prefixed.close)
        self.check_patches(prefixed.port, "/tarvik")
        # A folder served as it is has no patches.
        published = Published({"a.txt": b"a"})
        self.addCleanup(published.close)
        self.assertIn(b"No such patch on the update server",
                      raw_get(published.port, patch_request(self.listed[0][4].decode()))[2])

    def test_the_export_serves_them_through_nginx(self):
        site = ExportBehindNginx(None, store=self.store.store)
        self.addCleanup(site.close)
        every = {line[4].decode() for line in fields(self.store.release_list(3), b"patch")}
        self.assertEqual(set(os.listdir(site.out / "patches")), every)
        self.check_patches(site.port)
        self.check_patches(site.port, "/tarvik")
        self.check_refused(site.port)
        self.check_resumes(site.port)

    def test_a_listed_patch_gone_from_the_store_is_an_error_and_no_export(self):
        digest = self.listed[0][4].decode()
        (self.store.store / "patches" / digest).unlink()
        served = ServedStore(self.store.store)
        self.addCleanup(served.close)
        status, _, body = raw_get(served.port, patch_request(digest))
        self.assertEqual(status, 200)
        self.assertIn(b"The patch is missing from the update server's store: " +
                      digest.encode(), body)
        out = self.store.directory / "export"
        result = subprocess.run([str(SERVER), "export", "--store", str(self.store.store),
                                 "--out", str(out)], capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("missing from the update server's store: " + digest, result.stderr.decode())
        self.assertFalse((out / "ReleaseList").exists())
        self.assertFalse((out / "ClientFiles").exists())

    def test_no_patch_needs_a_window_the_loader_cannot_decode(self):
        """A file of exactly 512 MiB would need a window of 1 GiB, which the loader refuses:
        it gets no patch, while one of 511 MiB gets its patch from nothing. Sparse files of
        zeros, which zstd makes patches of in a moment."""
        with tempfile.TemporaryDirectory() as folder:
            client = pathlib.Path(folder) / "client"
            client.mkdir()
            for name, size in [("at-the-bound.dat", 512 << 20), ("below.dat", 511 << 20)]:
                with open(client / name, "wb") as file:
                    file.truncate(size)
            store = pathlib.Path(folder) / "store"
            subprocess.run([str(SERVER), "record", "--store", str(store), "--root", str(client),
                            "--key", str(self.store.key)], check=True, capture_output=True)
            listed = (store / "releases" / "1" / "release.list").read_bytes()
            self.assertEqual([line[0] for line in fields(listed, b"patch")], [b"below.dat"])

    def test_the_patch_options_of_record(self):
        large = numbered_lines(90000, 997, b"x")  # about 2 MiB
        changed = numbered_lines(90000, 991, b"y")
        self.store.record(dict(SAMPLE, **{"tarvik.exe": large}))
        self.store.record(dict(SAMPLE, **{"tarvik.exe": changed}), "--patch-max-mib", "1")
        self.assertFalse([line for line in fields(self.store.release_list(5), b"patch")
                          if line[0] == b"tarvik.exe"])
        self.store.record(dict(SAMPLE, **{"tarvik.exe": large}), "--patch-releases", "0")
        self.assertFalse(fields(self.store.release_list(6), b"patch"))
        cases = [("--patch-releases", "101"), ("--patch-level", "0"), ("--patch-level", "23"),
                 ("--patch-share", "0"), ("--patch-share", "101"), ("--patch-max-mib", "513"),
                 ("--patch-max-mib", "0"), ("--patch-share", "50%")]
        for option, value in cases:
            with self.subTest(option=option, value=value):
                result = subprocess.run([str(SERVER), "record", "--store", str(self.store.store),
                                         "--root", str(self.store.client), "--key",
                                         str(self.store.key), option, value], capture_output=True)
                self.assertEqual(result.returncode, 2, "a wrong command line")
                self.assertIn(f"{option} wants", result.stderr.decode())
        self.assertEqual(sorted(os.listdir(self.store.store / "releases")),
                         ["1", "2", "3", "4", "5", "6"])
        # The ends of each range are taken.
        for option, value in [("--patch-releases", "100"), ("--patch-level", "1"),
                              ("--patch-level", "22"), ("--patch-share", "1"),
                              ("--patch-share", "100"), ("--patch-max-mib", "1"),
                              ("--patch-max-mib", "512")]:
            with self.subTest(option=option, value=value):
                self.store.record(SAMPLE, option, value)


if __name__ == "__main__":
    unittest.main()
