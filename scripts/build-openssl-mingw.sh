#!/usr/bin/env bash
# Builds static OpenSSL 3 libraries for the 32-bit MinGW-w64 cross build from Debian's own
# openssl source package. The result (include/, lib/libssl.a, lib/libcrypto.a) is cached in
# $OPENSSL_MINGW_DIR, default /var/cache/tarvik-loader/openssl-mingw-v2, shared by every
# checkout on the machine, so it is built once per machine. A change of the options below
# needs a new default directory name, so that no machine keeps using an older build.
#
# The libraries read nothing from outside setup.exe: no configuration file (no-autoload-config),
# no engines, no dynamically loaded modules or providers (no-engine no-dso no-module), and the
# directories compiled in (OPENSSLDIR, ENGINESDIR, MODULESDIR) hold "<" and ">", which no
# Windows path can contain, so that no folder another user creates on the drive is ever looked
# at. Without engines, the libraries import no crypt32.dll: setup.exe loads that one by its
# full path itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=${OPENSSL_MINGW_DIR:-/var/cache/tarvik-loader/openssl-mingw-v2}
arch=i686
stamp=$prefix/.built
if [[ -f $stamp ]]; then
  exit 0
fi
# Several checkouts may ask at once: one builds, the others wait for its result.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [[ -f $stamp ]]; then
  exit 0
fi

# apt-get source needs a deb-src entry for the main Debian repository.
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat > /etc/apt/sources.list.d/debian-src.sources <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "Fetching Debian's openssl source package"
# A mirror may lack the sources of the newest (security) upload; fall back to the other
# versions the source lists know, newest first.
fetched=0
for version in "" $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
  if apt-get source -qq "openssl${version:+=$version}" >/dev/null 2>&1; then
    fetched=1
    break
  fi
  rm -rf ./openssl*
done
if ((!fetched)); then
  echo "cannot fetch the openssl source package" >&2
  exit 1
fi
src=$(find . -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
cd "$src"

echo "Building OpenSSL $(basename "$src") for $arch-w64-mingw32"
./Configure mingw no-shared no-tests no-asm no-autoload-config no-engine no-dso \
  no-module --cross-compile-prefix="$arch-w64-mingw32-" --prefix='/<none>' \
  --openssldir='/<none>' >/dev/null
make -s -j "$(nproc)" build_libs >/dev/null

rm -rf "$prefix"
mkdir -p "$prefix/lib"
cp -r include "$prefix/include"
cp libssl.a libcrypto.a "$prefix/lib/"
touch "$stamp"
echo "OpenSSL for MinGW is in $prefix"
