"""A Kerberos realm (MIT krb5-kdc) and a squid that signs its users on, for the proxy sign-on
tests. Everything lives in one temporary folder and listens on fixed ports of a loopback
that the tests own: run them in private mount and network namespaces (`unshare --mount
--net`), where they also bind their own /etc/hosts naming the proxy and the update server."""
import collections
import os
import pathlib
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse

from private_network import bind_hosts  # noqa: F401 (the tests bind their hosts through us)

DOMAIN = "tarvik.test"
REALM = "TARVIK.TEST"
PROXY_HOST = f"proxy.{DOMAIN}"
SERVER_HOST = f"updates.{DOMAIN}"
KDC_PORT = 88
PROXY_PORT = 3128
# The requests of our own that show squid has logged all before them (never the loader's).
MARK = re.compile(r" http://tarvik-logged-\d+\.invalid/$")
USER = "ivanov"
PASSWORD = "Zima-2026"
NTLM_DOMAIN = "TARVIK"
SERVICE = f"HTTP/{PROXY_HOST}@{REALM}"

AccessEntry = collections.namedtuple("AccessEntry", "port status user method url")

HERE = pathlib.Path(__file__).resolve().parent
SQUID_LIBEXEC = pathlib.Path("/usr/lib/squid")


def wait_for_port(port, process, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} did not listen on {port} within {timeout} s")


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue  # it ended meanwhile
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def running(pid):
    """Whether `pid` is still a live process (a zombie has ended)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def command_line(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return "?"


def wait_for_end(pids, what, timeout=10):
    """Waits until none of `pids` runs any more; fails naming those that still do after
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        alive = [pid for pid in pids if running(pid)]
        if not alive:
            return
        if time.monotonic() >= deadline:
            raise RuntimeError(f"{what} still running after {timeout} s: "
                               + "; ".join(f"{pid} ({command_line(pid)})" for pid in alive))
        time.sleep(0.02)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Realm:
    """The realm TARVIK.TEST: a KDC on 127.0.0.1:88, the proxy's service key in a keytab, and
    the user with a known password; `environment` points Kerberos at it and at a ticket cache
    of its own."""

    def __init__(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="sign-on-realm-"))
        self.folder.chmod(0o755)
        self.config = self.folder / "krb5.conf"
        self.config.write_text(
            "[libdefaults]\n"
            f" default_realm = {REALM}\n"
            " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            " dns_canonicalize_hostname = false\n rdns = false\n"
            "[realms]\n"
            f" {REALM} = {{\n  kdc = 127.0.0.1:{KDC_PORT}\n }}\n"
            "[domain_realm]\n"
            f" .{DOMAIN} = {REALM}\n {DOMAIN} = {REALM}\n")
        (self.folder / "kdc.conf").write_text(
            "[kdcdefaults]\n"
            f" kdc_ports = {KDC_PORT}\n kdc_tcp_ports = {KDC_PORT}\n"
            "[realms]\n"
            f" {REALM} = {{\n"
            f"  database_name = {self.folder}/principal\n"
            f"  key_stash_file = {self.folder}/stash\n"
            f"  acl_file = {self.folder}/kadm5.acl\n"
            " }\n"
            "[logging]\n"
            f" kdc = FILE:{self.folder}/kdc.log\n")
        self.keytab = self.folder / "proxy.keytab"
        self.user_keytab = self.folder / "user.keytab"
        self.cache = self.folder / "ccache"
        self.environment = dict(os.environ, KRB5_CONFIG=str(self.config),
                                KRB5_KDC_PROFILE=str(self.folder / "kdc.conf"),
                                KRB5CCNAME=f"FILE:{self.cache}")
        self.kdc = None
        try:
            self._run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "master-key-of-the-test"])
            for query in (f"addprinc -pw {PASSWORD} {USER}",
                          f"addprinc -randkey HTTP/{PROXY_HOST}",
                          f"ktadd -k {self.keytab} HTTP/{PROXY_HOST}",
                          f"ktadd -k {self.user_keytab} -norandkey {USER}"):
                self._run(["kadmin.local", "-r", REALM, "-q", query])
            # squid's helper runs as squid's user and must read the service key.
            shutil.chown(self.keytab, user="proxy")
            self.kdc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=self.environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            wait_for_port(KDC_PORT, self.kdc, "krb5kdc")
        except BaseException:
            self.close()
            raise

    def _run(self, command, **kwargs):
        result = subprocess.run(command, env=self.environment, capture_output=True, **kwargs)
        if result.returncode != 0:
            raise RuntimeError(f"{command[0]} failed: {result.stderr.decode(errors='replace')}")
        return result

    def kinit(self):
        """A ticket for the user in the realm's cache, as the user's logon would leave."""
        self._run(["kinit", "-k", "-t", str(self.user_keytab), f"{USER}@{REALM}"])

    def kdestroy(self):
        subprocess.run(["kdestroy", "-q"], env=self.environment, capture_output=True)

    def close(self):
        if self.kdc is not None:
            stop(self.kdc)
        shutil.rmtree(self.folder, ignore_errors=True)


class Squid:
    """squid on 127.0.0.1:3128 (the proxy's name is PROXY_HOST) asking for the schemes of
    `schemes` ("negotiate", "ntlm", "basic"), in that order, and letting only signed-on users
    through. Basic and NTLM know USER with PASSWORD; Negotiate takes tickets of `realm`."""

    def __init__(self, schemes, realm=None):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="sign-on-squid-"))
        self.folder.chmod(0o755)
        self.access_log = self.folder / "access.log"
        self.authorization_log = self.folder / "authorization.log"
        self.forgotten = 0
        self.marks = 0
        self.ntlm_log = self.folder / "ntlm.log"
        lines = [
            f"http_port 127.0.0.1:{PROXY_PORT}",
            f"pid_filename {self.folder}/squid.pid",
            # Client port (one per connection), result, user, method, address.
            "logformat signon %>p %Ss/%03>Hs %un %rm %ru",
            f"access_log stdio:{self.access_log} signon",
            # What each request carried in Proxy-Authorization ("-" for nothing).
            "logformat authorization %{Proxy-Authorization}>h",
            f"access_log stdio:{self.authorization_log} authorization",
            f"cache_log {self.folder}/cache.log",
            f"coredump_dir {self.folder}",
            "cache deny all", "cache_mem 4 MB", "shutdown_lifetime 0 seconds",
            "netdb_filename none", "pinger_enable off", "logfile_rotate 0",
            f"hosts_file /etc/hosts", "dns_nameservers 127.0.0.1", "dns_timeout 1 seconds",
        ]
        for scheme in schemes:
            if scheme == "negotiate":
                lines += [f"auth_param negotiate program {SQUID_LIBEXEC}/negotiate_kerberos_auth"
                          f" -k {realm.keytab} -s {SERVICE}",
                          "auth_param negotiate children 2 startup=1 idle=1",
                          "auth_param negotiate keep_alive on"]
            elif scheme == "ntlm":
                # The helper runs as squid's user: the system's Python and a copy it can read.
                helper = shutil.copy(HERE / "squid_ntlm_helper.py", self.folder)
                lines += [f"auth_param ntlm program /usr/bin/python3 {helper}"
                          f" {USER} {PASSWORD} {NTLM_DOMAIN}",
                          "auth_param ntlm children 2 startup=1 idle=1",
                          "auth_param ntlm keep_alive on"]
            elif scheme == "basic":
                passwords = self.folder / "passwords"
                digest = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], check=True,
                                        capture_output=True, text=True).stdout.strip()
                passwords.write_text(f"{USER}:{digest}\n")
                lines += [f"auth_param basic program {SQUID_LIBEXEC}/basic_ncsa_auth {passwords}",
                          "auth_param basic children 1 startup=1 idle=1",
                          "auth_param basic realm tarvik"]
        lines += ["acl signed_on proxy_auth REQUIRED", "http_access allow signed_on",
                  "http_access deny all"]
        (self.folder / "squid.conf").write_text("\n".join(lines) + "\n")
        proxy_user = pwd.getpwnam("proxy")
        for path in [self.folder, *self.folder.iterdir()]:
            os.chown(path, proxy_user.pw_uid, proxy_user.pw_gid)
        environment = dict(os.environ, NTLM_HELPER_LOG=str(self.ntlm_log))
        if realm is not None:
            environment.update(KRB5_CONFIG=str(realm.config))
        self.process = subprocess.Popen(
            ["squid", "-N", "-f", str(self.folder / "squid.conf")], env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(PROXY_PORT, self.process, "squid")
        except BaseException:
            self.close()
            raise

    def client_connections(self):
        """squid's ends of client connections it has not closed yet, as (local, remote, state)
        of /proc/net/tcp: accepted or waiting to be, or ended by the client only."""
        held = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for line in pathlib.Path(table).read_text().splitlines()[1:]:
                _, local, remote, state = line.split()[:4]
                # ESTABLISHED, SYN_RECV, CLOSE_WAIT
                if int(local.rsplit(":", 1)[1], 16) == PROXY_PORT and state in ("01", "03", "08"):
                    held.append((local, remote, state))
        return held

    def _logged_lines(self, timeout=10):
        """The access log's lines once squid has logged every request of the clients that have
        gone. squid logs a request when it is done with it, which may be a moment after its
        client had the reply and went: so first every client connection must be closed on
        squid's side, and then a request of our own, refused for want of credentials, must be
        logged, as squid does in order."""
        deadline = time.monotonic() + timeout
        while self.client_connections():
            if time.monotonic() >= deadline:
                raise RuntimeError(f"squid still holds client connections after {timeout} s: "
                                   f"{self.client_connections()}")
            time.sleep(0.02)
        self.marks += 1
        mark = f"http://tarvik-logged-{self.marks}.invalid/"
        with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=timeout) as probe:
            probe.sendall(f"GET {mark} HTTP/1.0\r\n\r\n".encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = probe.recv(4096)
                if not chunk:
                    break
                answer += chunk
        while True:
            lines = self.access_log.read_text().splitlines() if self.access_log.exists() else []
            if any(line.endswith(" " + mark) for line in lines):
                return lines
            if time.monotonic() >= deadline:
                raise RuntimeError(f"squid did not log {mark} within {timeout} s")
            time.sleep(0.02)

    def entries(self):
        """What squid logged of each request of the clients that have gone, since the last
        forget(), in order; the user is "-" for none."""
        lines = self._logged_lines()[self.forgotten:]
        # squid escapes the backslash of DOMAIN\user.
        return [AccessEntry(*line.replace("\\\\", "\\").split(maxsplit=4)) for line in lines
                if len(line.split()) == 5 and not MARK.search(line)]

    def authorizations(self):
        """The Proxy-Authorization of every request logged, in order (none left out)."""
        if not self.authorization_log.exists():
            return []
        # squid writes the value URL-escaped (the blank after the scheme as %20).
        return [urllib.parse.unquote(line)
                for line in self.authorization_log.read_text().splitlines() if line != "-"]

    def forget(self):
        """Later calls of entries() leave out what was logged so far."""
        self.forgotten = len(self._logged_lines())

    def cache_log(self):
        path = self.folder / "cache.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def close(self):
        # squid takes seconds to shut down politely; a test peer need not. Its helpers end
        # when their input closes with it, a moment later: until then one may still write its
        # log into the folder, or hold what the next test's squid needs.
        helpers = children(self.process.pid)
        self.process.kill()
        self.process.wait()
        wait_for_end(helpers, "squid's helpers after squid was killed")
        shutil.rmtree(self.folder, ignore_errors=True)
