#!/usr/bin/env bash
# Starts the built agent under Wine: on $DISPLAY when one is set, else on a virtual display.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
exe="$root/build/windows/vrel-agent.exe"
if [ -n "${DISPLAY:-}" ]; then
  source "$root/scripts/wine-env.sh"
  vrel_wine_start
  exec wine "$exe"
fi
exec "$root/scripts/with-wine.sh" wine "$exe"
