"""The private network of tests that need names and addresses of their own: a hosts file bound
over the machine's, only ever inside mount and network namespaces of the test's own
(`unshare --mount --net`, see tests/e2e/CMakeLists.txt)."""
import os
import pathlib
import subprocess


def in_private_namespaces():
    """Whether this process has mount and network namespaces other than its parent's (ctest,
    or whoever ran `unshare`)."""
    parent = os.getppid()
    return all(os.readlink(f"/proc/self/ns/{kind}") != os.readlink(f"/proc/{parent}/ns/{kind}")
               for kind in ("mnt", "net"))


def bind_hosts(folder, text):
    """Brings up the namespace's loopback and binds a hosts file holding localhost and `text`
    over /etc/hosts (in this mount namespace only); the file's path, to rewrite it later."""
    if not in_private_namespaces():
        raise RuntimeError("run under `unshare --mount --net`: the hosts file is bound over "
                           "the machine's")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = pathlib.Path(folder) / "hosts"
    hosts.write_text("127.0.0.1 localhost\n" + text)
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    return hosts
