#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest and passes on its output and exit code.
# The output goes through a file: see wine-env.sh for why never through a pipe.
source "$(dirname "$0")/wine-env.sh"
vrel_wine_prefix
out=$(mktemp)
timeout -k 5 "${VREL_WINE_TIMEOUT:-280}" wine "$@" >"$out" 2>&1 </dev/null
rc=$?
# Wine prints its own line endings; the caller wants plain LF lines.
tr -d '\r' <"$out"
rm -f "$out"
exit $rc
