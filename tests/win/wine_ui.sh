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

# ui_output_count REGEX N: waits up to 30 s for N lines of the program's output that match.
ui_output_count() {
  for _ in $(seq 300); do
    [ "$(tr -d '\r' <"$ui_out" | grep -c -- "$1")" -ge "$2" ] && return 0
    ui_running || { [ "$(tr -d '\r' <"$ui_out" | grep -c -- "$1")" -ge "$2" ]; return; }
    sleep 0.1
  done
  return 1
}

# ui_output REGEX: waits up to 30 s for a line of the program's output that matches.
ui_output() { ui_output_count "$1" 1; }

# ui_code_field: the text of the pairing window's code field, read by VREL_WINTEXT (the journeys'
# window lister) as another program sees it; nothing when there is no pairing window.
ui_code_field() {
  local list
  list=$(mktemp)
  wine "$VREL_WINTEXT" >"$list" 2>/dev/null </dev/null
  tr -d '\r' <"$list" | awk -F'\t' '
    $1 != "" { inside = ($1 == "vrel: pair this PC" && $2 == "vrelPrompt"); next }
    inside && $2 == "Edit" { print $3; exit }'
  rm -f "$list"
}

# ui_field_becomes REGEX [SECONDS]: waits (10 s unless told) for the code field's whole text to
# match REGEX.
ui_field_becomes() {
  local end=$((SECONDS + ${2:-10}))
  while [ "$SECONDS" -lt "$end" ]; do
    [[ "$(ui_code_field)" =~ ^$1$ ]] && return 0
    sleep 0.1
  done
  return 1
}

# ui_keys_reach_field: a window can show before it has the keyboard focus. Types a marker digit
# until one shows in the (empty) code field, then takes the markers away again.
ui_keys_reach_field() {
  local text
  for _ in $(seq 10); do
    xdotool type 0
    ui_field_becomes '0+' 3 && break
  done
  text=$(ui_code_field)
  [ -n "$text" ] || return 1
  for _ in $(seq ${#text}); do xdotool key BackSpace; done
  ui_field_becomes ''
}

# ui_fail WHAT: says what failed, keeps a screenshot (failures/SCRIPT.png in the working folder),
# lists the display's windows and shows the program's output, then ends the script.
ui_fail() {
  local shot
  shot=$PWD/failures/$(basename "$0" .sh).png
  echo "FAIL: $*"
  mkdir -p "$(dirname "$shot")"
  if import -display "$DISPLAY" -window root "$shot" 2>/dev/null </dev/null; then
    echo "screenshot: $shot"
  else
    echo "(no screenshot)"
  fi
  echo "windows on the display:"
  for w in $(xdotool search --name . 2>/dev/null); do echo "  $w '$(xdotool getwindowname "$w" 2>/dev/null)'"; done
  echo "the program's output:"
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
