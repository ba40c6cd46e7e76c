#!/usr/bin/env bash
# What recording a release with patches costs: the 576 MiB set of published_files.sh (64
# files of 1 MiB and 8 of 64 MiB, random bytes) recorded as release 1, then every file
# changed a little (16 bytes overwritten at four places) and recorded as release 2, which
# makes for each file a patch from release 1 and tries one from nothing (random bytes do not
# compress: it stops at the share). Prints each record's wall time, processor time and peak
# resident memory (`/usr/bin/time`), the patches offered and their bytes against the files'.
# Asserts nothing.
# Usage: bash bench/run_patch_record_bench.sh [BUILD_DIR] [SCALE] [RECORD OPTIONS...]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/published_files.sh
build=${1:-build-bench}
scale=${2:-1}
shift $(($# < 2 ? $# : 2))

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 2 --target update-server >/dev/null
server=$build/server/update-server

work=$(mktemp -d -p "${BENCH_WORK_DIR:-/var/tmp}")
trap 'rm -rf "$work"' EXIT
make_published_files "$work/root" "$scale"
mkdir "$work/keys"
"$server" keygen --key "$work/keys/release.key" >/dev/null

record() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    "$server" record --store "$work/store" --root "$work/root" --key "$work/keys/release.key" "$@" \
    >/dev/null 2>"$work/record.err"
  read -r wall user system peak < "$work/time"
  printf '%-28s %8.1f s wall %8.1f s cpu %8.1f MiB peak RSS   %s\n' "$label" "$wall" \
    "$(echo "$user + $system" | bc)" "$(echo "scale=1; $peak / 1024" | bc)" \
    "$(sed -n 's/^update-server record: //p' "$work/record.err")"
}

label="release 1 (first)" record "$@"
for file in "$work"/root/*; do
  size=$(stat -c %s "$file")
  for part in 1 3 5 7; do
    head -c 16 /dev/urandom | dd of="$file" bs=1 seek=$((size / 8 * part)) conv=notrunc status=none
  done
done
label="release 2 (small changes)" record "$@"

files=$(du -b -c "$work"/root/* | tail -1 | cut -f1)
list=$work/store/releases/2/release.list
patches=$(awk -F'\t' '$1 == "patch" { n++; bytes += $5 } END { printf "%d %d", n, bytes }' "$list")
read -r count bytes <<< "$patches"
echo "patches listed in release 2: $count, $bytes bytes for $files bytes of files" \
  "($(echo "scale=4; 100 * $bytes / $files" | bc) %)"
