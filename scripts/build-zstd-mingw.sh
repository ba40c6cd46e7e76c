#!/usr/bin/env bash
# Builds a static libzstd for the 32-bit MinGW-w64 cross build from Debian's own libzstd
# source package, the way build-openssl-mingw.sh builds OpenSSL. The result (include/zstd.h,
# zstd_errors.h, lib/libzstd.a) is cached in $ZSTD_MINGW_DIR, default
# /var/cache/tarvik-loader/zstd-mingw-v1, shared by every checkout on the machine, so it is
# built once per machine. A change of the options below needs a new default directory name,
# so that no machine keeps using an older build.
#
# The library is built without threads (the loader decodes on the download thread that
# receives the patch) and without the decoders of the pre-1.0 formats (no publisher makes
# those; they are code that reads outside input for nothing). The compressor stays in the
# archive, as in Debian's own library; a program takes from it only the objects it calls, the
# loader the decoder's.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${ZSTD_MINGW_DIR:-/var/cache/tarvik-loader/zstd-mingw-v1}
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

work=$(mktemp -d "${TMPDIR:-/tmp}/zstd-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "Fetching Debian's libzstd source package"
# A mirror may lack the sources of the newest (security) upload; fall back to the other
# versions the source lists know, newest first.
fetched=0
for version in "" $(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -rV); do
  if apt-get source -qq "libzstd${version:+=$version}" >/dev/null 2>&1; then
    fetched=1
    break
  fi
  rm -rf ./libzstd* ./zstd*
done
if ((!fetched)); then
  echo "cannot fetch the libzstd source package" >&2
  exit 1
fi
src=$(find . -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)
cd "$src/lib"

echo "Building libzstd $(basename "$src") for $arch-w64-mingw32"
make -s -j "$(nproc)" libzstd.a CC="$arch-w64-mingw32-gcc" AR="$arch-w64-mingw32-ar" \
  ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 \
  ZSTD_NO_ASM=1 MOREFLAGS="-O2" >/dev/null

rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include"
cp zstd.h zstd_errors.h "$prefix/include/"
cp libzstd.a "$prefix/lib/"
touch "$stamp"
echo "libzstd for MinGW is in $prefix"
