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

# What a later stage builds is built ahead, beside the tests of the stage before, at the lowest
# processor and disk priority: it takes only what those tests leave idle (most of them wait on
# servers, timers and child processes much of the time), and the stage's own build step then
# finds its tree up to date. A build ahead that fails is shown, and its stage builds again, so
# that the errors stand in that stage. One build per tree at a time: a stage first waits for
# the build ahead of its tree.
declare -A ahead_pid=()
ahead() {
  local name=$1; shift
  # A session of its own, so that the whole build can be ended with the script.
  # Without the sanitizers' options of the stage that starts it: its reports are that stage's.
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS \
    setsid bash -c 'started=$SECONDS; status=0; ionice -c 3 nice -n 19 "$@" || status=$?
                  echo "(built ahead in $((SECONDS - started)) s, status $status)"; exit $status' \
    _ "$@" >"build-ahead-$name.log" 2>&1 </dev/null &
  ahead_pid[$name]=$!
}
caught_up() {
  local name=$1 waited=$SECONDS status=0
  wait "${ahead_pid[$name]}" || status=$?
  unset "ahead_pid[$name]"
  echo "Build ahead of $name: $(tail -n 1 "build-ahead-$name.log"), waited $((SECONDS - waited)) s"
  if ((status)); then
    cat "build-ahead-$name.log"
  fi
  return 0
}
end_builds_ahead() {
  local pid
  for pid in "${ahead_pid[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
}
trap 'end_builds_ahead; stage ""' EXIT

configure_sanitized() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON \
    -DLOADER_SANITIZE="$2" >/dev/null
}

# Extra ctest arguments come from $ctest_args (the sanitizer stage leaves out the slow tests);
# $then_ahead names a function that starts the builds ahead once this tree is built.
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  [[ -n ${then_ahead:-} ]] && "$then_ahead"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 ${ctest_args:-}
}

# The sanitizer tree while the plain tests run.
ahead_of_sanitizers() {
  ahead asan bash -c "$(declare -f configure_sanitized)"'
    configure_sanitized build-asan address,undefined && cmake --build build-asan -j "$1"' _ "$jobs"
}
# The Windows stage's packages, OpenSSL for MinGW and the cross build while the sanitizer
# tests run (the cross build takes update-server from build/, built by now).
ahead_of_windows() {
  ahead windows bash scripts/test-windows.sh --build-only
}

stage "Linux build and tests"
then_ahead=ahead_of_sanitizers build_and_test build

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
caught_up asan
logs=$PWD/build-asan-reports
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$logs/asan \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan \
  ctest_args="-LE slow" then_ahead=ahead_of_windows sanitized "$logs" build_and_test build-asan \
  -DLOADER_SANITIZE=address,undefined

# The fuzz targets while the Wine tests run, the ThreadSanitizer tree while the fuzz targets
# run (one at a time, each keeps one core busy).
tsan_targets=(loader_tests network_tests setup update-server)
stage "Windows cross build and tests under Wine"
caught_up windows
ahead fuzz bash scripts/fuzz-smoke.sh --build-only
bash scripts/test-windows.sh

stage "Fuzz targets, a few seconds each"
caught_up fuzz
ahead tsan bash -c "$(declare -f configure_sanitized)"'
  configure_sanitized build-tsan thread && cmake --build build-tsan -j "$1" --target "${@:2}"' \
  _ "$jobs" "${tsan_targets[@]}"
bash scripts/fuzz-smoke.sh

# Tests whose threads share state carry the label "concurrent" where they are registered
# (tests/CMakeLists.txt, tests/e2e/CMakeLists.txt).
stage "Concurrent tests under ThreadSanitizer"
caught_up tsan
configure_sanitized build-tsan thread
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
logs=$PWD/build-tsan-reports
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan \
  sanitized "$logs" ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 \
  --no-tests=error -L concurrent
