#!/usr/bin/env bash
# The floor under the many-small-files benchmark: what 2,000 durable installs of 4 KiB cost
# the file system without the loader (bench/sync_floor.cpp), in fresh folders under
# BENCH_WORK_DIR (default /var/tmp), the modes taking turns round after round. Prints the
# median wall time and the system CPU time of each. Asserts nothing.
# Usage: bash bench/run_sync_floor.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
work=$(mktemp -d -p "${BENCH_WORK_DIR:-/var/tmp}")
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -pthread -o "$work/sync_floor" bench/sync_floor.cpp
echo "== 2000 x (create, write 4 KiB, fsync, rename) + one folder fsync, in $(df --output=fstype "$work" | tail -1)"
echo "   $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds taken in turn"
python3 - "$rounds" "$work" <<'PY'
import os, shutil, statistics, sys

sys.dont_write_bytecode = True
sys.path.insert(0, "bench")
from child_figures import run_with_usage

rounds, work = int(sys.argv[1]), sys.argv[2]
modes = {
    "one thread per file, all at once": ["threads", "0"],
    "one thread per file, 16 syncs at a time": ["threads", "16"],
    "one thread for all files in turn": ["serial"],
    "one thread per file, no sync at all": ["threads-nosync"],
    "synced before named (O_TMPFILE), unsafe": ["tmpfile", "0"],
}
results = {name: [] for name in modes}
# The folders stay until the end: files removed in between would make the next creations
# pass over their freed inodes (ext4 without a journal), which no install meets.
for round_number in range(rounds):
    for number, (name, arguments) in enumerate(modes.items()):
        folder = f"{work}/run{round_number}-{number}"
        os.makedirs(folder)
        os.sync()
        results[name].append(run_with_usage([f"{work}/sync_floor", folder, *arguments]))
print(f"{'mode':44} {'wall s':>7} {'sys s':>7}")
for name, figures in results.items():
    wall, _, system, _ = (statistics.median(f[i] for f in figures) for i in range(4))
    print(f"{name:44} {wall:7.3f} {system:7.3f}")
PY
