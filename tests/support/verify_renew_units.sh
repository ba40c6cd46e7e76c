#!/usr/bin/env bash
# Checks contrib/update-server-renew.{service,timer} as systemd reads them, with ExecStart
# pointing at the update-server of this build: no warning of `systemd-analyze verify`, the
# sandboxing in place (an exposure of at most 1.0), the key reaching the run through
# LoadCredential= alone, and the unit's very command line renewing a store and its export
# made here. Needs no running systemd.
# Usage: verify_renew_units.sh SERVICE TIMER UPDATE_SERVER
set -euo pipefail
service=$1
timer=$2
server=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#/usr/local/bin/update-server#${server}#" "$service" > "$work/update-server-renew.service"
cp "$timer" "$work/update-server-renew.timer"

if ! output=$(systemd-analyze verify "$work/update-server-renew.service" \
                "$work/update-server-renew.timer" 2>&1) || [ -n "$output" ]; then
  printf 'systemd-analyze verify:\n%s\n' "$output"
  exit 1
fi
if ! systemd-analyze security --offline=true --threshold=10 "$work/update-server-renew.service"; then
  echo "the unit's sandboxing is weaker than it was made"
  exit 1
fi
if ! grep -Eq '^ExecStart=.* --key %d/release-key( |$)' "$service" ||
   ! grep -Eq '^LoadCredential=release-key:/' "$service"; then
  echo "the unit does not hand the run its key with LoadCredential="
  exit 1
fi

# The unit's command line, with the store, the export and the key of a release made here.
mkdir "$work/client" "$work/keys"
printf 'client\n' > "$work/client/tarvik.exe"
"$server" keygen --key "$work/keys/release-key" > /dev/null
# Recorded with another expiry than the renewal's default, so that the renewed list differs
# even within the second of its recording.
"$server" record --store "$work/store" --root "$work/client" --key "$work/keys/release-key" \
  --expires-in 3 > /dev/null 2>&1
"$server" export --store "$work/store" --out "$work/export" > /dev/null
before=$(cat "$work/export/ReleaseList" | od -An -c | tr -d ' \n')
command=$(sed -n 's/^ExecStart=//p' "$work/update-server-renew.service")
command=${command//\/srv\/tarvik-store/$work/store}
command=${command//\/srv\/tarvik-export/$work/export}
command=${command//%d/$work/keys}
read -r -a arguments <<< "$command"
if ! result=$("${arguments[@]}" 2>&1) || [ "$result" != "renewed release 1" ]; then
  printf 'the unit'\''s command did not renew: %s\n' "$result"
  exit 1
fi
if [ "$(od -An -c "$work/export/ReleaseList" | tr -d ' \n')" = "$before" ]; then
  echo "the unit's command left the export's list as it was"
  exit 1
fi
