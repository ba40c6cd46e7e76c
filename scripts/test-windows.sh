#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds setup.exe and the tests with MinGW-w64
# and runs them under Wine on a virtual X display. Everything lives in build-win/: the
# OpenSSL build (built once), the cross build and a private Wine prefix.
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

build=$root/build-win
openssl_dir=${OPENSSL_MINGW_DIR:-/var/cache/tarvik-loader/openssl-mingw-v2}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
  -DLOADER_OPENSSL_MINGW_DIR="$openssl_dir" -DLOADER_LINUX_BUILD_DIR="$linux_build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "cross build done after $((SECONDS - started)) s"

# Wine runs the 32-bit program in a 32-bit Linux process. Some kernels (virtual machines among
# them) have no 32-bit compatibility mode: there the cross build above is all this stage can
# check, and it says so loudly rather than failing on "Exec format error" or passing silently.
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  echo "!! This machine cannot run 32-bit Linux programs, so Wine cannot run setup.exe here."
  echo "!! The Windows tests under Wine were NOT run; only the cross build was checked."
  echo "Windows stage took $((SECONDS - started)) s"
  exit 0
fi

export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all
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
echo "Creating the Wine prefix"
wineboot --init >/dev/null 2>&1
wineserver --wait

# One virtual display for every test; Wine's windows need one, its unit tests do not mind.
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  bash -c 'ctest --test-dir "$1" --output-on-failure --timeout 600; status=$?; wineserver --kill; exit $status' \
  _ "$build"
echo "Windows stage took $((SECONDS - started)) s"
