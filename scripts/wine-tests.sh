#!/usr/bin/env bash
# wine-tests.sh [BUILD_DIR [CTEST_ARG...]]: runs the Windows test suite of a cross build
# (build-win/ by default) under Wine on a virtual X display, in a private prefix in
# BUILD_DIR/wineprefix, made anew unless LOADER_KEEP_WINEPREFIX=1 and one exists. Extra
# arguments go to ctest (-R wine.SettingsDialog runs one test). Starts 32-bit programs, so on a
# kernel that refuses them it must run under scripts/run-32bit.sh:
#   bash scripts/run-32bit.sh bash scripts/wine-tests.sh build-win -R wine.SettingsDialog
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(readlink -f "${1:-build-win}")
shift || true

export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all
# A Russian Windows, as the loader's users have: ANSI code page 1251, Russian system texts.
# Wine takes the Windows locale from LC_ALL.
export LANG=ru_RU.UTF-8
export LC_ALL=ru_RU.UTF-8
# Without Mono and Gecko: nothing of ours needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

# A new prefix for every suite run, as on a fresh machine: one that earlier runs left behind (a
# killed program, changed settings) has made a test's window calls hang for the length of a
# download.
if [[ ${LOADER_KEEP_WINEPREFIX:-0} != 1 || ! -f $WINEPREFIX/system.reg ]]; then
  wineserver --kill 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  started=$SECONDS
  echo "Creating the Wine prefix"
  wine wineboot --init >/dev/null 2>&1
  wineserver --wait
  echo "Wine prefix made in $((SECONDS - started)) s"
fi

# One virtual display for every test; Wine's windows need one, its unit tests do not mind.
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  bash -c 'ctest --test-dir "$1" --output-on-failure --timeout 600 "${@:2}"; status=$?
           wineserver --kill; exit $status' \
  _ "$build" "$@"
