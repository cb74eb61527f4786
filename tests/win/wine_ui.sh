# Sourced by the UI driver scripts: a Windows program started in the background under Wine with its
# output in a file, and waits that end at a time limit.
set -u
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-wine.sh"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"
vrel_wine_start

ui_out=$(mktemp)
ui_pid=
trap 'rm -f "$ui_out"' EXIT

# ui_start PROGRAM [ARGS...]: runs it in the background (never through a pipe; see wine-env.sh).
ui_start() {
  : >"$ui_out"
  timeout -k 5 90 wine "$@" >"$ui_out" 2>&1 </dev/null &
  ui_pid=$!
}

# ui_window TITLE-REGEX: waits up to 30 s for a window with that title; prints its X id.
ui_window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

ui_fail() {
  echo "FAIL: $*"
  echo "windows on the display:"
  for w in $(xdotool search --name . 2>/dev/null); do echo "  $w '$(xdotool getwindowname "$w" 2>/dev/null)'"; done
  tr -d '\r' <"$ui_out"
  [ -n "$ui_pid" ] && kill "$ui_pid" 2>/dev/null
  exit 1
}

ui_running() { kill -0 "$ui_pid" 2>/dev/null; }

# ui_finish: waits for the program (its own time-out bounds this) and shows its output.
ui_finish() {
  wait "$ui_pid"
  local rc=$?
  tr -d '\r' <"$ui_out"
  return $rc
}
