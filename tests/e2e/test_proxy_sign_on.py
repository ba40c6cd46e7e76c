"""The loader signs on to proxies that ask for Kerberos (Negotiate), NTLM or Basic: a real MIT
KDC with a realm made here, a real squid with Kerberos and NTLM helpers, and scripted proxies
for the answers a broken or hostile proxy gives. Runs in private mount and network namespaces
(CMake starts it under `unshare --mount --net`), where the proxy and the update server have
names of their own in an /etc/hosts of the test's."""
import base64
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import Certificates, LoaderDir, Published
import sign_on_realm as realm_kit
import squid_ntlm_helper
from sign_on_realm import (NTLM_DOMAIN, PASSWORD, PROXY_HOST, PROXY_PORT, REALM, SERVER_HOST,
                           USER, Realm, Squid)

REALM_RUN = None
FOLDER = None
PRINCIPAL = f"{USER}@{REALM}"
NTLM_USER = f"{NTLM_DOMAIN}\\{USER}"
SIGN_ON_FAILED = "HTTP Result (407) Вход на прокси-сервер не удался. "
# The request line of the sign-on probe: a host no server can have.
PROBE_LINE = "GET http://tarvik-sign-on.invalid/ HTTP/1.1"


# A small client: what matters here is that the file list and every download get through
# the proxy, each request signing on for itself.
SAMPLE = {
    "tarvik.exe": harness.CLIENT_SCRIPT,
    "readme.txt": b"Tarvik client\r\n",
    "data/notes.txt": b"notes\r\n" * 100,
    "data/big.bin": bytes(range(256)) * 256,
}


def setUpModule():
    global REALM_RUN, FOLDER
    # Under LeakSanitizer: what the system's NTLM mechanism keeps to the end is its own, so
    # leaks are traced through it (full stacks) and those it holds are passed over.
    suppressions = (pathlib.Path(__file__).resolve().parents[1] / "support"
                    / "lsan-gss-ntlmssp.supp")
    os.environ["LSAN_OPTIONS"] = ":".join(
        filter(None, [os.environ.get("LSAN_OPTIONS"), "fast_unwind_on_malloc=0",
                      "print_suppressions=0", f"suppressions={suppressions}"]))
    FOLDER = pathlib.Path(tempfile.mkdtemp(prefix="sign-on-e2e-"))
    realm_kit.bind_hosts(FOLDER, f"127.0.0.1 {PROXY_HOST} {SERVER_HOST}\n")
    make_tls_authority()
    REALM_RUN = Realm()


def tearDownModule():
    if REALM_RUN is not None:
        REALM_RUN.close()
    shutil.rmtree(FOLDER, ignore_errors=True)


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


def make_tls_authority():
    """A CA of this module's own (P-256 keys, made in a moment) and the update server's
    certificate for its name."""
    ca = FOLDER / "ca"
    ca.mkdir()
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca / "ca.key", "-out", ca / "ca.pem", "-days", "2", "-subj",
            "/CN=sign-on test CA", "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign")
    (ca / "server.ext").write_text(f"subjectAltName=DNS:{SERVER_HOST}\n"
                                   "extendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            ca / "server.key", "-out", ca / "server.csr", "-subj", f"/CN={SERVER_HOST}")
    openssl("x509", "-req", "-in", ca / "server.csr", "-CA", ca / "ca.pem", "-CAkey",
            ca / "ca.key", "-CAcreateserial", "-out", ca / "server.pem", "-days", "2",
            "-extfile", ca / "server.ext")
    Certificates.adopt(ca)


def server_certificate():
    ca = Certificates.directory()
    return ca / "server.pem", ca / "server.key"


def loader_through_proxy(address, proxy_port=PROXY_PORT, user=None, password=None):
    params = ""
    if user is not None:
        params = base64.b64encode(f"{user}:{password}".encode()).decode()
    return LoaderDir(ini_text=(
        f"[server]\r\naddress={address}\r\n[proxy]\r\nenabled=1\r\n"
        f"server={PROXY_HOST}:{proxy_port}\r\nparams={params}\r\n"))


def kerberos_environment():
    return {name: REALM_RUN.environment[name] for name in ("KRB5_CONFIG", "KRB5CCNAME")}


class SignOnTest(unittest.TestCase):
    def setUp(self):
        REALM_RUN.kinit()
        self.addCleanup(REALM_RUN.kdestroy)

    def publish(self, tls=False):
        published = Published(SAMPLE, tls=server_certificate() if tls else None)
        self.addCleanup(published.close)
        scheme = "https://" if tls else ""
        return published, f"{scheme}{SERVER_HOST}:{published.port}"

    def squid(self, *schemes):
        squid = Squid(schemes, REALM_RUN)
        self.addCleanup(squid.close)
        return squid

    def assert_installs(self, loader):
        self.addCleanup(loader.close)
        result = loader.run("-u", env=kerberos_environment())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertNotIn(harness.FAILED, loader.log or "", loader.log)
        for name, data in SAMPLE.items():
            local = loader.path / os.path.basename(name)
            self.assertTrue(local.exists(), f"{name} not installed: {loader.log}")
            self.assertEqual(local.read_bytes(), data, name)

    def assert_installs_nothing(self, loader, expected_text):
        """Runs the loader on a terminal, cancels the settings prompt that follows the failed
        file list, and checks the prompt's reason and that nothing was installed."""
        self.addCleanup(loader.close)
        transcript, _ = loader.run_with_terminal([("Адрес:", None)], env=kerberos_environment())
        self.assertIn(expected_text, transcript)
        for name in SAMPLE:
            self.assertFalse((loader.path / os.path.basename(name)).exists(), name)
        return transcript


class NegotiateOnly(SignOnTest):
    """squid asks for Negotiate and nothing else."""

    def test_installs_with_the_users_ticket_plain_and_through_connect(self):
        squid = self.squid("negotiate")
        for tls in (False, True):
            with self.subTest(tls=tls):
                published, address = self.publish(tls)
                loader = loader_through_proxy(address)
                settings = (loader.path / "setup.ini").read_bytes()
                self.assert_installs(loader)
                # Nothing was asked for, so nothing was stored.
                self.assertEqual((loader.path / "setup.ini").read_bytes(), settings)
                signed_on = [e for e in squid.entries() if e.user == PRINCIPAL]
                self.assertTrue(signed_on, squid.entries())
                if tls:
                    self.assertTrue(all(e.method == "CONNECT" for e in signed_on))
                    self.assertNotIn("GET http", published.recorded_heads_text())
                squid.forget()

    def test_without_a_ticket_fails_with_the_systems_words(self):
        self.squid("negotiate")
        REALM_RUN.kdestroy()
        _, address = self.publish()
        transcript = self.assert_installs_nothing(loader_through_proxy(address),
                                                  SIGN_ON_FAILED + "Negotiate: ")
        # The Kerberos library's own words for the missing ticket.
        self.assertRegex(transcript, r"Negotiate: [^\r\n]*(credentials|cache)")
        # The system's words as words: no zero byte of a C string shown among them.
        self.assertNotIn("\\x00", transcript)


class NegotiatePreferred(SignOnTest):
    def test_negotiate_wins_over_basic_with_credentials_given(self):
        squid = self.squid("negotiate", "basic")
        _, address = self.publish()
        self.assert_installs(loader_through_proxy(address, user=USER, password=PASSWORD))
        users = {e.user for e in squid.entries()}
        self.assertIn(PRINCIPAL, users)
        self.assertNotIn(USER, users)


class NtlmExchange(SignOnTest):
    """squid asks for NTLM and Basic; its NTLM helper checks the NTLMv2 response against the
    known password."""

    def test_ntlm_completes_on_one_connection_plain_and_through_connect(self):
        squid = self.squid("ntlm", "basic")
        for tls in (False, True):
            with self.subTest(tls=tls):
                _, address = self.publish(tls)
                self.assert_installs(
                    loader_through_proxy(address, user=NTLM_USER, password=PASSWORD))
                entries = squid.entries()
                signed_on = [e for e in entries if e.user == NTLM_USER]
                self.assertTrue(signed_on, entries)
                self.assertNotIn(USER, {e.user for e in entries})
                # Each request's legs share its connection: the refused first leg and the
                # request that went through came from the same client port.
                for entry in signed_on:
                    self.assertEqual(entry.method, "CONNECT" if tls else "GET")
                    refused = [e for e in entries
                               if e.port == entry.port and e.status.endswith("/407")]
                    self.assertTrue(refused, (entry, entries))
                squid.forget()
        self.assertIn("KK -> OK", squid.ntlm_log.read_text())



class NoBasicBesideStrongerSchemes(SignOnTest):
    """squid offers Negotiate, NTLM and Basic: once the stronger two fail, the password is
    not sent in clear."""

    def test_without_a_ticket_and_with_ntlm_refused_no_basic_follows(self):
        squid = self.squid("negotiate", "ntlm", "basic")
        REALM_RUN.kdestroy()
        _, address = self.publish()
        transcript = self.assert_installs_nothing(
            loader_through_proxy(address, user=NTLM_USER, password="wrong"), SIGN_ON_FAILED)
        self.assertRegex(
            transcript, "Negotiate: [^\r\n]+; NTLM: прокси-сервер отклонил вход; Basic: не "
            "отправляется: прокси-сервер предлагает способ надёжнее, а пароль ушёл бы открытым "
            "текстом\r\n")
        offered = squid.authorizations()
        self.assertTrue(any(a.startswith("NTLM ") for a in offered), offered)
        self.assertFalse([a for a in offered if a.lower().startswith("basic")], offered)
        # Every leg went to the sign-on probe, never with the request for the server.
        signed = [e for e in squid.entries() if e.url.startswith("http://updates.")]
        self.assertTrue(signed, squid.entries())
        self.assertTrue(all(e.status.endswith("/407") for e in signed), signed)
        probes = [e for e in squid.entries() if "tarvik-sign-on.invalid" in e.url]
        self.assertGreaterEqual(len(probes), 3, squid.entries())


class ScriptedProxy:
    """A proxy on 127.0.0.1 that answers every request on a connection with `answer(head,
    connection, index)`, a pair (reply bytes, close afterwards), keeping the connection open
    otherwise; it records each request head with its connection's number."""

    def __init__(self, answer):
        self.answer = answer
        self.heads = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                number = self.connections
                self.connections += 1
            threading.Thread(target=self._connection, args=(client, number), daemon=True).start()

    def _connection(self, client, number):
        with client:
            index = 0
            buffered = b""
            while True:
                while b"\r\n\r\n" not in buffered:
                    chunk = client.recv(65536)
                    if not chunk:
                        return
                    buffered += chunk
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                with self.lock:
                    self.heads.append((number, head.decode("latin-1")))
                reply, close = self.answer(head.decode("latin-1"), number, index)
                client.sendall(reply)
                index += 1
                if close:
                    return

    def close(self):
        self.listener.close()


def refusal(*challenges, close=False, body=b"<html>no</html>"):
    lines = "".join(f"Proxy-Authenticate: {c}\r\n" for c in challenges)
    connection = "Connection: close\r\n" if close else ""
    return (f"HTTP/1.1 407 Proxy Authentication Required\r\n{lines}{connection}"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body, close


class BrokenProxies(SignOnTest):
    """What a proxy that never lets the loader through gets: a clear line naming the scheme
    and the reason, after a bounded number of requests."""

    def run_against(self, answer, expected_text, **credentials):
        proxy = ScriptedProxy(answer)
        self.addCleanup(proxy.close)
        _, address = self.publish()
        self.assert_installs_nothing(
            loader_through_proxy(address, proxy_port=proxy.port, **credentials), expected_text)
        return proxy

    def test_only_unknown_schemes(self):
        self.run_against(lambda head, n, i: refusal('Digest realm="x", qop="auth"', "Bearer"),
                         SIGN_ON_FAILED + "прокси-сервер предлагает только неизвестные способы "
                         "входа: Digest, Bearer")

    def test_endless_refusals_are_cut_short(self):
        proxy = self.run_against(
            lambda head, n, i: refusal("Negotiate", "NTLM", 'Basic realm="x"'),
            SIGN_ON_FAILED + "Negotiate: прокси-сервер отклонил вход",
            user=NTLM_USER, password=PASSWORD)
        # A handful of legs per settings prompt, not an endless loop.
        self.assertLessEqual(len(proxy.heads), 8, proxy.heads)

    def test_a_token_that_is_not_kerberos_gets_the_systems_words(self):
        self.run_against(
            lambda head, n, i: refusal("Negotiate" if i == 0 else "Negotiate AAAAAAAAAAAA"),
            SIGN_ON_FAILED + "Negotiate: ")

    def test_a_huge_token_is_not_taken_in(self):
        self.run_against(
            lambda head, n, i: refusal("Negotiate" if i == 0 else "Negotiate " + "QUFB" * 8192),
            SIGN_ON_FAILED + "Negotiate: прокси-сервер прислал неверный ответ")

    def test_ntlm_started_over_once_when_the_proxy_closes_mid_exchange_and_no_basic(self):
        def answer(head, number, index):
            if "Proxy-Authorization: NTLM " in head:
                return refusal("NTLM TlRMTVNTUAACAAAA", close=True)
            return refusal("NTLM", 'Basic realm="x"', close=True)
        proxy = self.run_against(
            answer, SIGN_ON_FAILED + "NTLM: прокси-сервер закрывает соединение посреди входа; "
            "Basic: не отправляется: ", user=NTLM_USER, password="wrong")
        sent = [re.search(r"Proxy-Authorization: (\w+)", head) for _, head in proxy.heads]
        # The request, the probe that asks the proxy itself, then NTLM twice on the probe.
        self.assertEqual([m.group(1) if m else None for m in sent],
                         [None, None, "NTLM", "NTLM"], proxy.heads)
        self.assertEqual([PROBE_LINE in head for _, head in proxy.heads],
                         [False, True, True, True], proxy.heads)

    def test_ntlm_taken_on_a_connection_the_proxy_then_closes_starts_over_on_the_probe(self):
        # The proxy takes the AUTHENTICATE on the probe, then closes the connection it signed
        # on: the restart goes on the probe again, never on the request for the server.
        challenge = base64.b64encode(
            squid_ntlm_helper.challenge_message(NTLM_DOMAIN, b"\x01" * 8)).decode()

        def answer(head, number, index):
            authorization = re.search(r"Proxy-Authorization: NTLM (\S+)", head)
            if PROBE_LINE in head and authorization:
                if base64.b64decode(authorization.group(1))[8:12] == b"\x01\0\0\0":
                    return refusal(f"NTLM {challenge}")
                return (b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                        b"Content-Length: 0\r\n\r\n", True)
            return refusal("NTLM", 'Basic realm="x"')
        proxy = self.run_against(
            answer, SIGN_ON_FAILED + "NTLM: прокси-сервер закрывает соединение посреди входа",
            user=NTLM_USER, password=PASSWORD)
        legs = [(PROBE_LINE in head, re.search(r"Proxy-Authorization: (\w+)", head))
                for _, head in proxy.heads]
        legs = [(probe, m.group(1) if m else None) for probe, m in legs]
        # The request, the probe without, NTLM's two legs on the probe, and their one restart
        # on a new connection, again on the probe; the proxy closes that one too.
        self.assertEqual(legs, [(False, None), (True, None), (True, "NTLM"), (True, "NTLM"),
                                    (True, "NTLM"), (True, "NTLM")], proxy.heads)
        self.assertFalse([head for probe, head in zip(legs, proxy.heads)
                          if not probe[0] and "Proxy-Authorization" in head[1]], proxy.heads)

    def test_a_proxy_that_closes_after_each_refusal_gets_a_new_connection(self):
        proxy = self.run_against(lambda head, n, i: refusal('Basic realm="x"', close=True), "HTTP Result (407) Не верно указаны имя пользователя "
                                 "или пароль", user=USER, password="wrong")
        # The first request without credentials, the probe without, then Basic on the probe,
        # each on a new connection.
        numbers = [n for n, _ in proxy.heads]
        self.assertEqual(numbers[:3], [0, 1, 2], proxy.heads)
        self.assertNotIn("Proxy-Authorization", proxy.heads[1][1])
        self.assertIn(PROBE_LINE, proxy.heads[1][1])
        self.assertIn("Proxy-Authorization: Basic ", proxy.heads[2][1])
        self.assertIn(PROBE_LINE, proxy.heads[2][1])


if __name__ == "__main__":
    unittest.main()
