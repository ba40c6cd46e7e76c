"""setup.exe under Wine signs on to squid with the system's security packages: NTLM with the
name and password typed into the settings dialog (Wine's NTLM runs Samba's ntlm_auth), and
Negotiate with the Kerberos ticket of the Unix user (Wine's Kerberos uses the system's
libkrb5). Runs in private mount and network namespaces (CMake starts it under `unshare
--mount --net`) with the realm, squid and the names of tests/support/sign_on_realm.py."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import unittest

import sign_on_realm as realm_kit
from sign_on_realm import (NTLM_DOMAIN, PASSWORD, PROXY_HOST, PROXY_PORT, REALM, SERVER_HOST,
                           USER, Realm, Squid)
from wine_harness import PUBLISHED, SETTINGS_CAPTION, IDOK, WineLoaderTest, driver

IDC_INFO_TEXT, IDC_PROXY_USER, IDC_PROXY_PASSWORD = 1002, 1006, 1007
NTLM_USER = f"{NTLM_DOMAIN}\\{USER}"
PRINCIPAL = f"{USER}@{REALM}"

REALM_RUN = None
FOLDER = None


def stop_wineserver():
    """Ends the prefix's wineserver and waits for it. Wine's sockets are made by the
    wineserver, in the network namespace it was started in: this module's programs need one
    started in its private namespace, and the next module must not inherit that one."""
    subprocess.run(["wineserver", "--kill"], check=False, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["wineserver", "--wait"], check=False, stderr=subprocess.DEVNULL,
                       timeout=60)
    except subprocess.TimeoutExpired:
        raise RuntimeError("the wineserver still runs 60 s after it was told to end") from None


def setUpModule():
    global REALM_RUN, FOLDER
    stop_wineserver()
    FOLDER = pathlib.Path(tempfile.mkdtemp(prefix="wine-sign-on-"))
    realm_kit.bind_hosts(FOLDER, f"127.0.0.1 {PROXY_HOST} {SERVER_HOST}\n")
    REALM_RUN = Realm()
    # Wine's Kerberos reads the realm and the ticket cache as any Unix program does.
    for name in ("KRB5_CONFIG", "KRB5CCNAME"):
        os.environ[name] = REALM_RUN.environment[name]


def tearDownModule():
    stop_wineserver()
    if REALM_RUN is not None:
        REALM_RUN.close()
    shutil.rmtree(FOLDER, ignore_errors=True)


class WineSignOnTest(WineLoaderTest):
    def setUp(self):
        super().setUp()
        self.addCleanup(REALM_RUN.kdestroy)

    def squid(self, *schemes):
        squid = Squid(schemes, REALM_RUN)
        self.addCleanup(squid.close)
        return squid

    def write_proxy_settings(self):
        (self.dir / "setup.ini").write_bytes(
            (f"[server]\r\naddress={SERVER_HOST}:{self.server.port}\r\n"
             f"[proxy]\r\nenabled=1\r\nserver={PROXY_HOST}:{PROXY_PORT}\r\n").encode())

    def assert_installed_as(self, squid, user):
        self.assert_installed(*PUBLISHED)
        users = [e.user for e in squid.entries() if e.status.endswith("/200")]
        self.assertTrue(users, squid.entries())
        self.assertEqual(set(users), {user}, squid.entries())


class NtlmThroughTheDialog(WineSignOnTest):
    def test_the_typed_name_and_password_sign_on_with_ntlm(self):
        squid = self.squid("ntlm")
        self.write_proxy_settings()
        process = self.start()
        # The logged-on user's own NTLM credentials are tried first and refused.
        code, texts = driver("wait", SETTINGS_CAPTION, "120000")
        self.assertEqual(code, 0, texts)
        self.assertIn(f"{IDC_INFO_TEXT}: HTTP Result (407) Вход на прокси-сервер не удался. NTLM: ",
                      texts)
        self.assertEqual(driver("type", SETTINGS_CAPTION, str(IDC_PROXY_USER), NTLM_USER)[0], 0)
        self.assertEqual(driver("type", SETTINGS_CAPTION, str(IDC_PROXY_PASSWORD), PASSWORD)[0], 0)
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
        self.assertEqual(process.wait(300), 0)
        self.assert_installed_as(squid, NTLM_USER)
        self.assertIn("KK -> OK", squid.ntlm_log.read_text())


class NegotiateWithTheTicket(WineSignOnTest):
    def test_installs_with_the_users_ticket_and_no_dialog(self):
        squid = self.squid("negotiate")
        REALM_RUN.kinit()
        self.write_proxy_settings()
        settings = (self.dir / "setup.ini").read_bytes()
        process = self.start()
        # No dialog may ask for anything; if one does, its reason is the system's account of
        # what failed.
        deadline = time.monotonic() + 240
        while process.poll() is None and time.monotonic() < deadline:
            code, texts = driver("wait", SETTINGS_CAPTION, "5000")
            self.assertNotEqual(code, 0, f"the settings dialog asked:\n{texts}")
        self.assertEqual(process.wait(10), 0)
        self.assert_installed_as(squid, PRINCIPAL)
        self.assertEqual((self.dir / "setup.ini").read_bytes(), settings)


if __name__ == "__main__":
    unittest.main()
