"""The demo behind scripts/demo.sh."""
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOADER_BUILD_DIR", str(ROOT / "build"))
os.environ.setdefault("LOADER_SOURCE_DIR", str(ROOT))
# The end-to-end tests' harness and the helpers it imports.
sys.path[:0] = [str(ROOT / "tests" / "e2e"), str(ROOT / "tests" / "support")]
import harness  # noqa: E402

DEMO = pathlib.Path(os.environ["LOADER_BUILD_DIR"]) / "demo"

# The client stand-in prints what it was started with.
CLIENT = b"""#!/bin/sh
echo "tarvik.exe started with: $*"
for a in "$@"; do printf '%s\\n' "$a"; done > "$(dirname "$0")/started.txt"
"""


def title(text):
    print(f"\n\033[1m== {text}\033[0m" if sys.stdout.isatty() else f"\n== {text}", flush=True)


def check_installed(client_dir, files):
    """The demo fails, rather than only shows, when the first run did not do its job: every
    published file in place as published, and the client started with -x -vantrel."""
    for name, data in files.items():
        installed = client_dir / os.path.basename(name)
        if not installed.is_file() or installed.read_bytes() != data:
            raise SystemExit(f"{name} was not installed as published")
    started = client_dir / "started.txt"
    # The client runs on its own once the loader has started it.
    deadline = time.monotonic() + 10
    while not started.is_file() and time.monotonic() < deadline:
        time.sleep(0.1)
    if not started.is_file() or started.read_text().split() != ["-x", "-vantrel"]:
        raise SystemExit("the client was not started with -x -vantrel")
    print("  every published file is in place, and the client was started with -x -vantrel")


def main():
    shutil.rmtree(DEMO, ignore_errors=True)
    DEMO.mkdir(parents=True)
    harness.Certificates._dir = DEMO / "ca"
    # The demo's publisher signs with the key whose pin the demo's loader was built with.
    subprocess.run(["bash", str(ROOT / "tests/support/make_signing_ca.sh"), str(DEMO / "ca")],
                   check=True, env=harness.publisher_environment())

    title("Publishing a sample client with update-server")
    files = {
        "tarvik.exe": CLIENT,
        "basewin.pkg": harness.signed_image(b"basewin package"),
        "tarwin.pkg": harness.signed_image(b"tarwin package"),
        "bin/setup.dll": harness.signed_image(b"setup library"),
        "readme.txt": b"Tarvik client sample\r\n",
        # Big enough, and relayed slowly enough, for the progress line to show.
        "data/reference.dat": os.urandom(3 * 1024 * 1024),
    }
    server = harness.Published(files)
    shutil.copytree(server.root, DEMO / "published")
    front = harness.FrontServer(server.port, {"reference.dat": ("slow", 96 * 1024, 0.1)})
    for path in sorted((DEMO / "published").rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(DEMO / 'published')}  ({path.stat().st_size} bytes)")
    print(f"  served on 127.0.0.1:{server.port}; the loader talks to a throttling relay on "
          f"127.0.0.1:{front.port}")

    client_dir = DEMO / "client"
    client_dir.mkdir()
    shutil.copy(harness.SETUP_PINNED, client_dir / "setup")
    (client_dir / "setup.ini").write_bytes(
        f"[server]\r\naddress=127.0.0.1:{front.port}\r\n".encode())
    env = dict(os.environ, SSL_CERT_FILE=str(DEMO / "ca" / "ca.pem"))
    env.pop("DISPLAY", None)
    try:
        title(f"First run: {client_dir}/setup -x (an empty directory but for setup and setup.ini)")
        subprocess.run([str(client_dir / "setup"), "-x"], cwd=client_dir, env=env, check=True)
        time.sleep(0.5)
        title("The log, setup.log")
        print((client_dir / "setup.log").read_text("latin-1"), end="")
        title("The client directory now")
        for path in sorted(client_dir.iterdir()):
            print(f"  {path.name}")
        check_installed(client_dir, files)

        title("Second run: nothing to do")
        log_before = (client_dir / "setup.log").read_bytes()
        subprocess.run([str(client_dir / "setup")], cwd=client_dir, env=env, check=True)
        time.sleep(0.5)
        unchanged = (client_dir / "setup.log").read_bytes() == log_before
        print("  setup.log " + ("unchanged: no file needed downloading" if unchanged
                                else "changed"))
        if not unchanged:
            raise SystemExit("the second run wrote to the log: it downloaded again")
    finally:
        front.close()
        server.close()


if __name__ == "__main__":
    main()
