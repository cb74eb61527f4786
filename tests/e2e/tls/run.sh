#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates, starts the local TLS peers and runs the
# Windows TLS test program against them under Wine.
# Usage: run.sh WORKDIR TEST_PROGRAM.exe
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/setup.sh
source "$here/../setup.sh"
work=$1
program=$2

fresh_work "$work"

test_ca ca "vrel test CA"
test_ca otherca "vrel test CA that is not installed"
server_cert localhost localhost ca
server_cert otherhost otherhost.test ca
server_cert unknownca localhost otherca
openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.crt -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" \
    -addext "extendedKeyUsage=serverAuth" 2>/dev/null

/usr/bin/python3 "$here/peer.py" "$work" "$work/ports" >"$work/peer.log" 2>&1 &
peer=$!
trap 'kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null || true' EXIT
await_file "$work/ports" "$peer" "TLS peers" "$work/peer.log"

# A CONNECT proxy, and one that refuses every tunnel.
/usr/bin/python3 "$here/../proxy/connect_proxy.py" --log "$work/proxy.jsonl" >"$work/proxy.port" 2>"$work/proxy.err" &
proxy=$!
/usr/bin/python3 "$here/../proxy/connect_proxy.py" --log "$work/refusing.jsonl" \
    --refuse "407 Proxy Authentication Required" >"$work/refusing.port" 2>"$work/refusing.err" &
refusing=$!
trap 'kill "$peer" "$proxy" "$refusing" 2>/dev/null; wait "$peer" "$proxy" "$refusing" 2>/dev/null || true' EXIT
await_file "$work/proxy.port" "$proxy" "the proxy" "$work/proxy.err"
await_file "$work/refusing.port" "$refusing" "the refusing proxy" "$work/refusing.err"
VREL_TLS_PROXY=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/proxy.port")
VREL_TLS_REFUSING_PROXY=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/refusing.port")
export VREL_TLS_PROXY VREL_TLS_REFUSING_PROXY

VREL_TLS_PORTS=$(cat "$work/ports")
VREL_TLS_CA=$(der_hex ca.crt)
export VREL_TLS_PORTS VREL_TLS_CA
rc=0
VREL_WINE_TIMEOUT=${VREL_WINE_TIMEOUT:-180} "$root/scripts/wine-exec.sh" "$program" || rc=$?
exit $rc
