#!/usr/bin/env bash
# The whole loader against curl on many small files and on a few large ones: `setup -u`
# (Release build, a fresh client directory each round) installing 2,000 files of 4 KiB, then
# 64 files of 1 MiB and 8 of 64 MiB (576 MiB), from update-server on 127.0.0.1, beside
# `curl --parallel` fetching the same downloads into files; the clients take turns, round
# after round. Further loader programs given after the rounds (an older build, say) join the
# turns, so that all meet the same load. Prints the median wall time, user and system CPU
# time and the peak resident memory (ru_maxrss) of each client. Asserts nothing.
# Usage: bash bench/run_many_files_bench.sh [BUILD_DIR] [ROUNDS] [LABEL=SETUP ...]
# (BENCH_SETS="small" or "large" runs one of the two sets only)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/published_files.sh
build=${1:-build-bench}
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target update-server setup >/dev/null

work=$(mktemp -d -p "${BENCH_WORK_DIR:-/var/tmp}")
server_pid=
trap 'stop_update_server; rm -rf "$work"' EXIT

for set in ${BENCH_SETS:-small large}; do
  stop_update_server
  rm -rf "$work/root"
  if [[ $set == small ]]; then
    mkdir -p "$work/root"
    for i in $(seq -w 1 2000); do head -c 4096 /dev/urandom > "$work/root/file$i.dat"; done
    cat "$work/root"/* > /dev/null
    title="2000 x 4 KiB (7.8 MiB)"
  else
    make_published_files "$work/root" 1
    title="64 x 1 MiB + 8 x 64 MiB (576 MiB)"
  fi
  start_update_server "$build" "$work/root" "$work/port"
  echo "== $title from update-server on 127.0.0.1"
  echo "   $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
       "$(curl --version | head -1 | cut -d' ' -f1-2), $rounds rounds taken in turn"
  python3 - "$rounds" "$work" "$build/setup" "$port" "$@" <<'PY'
import os, shutil, statistics, sys

sys.dont_write_bytecode = True  # nothing compiled left in the source tree
sys.path.insert(0, "bench")  # the script runs from the source root
from child_figures import run_with_usage

rounds, work, setup, port = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
others = [arg.split("=", 1) for arg in sys.argv[5:]]
names = sorted(os.listdir(f"{work}/root"))
expected = sum(os.path.getsize(f"{work}/root/{n}") for n in names)
urls = [f"http://127.0.0.1:{port}/project~downloadFile?LicGUID=bench&FileName={n}" for n in names]
# curl runs in its round's folder and writes there.
with open(f"{work}/curl.cfg", "w") as cfg:
    for url, name in zip(urls, names):
        cfg.write(f'url = "{url}"\noutput = "{name}"\n')

# Every round of every client gets a folder of its own, made afresh. The folders of the many
# small files stay until the set is done: ext4 without a journal passes over the inodes freed
# in the last dirty_expire_centisecs (600 s on some machines) when it allocates new ones, so
# removing a round's 2,000 files makes the creations of the next round scan past them, a cost
# of the benchmark's clean-up that a client installing into its folder never meets. The large
# files are few and big: their folders go after each round.
keep_folders = len(names) > 100
rounds_done = 0

def fresh_dir():
    global rounds_done
    rounds_done += 1
    folder = f"{work}/out{rounds_done}"
    os.makedirs(folder)
    return folder

def fresh_client(program):
    def prepare():
        folder = fresh_dir()
        shutil.copy(program, f"{folder}/setup")
        with open(f"{folder}/setup.ini", "wb") as ini:
            ini.write(f"[server]\r\naddress=127.0.0.1:{port}\r\n".encode())
        return folder
    return prepare

# As many at once as the loader runs (one thread per file).
clients = {"setup -u": (fresh_client(setup), ["./setup", "-u"])}
for label, program in others:
    clients[f"setup -u ({label})"] = (fresh_client(program), ["./setup", "-u"])
clients["curl --parallel into files"] = (fresh_dir, [
    "curl", "--silent", "--show-error", "--parallel", "--parallel-max", str(len(names)),
    "--parallel-immediate", "--config", f"{work}/curl.cfg"])

results = {name: [] for name in clients}
for _ in range(rounds):
    for name, (prepare, command) in clients.items():
        folder = prepare()
        os.sync()
        results[name].append(run_with_usage(command, cwd=folder, quiet=(0, 1, 2)))
        got = sum(os.path.getsize(f"{folder}/{n}") for n in names if os.path.exists(f"{folder}/{n}"))
        # curl keeps each reply body whole: the file plus 36 bytes of framing.
        if got not in (expected, expected + 36 * len(names)):
            log = f"{folder}/setup.log"
            said = [line for line in open(log, errors="replace").read().splitlines()
                    if not line.startswith("File:")] if os.path.exists(log) else []
            sys.exit(f"{name} wrote {got} bytes instead of {expected}; its log: {said}")
        if not keep_folders:
            shutil.rmtree(folder)
for done in range(1, rounds_done + 1):
    shutil.rmtree(f"{work}/out{done}", ignore_errors=True)

print(f"{'client':32} {'wall s':>7} {'user s':>7} {'sys s':>7} {'peak RSS MiB':>13}")
for name, figures in results.items():
    wall, user, system, peak = (statistics.median(f[i] for f in figures) for i in range(4))
    print(f"{name:32} {wall:7.3f} {user:7.3f} {system:7.3f} {max(f[3] for f in figures):13.1f}")
PY
done
