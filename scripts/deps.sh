#!/usr/bin/env bash
# Installs the Debian packages the Linux build, its tests and the demo need. Quick when
# everything is there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libssl-dev openssl
  libx11-dev xvfb x11-utils
  osslsigncode tinyproxy curl
  nginx  # publishes the static export in the tests and the load benchmark
  python3
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
