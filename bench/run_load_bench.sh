#!/usr/bin/env bash
# Load run: N loaders started at once against update-server and against nginx serving the
# static export, over HTTP and HTTPS, in the same run; prints requests per second, the time
# until the last loader finished, failed loaders and the server's peak memory. Asserts
# nothing. See bench/load_bench.py.
# Usage: bash bench/run_load_bench.sh [BUILD_DIR] [CLIENTS] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
clients=${2:-200}
rounds=${3:-3}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target update-server setup >/dev/null
# Every loader holds a few connections and files open, and so does each server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 bench/load_bench.py "$build" "$clients" "$rounds"
