#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds setup.exe and the tests with MinGW-w64
# and runs them under Wine on a virtual X display. Everything lives in build-win/: the cross
# build and a private Wine prefix (OpenSSL is built once per machine). Where the kernel cannot
# run 32-bit programs, the tests run a 64-bit build in build-win64/ under the 64-bit Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

bash scripts/deps-windows.sh
bash scripts/build-openssl-mingw.sh

# The end-to-end tests run setup.exe against the Linux update-server.
linux_build=${LOADER_LINUX_BUILD_DIR:-$root/build}
if [[ ! -f $linux_build/CMakeCache.txt ]]; then
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON >/dev/null
fi
cmake --build "$linux_build" -j "$(nproc)" --target update-server

# Cross-builds everything into build directory $1 with the tool chain file $2. The build finds
# the OpenSSL of its architecture itself (cmake/mingw-openssl.cmake: OPENSSL_MINGW_DIR or
# OPENSSL_MINGW64_DIR, else the cache folder that build-openssl-mingw.sh fills).
cross_build() {
  cmake -S . -B "$1" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$2" \
    -DLOADER_LINUX_BUILD_DIR="$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOADER_WERROR=ON >/dev/null
  cmake --build "$1" -j "$(nproc)"
  echo "cross build ($2) done after $((SECONDS - started)) s"
}

build=$root/build-win
cross_build "$build" mingw-w64-i686.cmake

# Runs the Windows ctest suite of build directory $1 under the Wine loader $2 in a prefix of
# architecture $3 (win32 or win64).
run_wine_tests() {
  local build=$1 wine=$2 arch=$3
  export WINEPREFIX=$build/wineprefix WINEARCH=$arch WINEDEBUG=-all
  # A Russian Windows, as the loader's users have: ANSI code page 1251, Russian system texts.
  # Wine takes the Windows locale from LC_ALL; the Linux locale itself need not exist.
  export LANG=ru_RU.UTF-8
  export LC_ALL=ru_RU.UTF-8
  # Without Mono and Gecko: nothing of ours needs them, and their installers would ask.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # A new prefix for every run, as on a fresh machine: one that earlier runs left behind (a
  # killed program, changed settings) has made a test's window calls hang for the length of a
  # download.
  wineserver --kill 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  echo "Creating the Wine prefix ($arch)"
  "$wine" wineboot --init >/dev/null 2>&1
  wineserver --wait

  # One virtual display for every test; Wine's windows need one, its unit tests do not mind.
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
    bash -c 'ctest --test-dir "$1" --output-on-failure --timeout 600 $2; status=$?; wineserver --kill; exit $status' \
    _ "$build" "${4:-}"
}

# Wine runs the 32-bit program in a 32-bit Linux process. Some kernels (virtual machines among
# them) have no 32-bit compatibility mode. There the 32-bit cross build above is the product
# check, and the tests run the 64-bit build of the same sources under the 64-bit Wine instead.
if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  run_wine_tests "$build" wine win32 "--repeat until-pass:2"
else
  echo "!! This machine cannot run 32-bit programs: the Windows tests under Wine run the 64-bit"
  echo "!! build of the same sources (build-win64/, wine64). The product is the 32-bit setup.exe"
  echo "!! cross-built above, which this machine cannot run."
  bash scripts/build-openssl-mingw.sh x86_64
  build64=$root/build-win64
  cross_build "$build64" mingw-w64-x86_64.cmake
  wine64=$(sed -n 's/^LOADER_WINE64:FILEPATH=//p' "$build64/CMakeCache.txt")
  # Started programs (the client stand-in) need the same loader.
  export WINELOADER=$wine64
  # A failed test gets one more run on both paths; ctest's output keeps the failure for
  # anyone to read. (The first dialog tests of a fresh prefix used to miss their window: the
  # driver's output pipe was held open by the wineserver it had started.)
  run_wine_tests "$build64" "$wine64" win64 "--repeat until-pass:2"
fi
echo "Windows stage took $((SECONDS - started)) s"
