#!/usr/bin/env bash
# A download of one large file from update-server over loopback, through a relay that cuts
# the link at a given share of the reply; then the rerun that continues it. Prints the bytes
# and time of the rerun beside the file's size and beside a whole download of the same file
# in the same run (the baseline). Asserts nothing.
# Usage: bash bench/run_resume_bench.sh [BUILD_DIR] [SIZE_MIB] [CUT_PERCENT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-160}
cut_percent=${3:-60}

cmake --build "$build" -j 2 --target setup update-server >/dev/null

LOADER_BUILD_DIR=$build LOADER_SOURCE_DIR=$PWD PYTHONDONTWRITEBYTECODE=1 \
PYTHONPATH=tests/e2e:tests/support python3 - "$size_mib" "$cut_percent" <<'PY'
import random, sys, time
from harness import Certificates, CountingRelay, LoaderDir, Published

size = int(sys.argv[1]) << 20
cut = int(sys.argv[2])
data = random.Random("bench").randbytes(size)
Certificates.directory()  # made once, outside the timed runs
server = Published({"big.bin": data})
relay = CountingRelay(server.port)
try:
    def run(loader):
        relay.take_count()
        started = time.monotonic()
        loader.run("-u", timeout=600)
        return relay.take_count(), time.monotonic() - started

    whole_loader = LoaderDir(address=f"127.0.0.1:{relay.port}")
    whole_bytes, whole_time = run(whole_loader)
    whole_loader.close()

    loader = LoaderDir(address=f"127.0.0.1:{relay.port}")
    relay.cut_after = size * cut // 100
    cut_bytes, cut_time = run(loader)
    relay.cut_after = None
    rest_bytes, rest_time = run(loader)
    installed = (loader.path / "big.bin").read_bytes() == data
    loader.close()

    print(f"file: {size} bytes ({size >> 20} MiB), link cut after {cut} % of the reply")
    print(f"whole download (baseline): {whole_bytes:>11} bytes in {whole_time:6.2f} s")
    print(f"run 1, cut:                {cut_bytes:>11} bytes in {cut_time:6.2f} s")
    print(f"run 2, resumed:            {rest_bytes:>11} bytes in {rest_time:6.2f} s"
          f" = {100 * rest_bytes / size:.1f} % of the file's size, "
          f"{100 * rest_time / whole_time:.0f} % of the baseline's time; installed intact: {installed}")
finally:
    relay.close()
    server.close()
    Certificates.cleanup()
PY
