#!/usr/bin/env bash
# isolated.sh COMMAND [ARG...]: runs one Wine test in a Wine prefix and on an X display of its
# own, so that the suite's tests can run side by side (ctest -j) and none sees what another
# left in the registry, on drive C: or on the screen. The prefix is a copy of $WINEPREFIX, which
# scripts/wine-tests.sh makes once per suite run; the copy has its own wineserver, since Wine
# starts one per prefix folder. Both go away when COMMAND ends.
set -euo pipefail

template=${WINEPREFIX:?isolated.sh: WINEPREFIX names no prefix to copy}
if [[ ! -f $template/system.reg ]]; then
  echo "isolated.sh: $template is no Wine prefix (bash scripts/wine-tests.sh makes one)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-test.XXXXXX")
xvfb= test=
cleanup() {
  if [[ -n $test ]] && kill -0 "$test" 2>/dev/null; then
    kill "$test" 2>/dev/null || true
    wait "$test" 2>/dev/null || true
  fi
  # The prefix's wineserver and its programs end before their folder goes.
  WINEPREFIX=$work/prefix wineserver --kill 2>/dev/null || true
  WINEPREFIX=$work/prefix wineserver --wait 2>/dev/null || true
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

cp -a "$template" "$work/prefix"
export WINEPREFIX=$work/prefix

# Xvfb picks a free display number itself (-displayfd) and writes it once it accepts clients:
# no race with a display another test is taking at the same moment. Only clients holding the
# cookie may connect, as with xvfb-run.
cookie=$(mcookie)
touch "$work/server-auth" "$work/Xauthority"
xauth -q -f "$work/server-auth" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$work/server-auth" -nolisten tcp -screen 0 1280x1024x24 \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 3000); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.01
done
display=$(tr -dc 0-9 <"$work/display")
if [[ -z $display ]]; then
  echo "isolated.sh: Xvfb did not start within 30 s:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$display XAUTHORITY=$work/Xauthority
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

# In the background, so that a TERM (ctest's time limit) reaches the trap at once and the test
# goes with its prefix.
"$@" &
test=$!
status=0
wait "$test" || status=$?
exit "$status"
