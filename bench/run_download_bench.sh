#!/usr/bin/env bash
# Downloads 64 files of 1 MiB and 8 of 64 MiB from update-server over loopback, all at once,
# with the loader's request driver (one thread per file) and with curl --parallel, in the
# same run, and prints time, throughput and peak memory of each. Asserts nothing.
# Usage: bash bench/run_download_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-3}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target update-server download_bench >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root"
for i in $(seq -w 1 64); do head -c $((1024 * 1024)) /dev/urandom > "$work/root/small$i.bin"; done
for i in $(seq 1 8); do head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/root/large$i.bin"; done
cat "$work/root"/* > /dev/null  # both clients read from the page cache

"$build/server/update-server" --root "$work/root" --listen 127.0.0.1:0 > "$work/port" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/port" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/port")

: > "$work/curl.cfg"
for f in "$work/root"/*; do
  name=$(basename "$f")
  printf 'url = "http://127.0.0.1:%s/project~downloadFile?LicGUID=bench&FileName=%s"\noutput = "/dev/null"\n' \
    "$port" "$name" >> "$work/curl.cfg"
done

echo "== 64 x 1 MiB + 8 x 64 MiB (576 MiB) over loopback from update-server, $(nproc) cores"
echo "   curl: $(curl --version | head -1 | cut -d' ' -f1-2)"
# Wall time and peak resident memory of one child process, measured the same way for both.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
result = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, text=True)
elapsed = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(result.stdout, end="")
print(f"  process: {elapsed:.3f} s wall = {576 / elapsed:.0f} MiB/s, peak RSS {peak:.1f} MiB, "
      f"exit {result.returncode}")
PY
}
for round in $(seq 1 "$rounds"); do
  echo "-- round $round"
  measure "$build/bench/download_bench" 127.0.0.1 "$port" 1
  echo "curl --parallel --parallel-max 72: 576 MiB"
  measure curl --silent --show-error --no-progress-meter --parallel --parallel-max 72 \
    --parallel-immediate --config "$work/curl.cfg"
done
