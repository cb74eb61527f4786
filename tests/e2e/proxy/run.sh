#!/usr/bin/env bash
# Runs the proxy journeys in a Wine prefix of their own (the user's proxy applies to every program
# in a prefix; theirs is a copy of the suite's, and the journeys set the proxy in it), on the
# virtual display that scripts/with-wine.sh provides.
# Usage: run.sh PREFIX WORKDIR AGENT.exe WINTEXT.exe [JOURNEY...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
export WINEPREFIX=$1
work=$2
exe=$3
wintext=$4
shift 4
source "$root/scripts/wine-env.sh"
vrel_wine_prefix_copy
vrel_wine_start
timeout -k 5 280 /usr/bin/python3 "$here/proxy_journeys.py" --exe "$exe" --wintext "$wintext" --work "$work" "$@"
rc=$?
wineserver -k >/dev/null 2>&1
exit $rc
