#!/usr/bin/env bash
# What verifying every installed byte costs: the 576 MiB set of run_loader_vs_curl.sh (64
# files of 1 MiB and 8 of 64 MiB) from update-server on 127.0.0.1, downloaded by the loader's
# own download threads (bench/signed_download_bench.cpp, Release build) into a fresh folder
# each round, without the signed facts of the files and with them (the SHA-256 of every file
# kept as it streams in, on the download threads, and compared at the gate), rounds taken in
# turn. Prints median and best wall time, processor time and their ratio. Asserts nothing.
#
# When the build also has a loader made with a release key (setup-signed, from the test
# key) and update-server records releases, the whole loader is measured the same way:
# `setup -u` (no key) against `setup-signed -u` on the same release served from a store.
# Usage: bash bench/run_signed_download_bench.sh [BUILD_DIR] [ROUNDS] [SCALE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/published_files.sh
build=${1:-build-bench}
rounds=${2:-5}
scale=${3:-1}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target update-server setup signed_download_bench >/dev/null
if cmake --build "$build" -j 2 --target setup-signed >/dev/null 2>&1; then
  signed_setup=$build/tests/setup-signed
else
  signed_setup=
fi

work=$(mktemp -d -p "${BENCH_WORK_DIR:-/var/tmp}")
server_pid=
store_pid=
stop_store_server() {
  if [[ -n $store_pid ]]; then kill "$store_pid" 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true; fi
  store_pid=
}
trap 'stop_update_server; stop_store_server; rm -rf "$work"' EXIT

make_published_files "$work/root" "$scale"
(cd "$work/root" && sha256sum -- *) > "$work/digests"
start_update_server "$build" "$work/root" "$work/port"
store_port=
if [[ -n $signed_setup && -f $build/test-release.key ]] &&
   "$build/server/update-server" record --store "$work/store" --root "$work/root" \
     --key "$build/test-release.key" >/dev/null 2>&1; then
  "$build/server/update-server" --store "$work/store" --listen 127.0.0.1:0 > "$work/store-port" 2>/dev/null &
  store_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/store-port" 2>/dev/null && break; sleep 0.05; done
  store_port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/store-port")
fi

echo "== 64 x $scale MiB + 8 x $((scale * 64)) MiB ($((scale * 576)) MiB) from update-server on 127.0.0.1"
echo "   $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $rounds rounds taken in turn"
python3 - "$rounds" "$work" "$build" "$port" "$((scale * 576))" "$signed_setup" "$store_port" <<'PY'
import os, re, shutil, statistics, subprocess, sys

sys.dont_write_bytecode = True  # nothing compiled left in the source tree
sys.path.insert(0, "bench")  # the script runs from the source root
from child_figures import run

rounds, work, build, port, mib = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
signed_setup, store_port = sys.argv[6], sys.argv[7]
names = sorted(os.listdir(f"{work}/root"))

def fresh(program):
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    os.makedirs(f"{work}/out")
    shutil.copy(program, f"{work}/out/{os.path.basename(program)}")
    return f"{work}/out/{os.path.basename(program)}"

def installed():
    return sum(os.path.getsize(f"{work}/out/{n}") for n in names if os.path.exists(f"{work}/out/{n}"))

def threads(mode):
    program = fresh(f"{build}/bench/signed_download_bench")
    os.sync()
    out = subprocess.run([program, "127.0.0.1", port, f"{work}/digests", mode], cwd=f"{work}/out",
                         check=True, capture_output=True, text=True).stdout
    wall, user, system = map(float, re.search(r"wall ([\d.]+) s, user ([\d.]+) s, system ([\d.]+) s", out).groups())
    if installed() != mib * 1024 * 1024:
        sys.exit(f"{mode}: {installed()} bytes installed instead of {mib} MiB")
    return wall, user + system

def loader(program, server_port):
    path = fresh(program)
    with open(f"{work}/out/{os.path.basename(program)}.ini", "wb") as ini:
        ini.write(f"[server]\r\naddress=127.0.0.1:{server_port}\r\n".encode())
    os.sync()
    wall, _ = run([path, "-u"], cwd=f"{work}/out", quiet=(0, 1, 2))
    if installed() != mib * 1024 * 1024:
        sys.exit(f"{program}: {installed()} bytes installed instead of {mib} MiB")
    return wall, None

measures = {
    "download threads, no signed facts": lambda: threads("plain"),
    "download threads, SHA-256 of every file": lambda: threads("signed"),
}
# The whole run of today's loader on the same set, for the scale of the figures above.
whole_run = "setup -u (no key), --root server"
if signed_setup and store_port:
    measures["setup -u (no key), release store"] = lambda: loader(f"{build}/setup", store_port)
    measures["setup-signed -u, release store"] = lambda: loader(signed_setup, store_port)

if not (signed_setup and store_port):
    measures[whole_run] = lambda: loader(f"{build}/setup", port)

results = {name: [] for name in measures}
for _ in range(rounds):
    for name, measure in measures.items():
        results[name].append(measure())
shutil.rmtree(f"{work}/out", ignore_errors=True)

print(f"{'run':42} {'median s':>9} {'MiB/s':>7} {'best s':>7} {'cpu s':>7}")
medians = {}
for name, figures in results.items():
    times = [t for t, _ in figures]
    cpus = [c for _, c in figures if c is not None]
    medians[name] = statistics.median(times)
    cpu = f"{statistics.median(cpus):7.3f}" if cpus else f"{'-':>7}"
    print(f"{name:42} {medians[name]:9.3f} {mib / medians[name]:7.0f} {min(times):7.3f} {cpu}")
pairs = [n for n in results if n != whole_run]
for plain, signed in zip(pairs[0::2], pairs[1::2]):
    print(f"ratio {signed} / {plain}: {medians[signed] / medians[plain]:.3f}x (median wall time)")
if whole_run in medians:
    added = medians[pairs[1]] - medians[pairs[0]]
    print(f"the hashing's added wall time ({added:.3f} s) on the whole run of today's loader: "
          f"{(medians[whole_run] + added) / medians[whole_run]:.3f}x (an estimate, not a measurement)")
PY
if [[ -z $store_port ]]; then
  echo "(no whole-loader figure: this build has no setup-signed, or update-server records no releases)"
fi
