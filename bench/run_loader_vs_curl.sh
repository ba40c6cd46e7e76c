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
. bench/published_files.sh
build=${1:-build-bench}
rounds=${2:-5}
scales=${3:-"1 4"}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target update-server setup >/dev/null

work=$(mktemp -d -p "${BENCH_WORK_DIR:-/var/tmp}")
server_pid=
trap 'stop_update_server; rm -rf "$work"' EXIT

for scale in $scales; do
  stop_update_server
  rm -rf "$work/root"
  make_published_files "$work/root" "$scale"
  start_update_server "$build" "$work/root" "$work/port"

  echo "== 64 x $scale MiB + 8 x $((scale * 64)) MiB ($((scale * 576)) MiB) from update-server on 127.0.0.1"
  echo "   $(nproc) cores, $(curl --version | head -1 | cut -d' ' -f1-2), $rounds rounds taken in turn"
  python3 - "$rounds" "$work" "$build/setup" "$port" "$((scale * 576))" <<'PY'
import os, shutil, statistics, sys

sys.dont_write_bytecode = True  # nothing compiled left in the source tree
sys.path.insert(0, "bench")  # the script runs from the source root
from child_figures import run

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

results = {name: [] for name in clients}
for _ in range(rounds):
    for name, (prepare, command) in clients.items():
        prepare()
        os.sync()
        results[name].append(run(command, cwd=f"{work}/out", quiet=(0, 1, 2)))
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
