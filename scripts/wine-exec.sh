#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest and passes on its output and exit code.
# The output goes through a file: see wine-env.sh for why never through a pipe.
# A program that fails leaves a screenshot of the display beside its output, and one that outlives
# its bound is photographed before it is ended, while its windows are still up.
source "$(dirname "$0")/wine-env.sh"
vrel_suite_display_check || exit 1
vrel_wine_prefix
out=$(mktemp)
limit=${VREL_WINE_TIMEOUT:-280}
shot="$PWD/failure-$(basename "$1" .exe)-$$.png"

screenshot() {
  [ -n "${DISPLAY:-}" ] && import -display "$DISPLAY" -window root "$shot" >/dev/null 2>&1 </dev/null &&
    echo "screenshot: $shot ($1)"
}

# Runs the program once, within the bound; sets rc.
run_once() {
  wine "$@" >"$out" 2>&1 </dev/null &
  program=$!
  timed_out="$out.timed-out"
  (
    # The bound, as timeout(1) would keep it, but with a look at the screen before the end. Ended
    # early, it takes its sleep along: nothing of it may outlive the script.
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$limit" &
    nap=$!
    wait "$nap"
    kill -0 "$program" 2>/dev/null || exit 0
    touch "$timed_out"
    screenshot "still running after $limit s" >>"$out.shot"
    kill -TERM "$program" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$program" 2>/dev/null || exit 0; sleep 0.1; done
    kill -KILL "$program" 2>/dev/null
  ) >/dev/null 2>&1 </dev/null &
  watch=$!
  wait "$program"
  rc=$?
  kill "$watch" 2>/dev/null
  wait "$watch" 2>/dev/null
}

run_once "$@"
# A program ends without printing a word only when Wine could not start it (seen now and then on a
# loaded machine): no test ran, so it runs once more, and says so.
if [ "$rc" -ne 0 ] && [ ! -f "$timed_out" ] && [ ! -s "$out" ]; then
  echo "wine-exec: $(basename "$1") ended with status $rc before printing anything; running it again"
  run_once "$@"
fi
[ -f "$timed_out" ] && rc=124
# Wine prints its own line endings; the caller wants plain LF lines.
tr -d '\r' <"$out"
if [ -f "$out.shot" ]; then
  cat "$out.shot"
elif [ "$rc" -ne 0 ]; then
  screenshot "after it ended with status $rc"
fi
rm -f "$out" "$out.shot" "$timed_out"
exit $rc
