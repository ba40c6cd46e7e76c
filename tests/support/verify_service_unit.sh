#!/usr/bin/env bash
# Checks contrib/update-server.service as systemd reads it, with ExecStart pointing at the
# update-server of this build: no warning of `systemd-analyze verify` (it exits 0 for an
# unknown key or a bad value, so any output fails), and the sandboxing still in place
# (an exposure of at most 2.0 by `systemd-analyze security`). Needs no running systemd.
# Usage: verify_service_unit.sh UNIT UPDATE_SERVER
set -euo pipefail
unit=$1
server=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#/usr/local/bin/update-server#${server}#" "$unit" > "$work/update-server.service"

if ! output=$(systemd-analyze verify "$work/update-server.service" 2>&1) || [ -n "$output" ]; then
  printf 'systemd-analyze verify:\n%s\n' "$output"
  exit 1
fi
if ! systemd-analyze security --offline=true --threshold=20 "$work/update-server.service"; then
  echo "the unit's sandboxing is weaker than it was made"
  exit 1
fi
