#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan and UBSan, build-fuzz/) and runs each of them.
#   scripts/fuzz-smoke.sh                 every target for 12 s (the test command does this)
#   scripts/fuzz-smoke.sh 60              every target for 60 s
#   FUZZ_RUNS=10000000 scripts/fuzz-smoke.sh [target...]
#                                         long campaign: each target until that many inputs,
#                                         in one background job at low priority
# Inputs that grew coverage are kept in build-fuzz/corpus/<target> and reused by the next
# run; a crash is saved in build-fuzz/artifacts/ and fails the script. docs/fuzzing.md has
# the details.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$PWD/${FUZZ_BUILD_DIR:-build-fuzz}
seconds=12
targets=()
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then seconds=$arg; else targets+=("$arg"); fi
done

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOADER_FUZZ=ON -DLOADER_TESTS=OFF -DLOADER_SANITIZE=address,undefined >/dev/null
if ! cmake --build "$build" --target fuzzers -j "$(nproc)" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi

bash fuzz/make_corpus.sh "$build" "$build/seeds"
# The signature check trusts the certificates the corpus was signed with.
export SSL_CERT_FILE=$build/seeds/ca/ca.pem
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

mkdir -p "$build/artifacts" "$build/logs"
failed=()
for target in "${targets[@]}"; do
  binary=$build/fuzz/fuzz_$target
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  options=(-timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  case $target in
    reply_head | reply_read) options+=(-dict="$PWD/fuzz/reply.dict") ;;
  esac
  if [[ -f fuzz/$target.dict ]]; then options+=(-dict="$PWD/fuzz/$target.dict"); fi
  dirs=("$corpus")
  [[ -d $build/seeds/$target ]] && dirs+=("$build/seeds/$target")
  log=$build/logs/$target.log

  if [[ -n ${FUZZ_RUNS:-} ]]; then
    # One job in a child process, below everybody else's priority. Leaks are looked for
    # when the job ends rather than after every input whose allocations do not balance
    # (the library's caches), which would scan the whole heap thousands of times.
    (cd "$build/logs" && nice -n 10 "$binary" -jobs=1 -runs="$FUZZ_RUNS" -detect_leaks=0 \
       "${options[@]}" "${dirs[@]}" >/dev/null 2>&1) || true
    mv -f "$build/logs/fuzz-0.log" "$log"
  else
    nice -n 10 "$binary" -max_total_time="$seconds" "${options[@]}" "${dirs[@]}" >"$log" 2>&1 \
      || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus_size=$(find "$corpus" -type f | wc -l)
  if grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*check failed:|.*runtime error:)|^INFO: libFuzzer: (deadly signal|timeout)' "$log" \
     || [[ -z $runs ]]; then
    failed+=("$target")
    echo "fuzz_$target: FAILED after ${runs:-?} inputs; log: $log"
    grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -5 || true
  else
    echo "fuzz_$target: ${runs} inputs, no finding (corpus ${corpus_size})"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
