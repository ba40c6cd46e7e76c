#!/usr/bin/env bash
# The whole loader against curl on the same update: `setup -u` (Release build, a fresh client
# directory each round) installing 64 files of 1 MiB and 8 of 64 MiB from update-server on
# 127.0.0.1, beside `curl --parallel --parallel-max 72` fetching the same 72 downloads into
# files (and aria2c when it is installed), rounds taken in turn; then the same at four times
# the size. Prints median and best wall time and the peak resident memory of each client
# (ru_maxrss of the child, the figure /usr/bin/time -v reports). Asserts nothing.
# Usage: bash bench/run_loader_vs_curl.sh [BUILD_DIR] [ROUNDS] [SCALES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-5}
scales=${3:-"1 4"}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target update-server setup >/dev/null

work=$(mktemp -d -p "${BENCH_WORK_DIR:-/var/tmp}")
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

for scale in $scales; do
  stop_server
  rm -rf "$work/root"
  mkdir -p "$work/root"
  for i in $(seq -w 1 64); do head -c $((scale * 1024 * 1024)) /dev/urandom > "$work/root/small$i.bin"; done
  for i in $(seq 1 8); do head -c $((scale * 64 * 1024 * 1024)) /dev/urandom > "$work/root/large$i.bin"; done
  cat "$work/root"/* > /dev/null  # every client reads from the page cache

  "$build/server/update-server" --root "$work/root" --listen 127.0.0.1:0 > "$work/port" 2> /dev/null &
  server_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/port" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/port")

  echo "== 64 x $scale MiB + 8 x $((scale * 64)) MiB ($((scale * 576)) MiB) from update-server on 127.0.0.1"
  echo "   $(nproc) cores, $(curl --version | head -1 | cut -d' ' -f1-2), $rounds rounds taken in turn"
  python3 - "$rounds" "$work" "$build/setup" "$port" "$((scale * 576))" <<'PY'
import os, shutil, statistics, subprocess, sys, time

rounds, work, setup, port, mib = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
names = sorted(os.listdir(f"{work}/root"))
urls = [f"http://127.0.0.1:{port}/project~downloadFile?LicGUID=bench&FileName={n}" for n in names]
with open(f"{work}/curl.cfg", "w") as cfg:
    for url, name in zip(urls, names):
        cfg.write(f'url = "{url}"\noutput = "{work}/out/{name}"\n')
with open(f"{work}/aria2.txt", "w") as lst:
    for url, name in zip(urls, names):
        lst.write(f"{url}\n  out={name}\n")

def fresh_client():
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    os.makedirs(f"{work}/out")
    shutil.copy(setup, f"{work}/out/setup")
    with open(f"{work}/out/setup.ini", "wb") as ini:
        ini.write(f"[server]\r\naddress=127.0.0.1:{port}\r\n".encode())

def fresh_dir():
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    os.makedirs(f"{work}/out")

clients = {
    "setup -u": (fresh_client, [f"{work}/out/setup", "-u"]),
    "curl --parallel into files": (fresh_dir, [
        "curl", "--silent", "--show-error", "--parallel", "--parallel-max", "72",
        "--parallel-immediate", "--config", f"{work}/curl.cfg"]),
}
if shutil.which("aria2c"):
    clients["aria2c -j 72 -x 1"] = (fresh_dir, [
        "aria2c", "-q", "-j", "72", "-x", "1", "--file-allocation=none", "-d", f"{work}/out",
        "-i", f"{work}/aria2.txt"])

def run(command):
    """Wall time and peak resident memory (MiB) of one child process."""
    pid = os.fork()
    if pid == 0:
        os.chdir(f"{work}/out")
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.execvp(command[0], command)
    start = time.monotonic()
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    if status != 0:
        sys.exit(f"{command[0]} failed with status {status}")
    return elapsed, usage.ru_maxrss / 1024

results = {name: [] for name in clients}
for _ in range(rounds):
    for name, (prepare, command) in clients.items():
        prepare()
        os.sync()
        results[name].append(run(command))
        got = sum(os.path.getsize(f"{work}/out/{n}") for n in names if os.path.exists(f"{work}/out/{n}"))
        # curl and aria2c keep each reply body whole: the file plus 36 bytes of framing.
        if got not in (mib * 1024 * 1024, mib * 1024 * 1024 + 36 * len(names)):
            sys.exit(f"{name} wrote {got} bytes instead of {mib} MiB")
shutil.rmtree(f"{work}/out", ignore_errors=True)

print(f"{'client':28} {'median s':>9} {'MiB/s':>7} {'best s':>7} {'peak RSS MiB':>13}")
for name, figures in results.items():
    times = [t for t, _ in figures]
    median, best = statistics.median(times), min(times)
    peak = max(m for _, m in figures)
    print(f"{name:28} {median:9.3f} {mib / median:7.0f} {best:7.3f} {peak:13.1f}")
PY
done
