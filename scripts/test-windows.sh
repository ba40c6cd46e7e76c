#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the 32-bit setup.exe and the tests with
# MinGW-w64 and runs them under the 32-bit Wine on a virtual X display. Everything lives in
# build-win/: the cross build and a private Wine prefix (OpenSSL is built once per machine).
# Where the kernel refuses 32-bit programs, the Wine runs go through qemu-i386 in a private
# user namespace (scripts/run-32bit.sh; LOADER_WINE_VIA_QEMU=1 takes that path on any kernel);
# where neither works, the stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

bash scripts/deps-windows.sh
bash scripts/build-openssl-mingw.sh
bash scripts/build-zstd-mingw.sh

# The end-to-end tests run setup.exe against the Linux update-server.
linux_build=${LOADER_LINUX_BUILD_DIR:-$root/build}
if [[ ! -f $linux_build/CMakeCache.txt ]]; then
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADER_WERROR=ON >/dev/null
fi
cmake --build "$linux_build" -j "$(nproc)" --target update-server

# The build finds its OpenSSL and libzstd itself (cmake/mingw-openssl.cmake: OPENSSL_MINGW_DIR,
# cmake/mingw-zstd.cmake: ZSTD_MINGW_DIR, else the cache folders that the build scripts fill).
# Their cached choices are dropped on every run, so that an existing build-win/ follows the
# variables as the build scripts just did.
build=$root/build-win
cmake -S . -B "$build" -U LOADER_OPENSSL_MINGW_DIR -U LOADER_ZSTD_MINGW_DIR \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
  -DLOADER_LINUX_BUILD_DIR="$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOADER_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "cross build done after $((SECONDS - started)) s"

echo "The program under test: $(file -b "$build/setup.exe")"
# Asked of run-32bit.sh itself, which decides the path the tests take.
bash scripts/run-32bit.sh --which
status=0
bash scripts/run-32bit.sh bash scripts/wine-tests.sh "$build" || status=$?
echo "Windows stage took $((SECONDS - started)) s"
exit "$status"
