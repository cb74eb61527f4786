#!/usr/bin/env bash
# Starts the local pairing endpoint and runs a test program against it.
#   run.sh WORKDIR plain PROGRAM     native program, plain HTTP
#   run.sh WORKDIR tls PROGRAM.exe   Windows program under Wine, HTTPS with a throw-away test CA
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/setup.sh
source "$here/../setup.sh"
work=$1
mode=$2
program=$3

fresh_work "$work"

args=()
if [ "$mode" = tls ]; then
    test_ca ca "vrel link test CA"
    server_cert leaf localhost ca
    args=(--tls leaf.crt leaf.key)
    VREL_PAIR_CA=$(der_hex ca.crt)
    export VREL_PAIR_CA
fi

/usr/bin/python3 "$here/pair_server.py" "${args[@]}" >"$work/server.out" 2>"$work/server.log" &
server=$!
stop_server() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
trap stop_server EXIT
await_file "$work/server.out" "$server" "pairing endpoint" "$work/server.log"
VREL_PAIR_PORT=$(cut -d' ' -f1 "$work/server.out")
export VREL_PAIR_PORT

rc=0
if [ "$mode" = tls ]; then
    VREL_WINE_TIMEOUT=${VREL_WINE_TIMEOUT:-180} "$root/scripts/wine-exec.sh" "$program" || rc=$?
else
    timeout -k 5 120 "$program" || rc=$?
fi
exit $rc
