#!/usr/bin/env bash
# Downloads 64 files of 1 MiB and 8 of 64 MiB from update-server over loopback, all at once,
# with the loader's request driver (one thread per file, each download's content decoded as
# it arrives and dropped, without the disk) and with curl --parallel, in the same run, round
# after round in turn, and prints time, throughput and peak memory of each. Asserts nothing.
# Usage: bash bench/run_download_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/published_files.sh
build=${1:-build-bench}
rounds=${2:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target update-server download_bench >/dev/null

work=$(mktemp -d)
server_pid=
trap 'stop_update_server; rm -rf "$work"' EXIT

mkdir -p "$work/out"
make_published_files "$work/root" 1
start_update_server "$build" "$work/root" "$work/port"

: > "$work/null.cfg"
: > "$work/files.cfg"
for f in "$work/root"/*; do
  name=$(basename "$f")
  url="http://127.0.0.1:$port/project~downloadFile?LicGUID=bench&FileName=$name"
  printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$work/null.cfg"
  printf 'url = "%s"\noutput = "%s/out/%s"\n' "$url" "$work" "$name" >> "$work/files.cfg"
done

echo "== 64 x 1 MiB + 8 x 64 MiB (576 MiB) over loopback from update-server"
echo "   $(nproc) cores, $(curl --version | head -1 | cut -d' ' -f1-2), $rounds rounds taken in turn"
"$build/bench/download_bench" --tls-context-cost

python3 - "$rounds" "$work" "$build/bench/download_bench" "$port" <<'PY'
import os, statistics, sys

sys.dont_write_bytecode = True  # nothing compiled left in the source tree
sys.path.insert(0, "bench")  # the script runs from the source root
from child_figures import run

rounds, work, bench, port = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
curl = ["curl", "--silent", "--show-error", "--no-progress-meter", "--parallel",
        "--parallel-max", "72", "--parallel-immediate", "--config"]
clients = {
    "loader driver, streamed": [bench, "127.0.0.1", port],
    "curl --parallel to /dev/null": curl + [f"{work}/null.cfg"],
    "curl --parallel to files": curl + [f"{work}/files.cfg"],
}
MIB = 576

results = {name: [] for name in clients}
for _ in range(rounds):
    for name, command in clients.items():
        for entry in os.scandir(f"{work}/out"):
            os.unlink(entry.path)
        results[name].append(run(command))

print(f"{'client':32} {'median s':>9} {'MiB/s':>7} {'best s':>7} {'MiB/s':>7} {'peak RSS MiB':>13}")
for name, figures in results.items():
    times = [t for t, _ in figures]
    median, best = statistics.median(times), min(times)
    peak = max(m for _, m in figures)
    print(f"{name:32} {median:9.3f} {MIB / median:7.0f} {best:7.3f} {MIB / best:7.0f} {peak:13.1f}")
PY
