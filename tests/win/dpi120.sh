#!/usr/bin/env bash
# Runs a Windows program in a Wine prefix of its own whose display is set to 120 dpi (LogPixels),
# on the virtual display that scripts/with-wine.sh provides. The setting changes the prefix, so it
# never shares the suite's prefix: it is a copy of it with that one value changed.
# Usage: dpi120.sh PREFIX PROGRAM [ARGS...]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${VREL_DPI120_PREFIX:-$1}
shift
source "$root/scripts/wine-env.sh"
vrel_wine_prefix_copy
(
  flock 9
  if [ ! -f "$WINEPREFIX/.vrel-dpi120" ]; then
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 120 /f >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    touch "$WINEPREFIX/.vrel-dpi120"
  fi
) 9>"$WINEPREFIX.lock"
vrel_wine_start
VREL_WINE_TIMEOUT=${VREL_WINE_TIMEOUT:-240} "$root/scripts/wine-exec.sh" "$@"
rc=$?
wineserver -k >/dev/null 2>&1
exit $rc
