#!/usr/bin/env bash
# Runs a command with the Wine prefix ready and a virtual display of its own (1920x1080), then stops
# both. Usage: scripts/with-wine.sh COMMAND [ARGS...]
set -u
source "$(dirname "$0")/wine-env.sh"

vrel_wine_prefix
fd_file=$(mktemp)
Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$fd_file" 2>/dev/null </dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$fd_file")"
rm -f "$fd_file"

cleanup() {
  wineserver -k >/dev/null 2>&1
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
vrel_wine_start
"$@"
