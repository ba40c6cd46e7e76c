#!/usr/bin/env bash
# Installs the Debian packages of the Windows cross build and of its tests under Wine:
# the 32-bit MinGW-w64 tool chain, Wine with its 32-bit half, Xvfb, the tools to take
# screenshots, and the proxy the loader goes through under Wine; and the 64-bit tool chain with
# the 64-bit Wine, which run the tests where the kernel cannot execute 32-bit programs. Quick
# when everything is there already.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/install-missing.sh"

packages=(
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools mingw-w64-i686-dev
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  googletest cmake make perl dpkg-dev
  wine wine32:i386 wine64 xvfb xauth x11-utils imagemagick tinyproxy
)

update=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  update=(--update-anyway)
fi

install_missing_packages "${update[@]}" "${packages[@]}"
