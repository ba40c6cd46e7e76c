#!/usr/bin/env bash
# Installs the Debian packages of the Windows cross build and of its tests under Wine:
# the 32-bit MinGW-w64 tool chain, Wine with its 32-bit half, Xvfb, the tools to take
# screenshots, the proxy the loader goes through under Wine and the Russian locale the tests
# run in. Where the kernel cannot run 32-bit programs (or LOADER_WINE_VIA_QEMU=1), also
# qemu-user of version 10 or later from the backports of this Debian release, through which
# scripts/run-32bit.sh runs the 32-bit Wine. Quick when everything is there already.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/install-missing.sh"

packages=(
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools mingw-w64-i686-dev
  googletest cmake make perl dpkg-dev
  zstd python3  # the patches the unit tests apply are made at build time by the zstd command line
  # wine64 brings the native wineserver, so that only the programs themselves are emulated
  # where qemu runs them.
  wine wine32:i386 wine64 xvfb xauth x11-utils imagemagick tinyproxy
  locales
  # Proxy sign-on under Wine: Samba's ntlm_auth for Wine's NTLM, the 32-bit Kerberos libraries
  # for Wine's Kerberos, and the test realm's KDC and squid.
  winbind libkrb5-3:i386 libgssapi-krb5-2:i386 krb5-kdc krb5-admin-server krb5-user squid
)

update=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  update=(--update-anyway)
fi

install_missing_packages "${update[@]}" "${packages[@]}"

if ! locale -a 2>/dev/null | grep -qx 'ru_RU.utf8'; then
  echo "Generating the ru_RU.UTF-8 locale"
  if grep -q '^# *ru_RU.UTF-8 UTF-8' /etc/locale.gen; then
    sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  else
    echo 'ru_RU.UTF-8 UTF-8' >> /etc/locale.gen
  fi
  locale-gen >/dev/null
fi

# The rest is for kernels that refuse 32-bit programs (wine32 has brought the 32-bit loader),
# and for LOADER_WINE_VIA_QEMU=1, with which scripts/run-32bit.sh takes qemu-i386 on any kernel.
if [[ ${LOADER_WINE_VIA_QEMU:-0} != 1 ]] && /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  exit 0
fi
qemu_major() {
  command -v qemu-i386 >/dev/null && qemu-i386 --version | sed -n '1s/.*version \([0-9]*\)\..*/\1/p'
}
if (($(qemu_major || echo 0) >= 10)); then
  exit 0
fi

# The backports suite of this release, from the Debian mirror the machine already uses, pinned
# so that apt takes nothing from it but qemu-user.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(
  {
    # deb822 sources: the first stanza of type deb that carries the release itself.
    { cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | awk -v suite="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = " " substr($i, 7) " "
          else if ($i ~ /^URIs:/) uris = substr($i, 6)
          else if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
        }
        gsub(/[ \t]+/, " ", types); gsub(/[ \t]+/, " ", suites)
        if (types ~ / deb / && suites ~ (" " suite " ")) { split(uris, u, " "); print u[1] }
      }'
    # one-line sources
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
      sed -nE "s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+$codename[[:space:]].*/\2/p"
  } | sed -n '1p'
)
if [[ -z $mirror ]]; then
  echo "deps-windows.sh: no Debian mirror for $codename in the apt sources; cannot add" >&2
  echo "$codename-backports for qemu-user" >&2
  exit 1
fi
echo "Installing qemu-user from $codename-backports ($mirror)"
cat > /etc/apt/sources.list.d/tarvik-loader-backports.sources <<SRC
Types: deb
URIs: $mirror
Suites: $codename-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
cat > /etc/apt/preferences.d/tarvik-loader-backports <<PIN
Package: *
Pin: release n=$codename-backports
Pin-Priority: 1

Package: qemu-user
Pin: release n=$codename-backports
Pin-Priority: 500
PIN
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Without qemu-user-binfmt: nothing is registered for the whole machine.
apt-get install -y -qq --no-install-recommends qemu-user
if (($(qemu_major || echo 0) < 10)); then
  echo "deps-windows.sh: qemu-user from $codename-backports is older than version 10" >&2
  exit 1
fi
