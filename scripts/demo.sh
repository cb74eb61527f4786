#!/usr/bin/env bash
# `make demo`: the agent under Wine on a virtual display with the local timer service, with no person:
# it pairs by typing the code into the dialog, runs a short timer through every phase (small card,
# the big card of the minute pulse, the last ten seconds, the banner) and clicks "Got it". Screenshots
# of each phase and a short log land in build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VREL_WINDOWS_BUILD:-$root/build/windows}
out=$root/build/demo
for f in "$build/vrel-agent.exe" "$build/tests/e2e/e2e_wintext.exe"; do
  [ -f "$f" ] || { echo "no $f: run 'make windows' first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
# The demo reads pixels at the overlay's places on a 1920x1080 screen, so it always brings its own
# display, whatever $DISPLAY says.
status=0
env -u DISPLAY "$root/scripts/with-wine.sh" /usr/bin/python3 "$root/tests/e2e/agent/journeys.py" \
  --exe "$build/vrel-agent.exe" --wintext "$build/tests/e2e/e2e_wintext.exe" \
  --work "$out/work" --shots "$out" --prefix demo- timer >"$out/demo.log" 2>&1 </dev/null || status=$?
cp "$out/work/timer/agent.log" "$out/agent.log" 2>/dev/null || true
cat "$out/demo.log"
ls "$out"/*.png 2>/dev/null || true
exit $status
