#!/usr/bin/env bash
# The loader's main job on the bundled sample: builds what is needed, publishes a sample
# client directory with update-server on 127.0.0.1, runs setup in a fresh directory pointed
# at it (first install, then a second run with nothing to do) and shows the log and the
# started client. Everything it makes goes under build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target setup-pinned update-server >/dev/null
exec python3 scripts/demo.py
