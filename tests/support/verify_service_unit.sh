#!/usr/bin/env bash
# Checks contrib/update-server.service as systemd reads it, with ExecStart pointing at the
# update-server of this build: no warning of `systemd-analyze verify` (it exits 0 for an
# unknown key or a bad value, so any output fails), the sandboxing still in place (an
# exposure of at most 1.7 by `systemd-analyze security`), and the TLS key reaching the
# service as its own credential, with no group that opens other keys. Needs no running
# systemd.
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
if ! systemd-analyze security --offline=true --threshold=17 "$work/update-server.service"; then
  echo "the unit's sandboxing is weaker than it was made"
  exit 1
fi
# A group such as ssl-cert would open every key under /etc/ssl/private to the service.
if grep -Eq '^[[:space:]]*(SupplementaryGroups|Group)=' "$unit"; then
  echo "the unit gives the service a group; its key comes through LoadCredential= alone"
  exit 1
fi
if ! grep -Eq '^ExecStart=.* --tls-key %d/tls-key( |$)' "$unit" ||
   ! grep -Eq '^LoadCredential=tls-key:/' "$unit"; then
  echo "the unit does not hand the service its key with LoadCredential="
  exit 1
fi
