"""Load run: N loader processes (`setup -u`) started at once against update-server and against
nginx serving the static export of the same client, round after round in turn, over HTTP and
HTTPS; then the same requests replayed by curl, which costs the machine far less than N
loaders and so shows more of the servers. Prints requests per second, the time until the last
client finished, failures and the server's peak memory (peak over the whole run, workers
included). Asserts nothing.
Usage: python3 bench/load_bench.py BUILD_DIR [CLIENTS] [ROUNDS]"""
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = pathlib.Path(sys.argv[1]).resolve()
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 200
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
SETUP = build / "setup"
SERVER = build / "server" / "update-server"

work = pathlib.Path(tempfile.mkdtemp(prefix="load-bench-"))
started = []


def cleanup():
    for process in started:
        if process.poll() is None:
            process.terminate()
            process.wait()
    shutil.rmtree(work, ignore_errors=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def peak_memory_mib(pid):
    """Peak resident memory of a process and its children (nginx's workers), in MiB."""
    total = 0
    pids = [pid]
    children = pathlib.Path(f"/proc/{pid}/task/{pid}/children")
    if children.exists():
        pids += [int(p) for p in children.read_text().split()]
    for one in pids:
        status = pathlib.Path(f"/proc/{one}/status").read_text()
        total += int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    return total / 1024


def make_client_files(root):
    """A client of the usual shape: the program, its two packages, a library in a sub-folder
    and a few small files; 2.3 MiB in all."""
    files = {
        "tarvik.exe": os.urandom(512 * 1024),
        "basewin.pkg": os.urandom(1024 * 1024),
        "tarwin.pkg": os.urandom(640 * 1024),
        "bin/setup.dll": os.urandom(96 * 1024),
        "readme.txt": b"Tarvik client\r\n",
        "forms/main form.dat": os.urandom(24 * 1024),
        "forms/reports&prints.dat": os.urandom(16 * 1024),
        "data/settings.dat": os.urandom(4 * 1024),
    }
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return files


def make_certificates(directory):
    directory.mkdir()
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, cwd=directory)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Load Bench Root",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    (directory / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


def start_update_server(root, tls_files):
    arguments = [str(SERVER), "--root", str(root), "--listen", "127.0.0.1:0"]
    if tls_files:
        arguments += ["--tls-cert", str(tls_files[0]), "--tls-key", str(tls_files[1])]
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started.append(process)
    line = process.stdout.readline().decode()
    return process, int(line.rsplit(":", 1)[1])


def start_nginx(root, tls_files, name):
    directory = work / name
    directory.mkdir()
    port = free_port()
    arguments = [str(SERVER), "export", "--root", str(root), "--out", str(directory / "export"),
                 "--listen", f"127.0.0.1:{port}"]
    if tls_files:
        arguments += ["--tls-cert", str(tls_files[0]), "--tls-key", str(tls_files[1])]
    subprocess.run(arguments, check=True)
    temporary = directory / "temporary"
    temporary.mkdir()
    user = "user root;\n" if os.geteuid() == 0 else ""
    # One worker per core, and enough connections per worker for every loader's downloads at
    # once (the default 512 would drop some).
    (directory / "nginx.conf").write_text(
        f"{user}worker_processes {os.cpu_count()};\npid {directory}/nginx.pid;\n"
        "events { worker_connections 8192; }\nhttp {\n    access_log off;\n"
        + "".join(f"    {kind}_temp_path {temporary}/{kind};\n"
                  for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        + f"    include {directory}/export/nginx.conf;\n}}\n")
    process = subprocess.Popen(["nginx", "-p", str(directory), "-c", str(directory / "nginx.conf"),
                                "-e", str(directory / "error.log"), "-g", "daemon off;"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(process)
    wait_for_port(port)
    return process, port


def loader_round(address, files, environment):
    """Starts `clients` loaders at once; wall time until the last ended, and failures."""
    base = work / "loaders"
    shutil.rmtree(base, ignore_errors=True)
    base.mkdir()
    directories = []
    for n in range(clients):
        directory = base / f"{n:04}"
        directory.mkdir()
        os.link(work / "setup", directory / "setup")
        (directory / "setup.ini").write_bytes(f"[server]\r\naddress={address}\r\n".encode())
        directories.append(directory)
    begin = time.monotonic()
    processes = [subprocess.Popen([str(d / "setup"), "-u"], cwd=d, env=environment,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for d in directories]
    for process in processes:
        process.wait()
    elapsed = time.monotonic() - begin
    failed = 0
    for directory, process in zip(directories, processes):
        log = (directory / "setup.log").read_bytes() if (directory / "setup.log").exists() else b""
        complete = all((directory / os.path.basename(n)).exists() and
                       (directory / os.path.basename(n)).stat().st_size == len(d)
                       for n, d in files.items())
        if process.returncode != 0 or b"Failed" in log or b"Error" in log or not complete:
            failed += 1
    return elapsed, failed


def escaped(name):
    """"FileName" as the loader escapes it in its request."""
    for plain, escape in (("%", "%25"), ("\n", "%0a"), ("\r", "%0d"), (" ", "%20"), ("&", "%26"),
                          ("+", "%2b"), ("/", "%2f"), ("?", "%3f")):
        name = name.replace(plain, escape)
    return name


def replay_round(base_url, files, ca):
    """The requests of `clients` loaders replayed by one curl --parallel, 200 at a time, each
    on a connection of its own as the loader makes them; wall time and failed requests."""
    config = work / "replay.cfg"
    with open(config, "w") as out:
        out.write("globoff\n")
        for n in range(clients):
            guid = f"Vantrel-{n:032X}"
            out.write(f'url = "{base_url}/project~ClientFiles?LicGUID={guid}&Version=0"\n'
                      'output = "/dev/null"\n')
            for name in files:
                out.write(f'url = "{base_url}/project~downloadFile?LicGUID={guid}'
                          f'&FileName={escaped(name)}"\noutput = "/dev/null"\n')
    begin = time.monotonic()
    result = subprocess.run(["curl", "--silent", "--parallel", "--parallel-max", "200",
                             "--parallel-immediate", "--fail", "--cacert", str(ca),
                             "-H", "Connection: close", "--write-out", "%{http_code}\n",
                             "--config", str(config)], capture_output=True, text=True)
    elapsed = time.monotonic() - begin
    codes = result.stdout.split()
    failed = len([c for c in codes if c != "200"]) + clients * (1 + len(files)) - len(codes)
    return elapsed, failed


def main():
    root = work / "root"
    root.mkdir()
    files = make_client_files(root)
    shutil.copy(SETUP, work / "setup")
    ca, certificate, key = make_certificates(work / "certificates")
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("DISPLAY", "http_proxy", "HTTP_PROXY")}
    environment["SSL_CERT_FILE"] = str(ca)
    requests = clients * (1 + len(files))
    size = sum(len(d) for d in files.values()) / 2**20
    print(f"== {clients} loaders (setup -u) at once, {len(files)} files of {size:.1f} MiB each, "
          f"{requests} requests per round; {os.cpu_count()} cores, {rounds} rounds taken in turn")
    print(f"   {subprocess.run(['nginx', '-v'], capture_output=True, text=True).stderr.strip()}")
    print(f"{'server, clients':36} {'median s':>9} {'req/s':>7} {'best s':>7} {'req/s':>7} "
          f"{'failed':>7} {'peak RSS MiB':>13}")
    for tls in (False, True):
        tls_files = (certificate, key) if tls else None
        scheme = "https://" if tls else ""
        servers = {}
        process, port = start_update_server(root, tls_files)
        servers["update-server" + (" TLS" if tls else "")] = (process, port)
        process, port = start_nginx(root, tls_files, "nginx-tls" if tls else "nginx")
        servers["nginx export" + (" TLS" if tls else "")] = (process, port)
        results = {name: [] for name in servers}
        results.update({name + ", replayed": [] for name in servers})
        for _ in range(rounds):
            for name, (process, port) in servers.items():
                results[name].append(loader_round(f"{scheme}127.0.0.1:{port}", files, environment))
            for name, (process, port) in servers.items():
                base_url = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
                results[name + ", replayed"].append(replay_round(base_url, files, ca))
        for name, figures in results.items():
            times = [t for t, _ in figures]
            median, best = statistics.median(times), min(times)
            failed = sum(f for _, f in figures)
            print(f"{name:36} {median:9.2f} {requests / median:7.0f} {best:7.2f} "
                  f"{requests / best:7.0f} {failed:7} "
                  f"{peak_memory_mib(servers[name.split(',')[0]][0].pid):13.1f}")
        for process, _ in servers.values():
            process.send_signal(signal.SIGTERM if process.args[0] == str(SERVER) else signal.SIGQUIT)
            process.wait()


try:
    main()
finally:
    cleanup()
