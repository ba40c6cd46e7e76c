"""Publishing the client for many users: update-server under a crowd of slow clients, and the
static export served by a real nginx."""
import os
import resource
import selectors
import socket
import threading
import time
import unittest

from harness import Certificates, LoaderDir, Published, sample_client_files


def setUpModule():
    global SAMPLE
    SAMPLE = sample_client_files()
    # A thousand sockets of our own, and nginx's, need more than the usual 1024 descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def tearDownModule():
    Certificates.cleanup()


def thread_count(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Tricklers:
    """`count` connections to a port, each sending one more byte of a request head every
    `every` seconds and never finishing it. A connection the server ends is opened again at
    once, so the crowd stays the same size for as long as it runs."""

    HEAD = b"GET /project~ClientFiles?LicGUID=Vantrel-0&Version=0 HTTP/1.1\r\nHost: x\r\n"

    def __init__(self, port, count, every):
        self.port, self.count, self.every = port, count, every
        self.opened = 0
        self.ended_by_server = 0
        self._stop = threading.Event()
        self._selector = selectors.DefaultSelector()
        self._sent = {}
        for _ in range(count):
            self._open()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", self.port))
        self._selector.register(connection, selectors.EVENT_READ)
        self._sent[connection] = 0
        self.opened += 1

    def _close(self, connection):
        self._selector.unregister(connection)
        del self._sent[connection]
        connection.close()

    def _run(self):
        next_byte = time.monotonic()
        while not self._stop.is_set():
            for key, _ in self._selector.select(timeout=max(0.0, next_byte - time.monotonic())):
                # Whatever the server says (a 408, or its close), it has let go of us.
                self._close(key.fileobj)
                self.ended_by_server += 1
                self._open()
            if time.monotonic() >= next_byte:
                next_byte += self.every
                for connection, sent in list(self._sent.items()):
                    try:
                        connection.send(self.HEAD[sent % len(self.HEAD):][:1])
                        self._sent[connection] = sent + 1
                    except OSError:
                        pass  # not connected yet, or already ended: the read side tells
        for connection in list(self._sent):
            self._close(connection)

    def close(self):
        self._stop.set()
        self._thread.join(30)


class CrowdOfSlowClients(unittest.TestCase):
    """A thousand connections that trickle a byte every two seconds, opened again whenever
    the server drops them, do not keep a loader from being served."""

    LIMIT = 256

    def test_a_loader_run_completes_while_the_crowd_holds_on(self):
        server = Published(SAMPLE, extra_args=["--max-connections", str(self.LIMIT),
                                               "--head-timeout", "3"])
        self.addCleanup(server.close)
        crowd = Tricklers(server.port, 1000, every=2)
        self.addCleanup(crowd.close)
        loader = LoaderDir(address=f"127.0.0.1:{server.port}")
        self.addCleanup(loader.close)

        # Let the crowd fill every slot and the queue behind it first.
        time.sleep(4)
        most_threads = thread_count(server.process.pid)
        started = time.monotonic()
        process = loader.start("-u")
        while process.poll() is None and time.monotonic() - started < 120:
            most_threads = max(most_threads, thread_count(server.process.pid))
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        if process.poll() is None:
            process.kill()
        _, stderr = process.communicate()
        self.assertEqual(process.returncode, 0, stderr.decode())
        print(f"\nloader run with the crowd: {elapsed:.1f} s, server threads at most "
              f"{most_threads}, crowd connections ended by the server {crowd.ended_by_server}")

        for name, data in SAMPLE.items():
            local = loader.path / os.path.basename(name)
            self.assertTrue(local.exists(), name)
            self.assertEqual(local.read_bytes(), data, name)
        self.assertNotIn("Failed to install Updates", loader.log)
        # The served connections stayed at the limit (plus the main and accepting threads),
        # and the deadline, not the crowd, decided when a slot came free.
        self.assertLessEqual(most_threads, self.LIMIT + 2)
        self.assertGreater(crowd.ended_by_server, self.LIMIT)
        # Three rounds of the crowd ahead of each of the two request stages, with room for a
        # busy machine: far below what a server without deadlines would need (forever).
        self.assertLess(elapsed, 90)


if __name__ == "__main__":
    unittest.main()
