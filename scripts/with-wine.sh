#!/usr/bin/env bash
# Runs a command with the Wine prefix ready and a virtual display of its own (1920x1080), then stops
# both. Usage: scripts/with-wine.sh COMMAND [ARGS...]
# The display takes only clients with its cookie, which XAUTHORITY names for everything run here,
# and VREL_SUITE_DISPLAY names it as the one the Windows tests may use.
set -u
source "$(dirname "$0")/wine-env.sh"

vrel_wine_prefix
display_dir=$(mktemp -d)
cleanup() {
  wineserver -k >/dev/null 2>&1
  if [ -n "${vrel_xvfb_pid:-}" ]; then
    kill "$vrel_xvfb_pid" 2>/dev/null
    wait "$vrel_xvfb_pid" 2>/dev/null
  fi
  rm -rf "$display_dir"
}
trap cleanup EXIT
vrel_display_start "$display_dir" || exit 1
export VREL_SUITE_DISPLAY=$DISPLAY
vrel_wine_start
"$@"
