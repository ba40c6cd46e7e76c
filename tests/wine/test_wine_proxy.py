"""setup.exe under Wine through a real proxy: tinyproxy with Basic authentication in front
of update-server, the proxy's refusals shown in the settings dialog and the password typed
there stored protected; and tinyproxy without it in front of a server that answers 407 as if
it were the proxy, which never gets the proxy's credentials."""
import base64
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import LoopbackServer, read_head, reserved_port, stop_process, wait_until
from wine_harness import (IDCANCEL, MESSAGE_CAPTION, PUBLISHED, SETTINGS_CAPTION,
                          IDC_ADDRESS, IDOK, WineLoaderTest, dead_address, driver,
                          run_wine_program)

USER, PASSWORD = "tester", "secret"
IDC_INFO_TEXT, IDC_USE_PROXY, IDC_PROXY, IDC_PROXY_USER, IDC_PROXY_PASSWORD = (
    1002, 1004, 1005, 1006, 1007)
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
# tinyproxy asks for credentials with 407 when none came, and turns wrong ones away with 401.
WANTS_CREDENTIALS = ("HTTP Result (407) Не верно указаны имя пользователя или пароль, "
                     "проверьте настройки прокси - сервера")
REFUSED_CREDENTIALS = "HTTP Result (401) Требуется авторизация"


def token(user, password):
    """The plain form of stored credentials, which the loader still accepts."""
    return base64.b64encode(f"{user}:{password}".encode()).decode()


class TinyProxy:
    """tinyproxy on 127.0.0.1 asking for Basic credentials (unless `basic_auth` is false);
    it logs every request line."""

    def __init__(self, basic_auth=True):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="wine-tinyproxy-"))
        # tinyproxy takes no port 0: one held for it until it is stopped.
        self.held_port, self.port = reserved_port()
        config = self.dir / "tinyproxy.conf"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", "MaxClients 200",
                 "Allow 127.0.0.1", "LogLevel Connect", "DisableViaHeader Yes"]
        if basic_auth:
            lines.append(f"BasicAuth {USER} {PASSWORD}")
        if hasattr(os, "getuid") and os.getuid() == 0:
            lines += ["User nobody", "Group nogroup"]
        config.write_text("\n".join(lines) + "\n")
        self.log = self.dir / "tinyproxy.out"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)], stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_until(self.listening, 10, step=0.05):
            self.close()
            raise RuntimeError(f"tinyproxy did not start on port {self.port}")

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def requests(self):
        return re.findall(r"Request \(file descriptor \d+\): (.*)",
                          self.log.read_text("utf-8", "replace"))

    def close(self):
        stop_process(self.process)
        self.held_port.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ProxyTest(WineLoaderTest):
    basic_auth = True

    def setUp(self):
        super().setUp()
        self.proxy = TinyProxy(self.basic_auth)
        self.addCleanup(self.proxy.close)

    def write_settings(self, params):
        text = (f"[server]\r\naddress=127.0.0.1:{self.server.port}\r\n"
                f"[proxy]\r\nenabled=1\r\nserver=127.0.0.1:{self.proxy.port}\r\n")
        if params is not None:
            text += f"params={params}\r\n"
        (self.dir / "setup.ini").write_bytes(text.encode())

    def assert_installed_through_the_proxy(self):
        self.assert_installed(*PUBLISHED)
        self.assertIsNotNone(self.started_with())
        requests = self.proxy.requests()
        self.assertTrue(any("ClientFiles" in r for r in requests), requests)
        self.assertTrue(any("FileName=basewin.pkg" in r for r in requests), requests)

    def stored_settings(self):
        """The saved settings file; it must name the test's proxy, switched on."""
        ini = (self.dir / "setup.ini").read_bytes().decode("cp1251")
        self.assertRegex(ini, r"(?m)^enabled=1\r$")
        self.assertRegex(ini, rf"(?m)^server=127\.0\.0\.1:{self.proxy.port}\r$")
        return ini


class ProxyWithBasicAuth(ProxyTest):
    def test_stored_credentials_install_through_the_proxy(self):
        self.write_settings(token(USER, PASSWORD))
        self.run_loader()
        self.assert_installed_through_the_proxy()

    def test_the_refusal_shows_in_the_dialog_and_the_typed_password_is_stored_protected(self):
        cases = [
            # label, stored credentials, the proxy's refusal, the user name the dialog shows
            ("no credentials", None, WANTS_CREDENTIALS, ""),
            ("wrong password", token(USER, "wrong"), REFUSED_CREDENTIALS, USER),
        ]
        for label, params, refusal, shown_user in cases:
            with self.subTest(label):
                installed = [pathlib.PurePosixPath(name).name for name in PUBLISHED]
                for name in ("setup.log", "started.txt", *installed):
                    (self.dir / name).unlink(missing_ok=True)
                self.write_settings(params)
                process = self.start()
                code, texts = driver("wait", SETTINGS_CAPTION, "60000")
                self.assertEqual(code, 0, texts)
                self.assertIn(f"{IDC_INFO_TEXT}: {refusal}\n", texts)
                self.assertIn(f"{IDC_PROXY_USER}: {shown_user}\n", texts)
                self.assertEqual(driver("type", SETTINGS_CAPTION, str(IDC_PROXY_USER), USER)[0], 0)
                self.assertEqual(
                    driver("type", SETTINGS_CAPTION, str(IDC_PROXY_PASSWORD), PASSWORD)[0], 0)
                self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
                self.assertEqual(process.wait(120), 0)
                self.assert_installed_through_the_proxy()
                ini = self.stored_settings()
                stored = re.search(r"(?m)^params=(.*)\r$", ini)
                self.assertTrue(stored, ini)
                self.assertTrue(stored.group(1).startswith("*"), ini)
                self.assertNotIn(token(USER, PASSWORD), ini)


class SystemProxyProposed(ProxyTest):
    """The proxy set for the system (the user's Internet settings) is what the settings
    dialog proposes when the loader has none; ticking "use proxy" and confirming it installs
    through that proxy and stores it."""

    def setUp(self):
        super().setUp()
        code, _ = run_wine_program(["reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t",
                                    "REG_SZ", "/d", f"127.0.0.1:{self.proxy.port}", "/f"], 120)
        self.assertEqual(code, 0)
        # Every other test's dialog must find no system proxy.
        self.addCleanup(run_wine_program, ["reg", "delete", INTERNET_SETTINGS, "/v",
                                           "ProxyServer", "/f"], 120)

    def test_the_system_proxy_is_proposed_and_used_once_confirmed(self):
        self.write_address(dead_address(self))

        process = self.start()
        code, texts = driver("wait", SETTINGS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn(f"{IDC_PROXY}: 127.0.0.1:{self.proxy.port}\n", texts)
        for control, text in ((IDC_ADDRESS, f"127.0.0.1:{self.server.port}"),
                              (IDC_PROXY_USER, USER), (IDC_PROXY_PASSWORD, PASSWORD)):
            self.assertEqual(driver("type", SETTINGS_CAPTION, str(control), text)[0], 0)
        self.assertEqual(driver("check", SETTINGS_CAPTION, str(IDC_USE_PROXY), "1")[0], 0)
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDOK))[0], 0)
        self.assertEqual(process.wait(120), 0)
        self.assert_installed_through_the_proxy()
        self.stored_settings()


class AskingServer(LoopbackServer):
    """An update server that answers every request with 407 and Basic, as a proxy would, and
    keeps each request head."""

    def __init__(self):
        self.heads = []
        super().__init__()

    def _accepted(self, client):
        with client:
            head = read_head(client)
            if head is None:
                return
            self.heads.append(head)
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"updates\"\r\n"
                           b"Content-Length: 0\r\nConnection: close\r\n\r\n")


class ServerAskingForTheProxy(ProxyTest):
    """tinyproxy needs no sign-on and passes every header on: a 407 from the server behind it
    is the server's, and the stored proxy password must not reach it."""
    basic_auth = False

    def test_the_servers_407_gets_no_credentials(self):
        asking = AskingServer()
        self.addCleanup(asking.close)
        (self.dir / "setup.ini").write_bytes(
            (f"[server]\r\naddress=127.0.0.1:{asking.port}\r\n[proxy]\r\nenabled=1\r\n"
             f"server=127.0.0.1:{self.proxy.port}\r\nparams={token(USER, PASSWORD)}\r\n")
            .encode())
        process = self.start()
        code, texts = driver("wait", SETTINGS_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        self.assertIn(f"{IDC_INFO_TEXT}: HTTP Result (407) Вход на прокси-сервер требует сервер "
                      "обновлений, а не прокси-сервер: имя и пароль ему не отправляются\n", texts)
        self.assertEqual(driver("click", SETTINGS_CAPTION, str(IDCANCEL))[0], 0)
        code, texts = driver("wait", MESSAGE_CAPTION, "60000")
        self.assertEqual(code, 0, texts)
        # Nothing of the client was ever installed here.
        self.assertIn("Не удалось установить клиентскую часть программы.", texts)
        driver("click", MESSAGE_CAPTION, str(IDOK))
        self.assertEqual(process.wait(60), 0)
        self.assertTrue(asking.heads, "no request reached the server through tinyproxy")
        for head in asking.heads:
            self.assertNotIn(b"proxy-authorization", head.lower(), head)


if __name__ == "__main__":
    unittest.main()
