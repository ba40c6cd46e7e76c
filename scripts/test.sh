#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer (a leak fails a test), runs every fuzz
# target briefly, and runs the tests of concurrent code under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)

# Each stage says how long it took, so a slow one shows in CI's output.
stage_started=$SECONDS
stage() {
  if [[ -n ${stage_name:-} ]]; then
    echo "== $stage_name took $((SECONDS - stage_started)) s"
  fi
  stage_name=$1
  stage_started=$SECONDS
  [[ -n $stage_name ]] && echo "== $stage_name"
  return 0
}
trap 'stage ""' EXIT

# Extra ctest arguments come from $ctest_args (the sanitizer stage leaves out the slow tests).
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 ${ctest_args:-}
}

stage "Linux build and tests"
build_and_test build

# Every report of a sanitizer fails the stage, also one from a program a test started and
# whose exit status that test does not look at (a leak found at the exit of setup).
sanitized() {
  local logs=$1; shift
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  "$@" || status=$?
  if compgen -G "$logs/*" >/dev/null; then
    echo "Sanitizer reports:"
    cat "$logs"/*
    status=1
  fi
  return "$status"
}

# Tests labelled "slow" (hundreds of loader runs, hundreds of MiB through the loader) run in the
# plain stage only: under the sanitizers they would take most of CI's time and reach no code
# the faster tests do not.
stage "Linux tests under AddressSanitizer and UndefinedBehaviorSanitizer"
logs=$PWD/build-asan-reports
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$logs/asan \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan \
  ctest_args="-LE slow" sanitized "$logs" build_and_test build-asan \
  -DLOADER_SANITIZE=address,undefined

stage "Windows cross build and tests under Wine"
bash scripts/test-windows.sh

stage "Fuzz targets, a few seconds each"
bash scripts/fuzz-smoke.sh

# Tests whose threads share state carry the label "concurrent" where they are registered
# (tests/CMakeLists.txt, tests/e2e/CMakeLists.txt).
stage "Concurrent tests under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON \
  -DLOADER_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target loader_tests network_tests setup update-server
logs=$PWD/build-tsan-reports
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan \
  sanitized "$logs" ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 \
  --no-tests=error -L concurrent
