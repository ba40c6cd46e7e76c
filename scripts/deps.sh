#!/usr/bin/env bash
# Installs the Debian packages the Linux build, its tests and the demo need. Quick when
# everything is there already.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/install-missing.sh"

packages=(
  build-essential cmake pkg-config
  libgtest-dev libssl-dev openssl
  libzstd-dev  # patch updates: the loader applies zstd patches, the update server makes them
  zstd  # the patches of the tests and the benchmark are made by the zstd command line
  libx11-dev xvfb x11-utils
  osslsigncode tinyproxy curl
  nginx  # publishes the static export in the tests and the load benchmark
  python3
  systemd  # systemd-analyze checks the update-server unit
  iproute2 util-linux  # the IPv6 tests' private network and hosts file (ip, unshare)
  strace  # shows that each staged file is synced before it replaces the installed one
  fuse3 libfuse3-dev  # the power-cut test's file system, which forgets what was not synced
  clang libclang-rt-14-dev
  # Proxy sign-on: GSS-API to build with (NTLM through gss-ntlmssp), and a Kerberos realm and
  # squid for the tests.
  libkrb5-dev gss-ntlmssp krb5-kdc krb5-admin-server krb5-user squid
)

install_missing_packages "${packages[@]}"
