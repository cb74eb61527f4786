#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates, starts the local TLS peers and runs the
# Windows TLS test program against them under Wine.
# Usage: run.sh WORKDIR TEST_PROGRAM.exe
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$1
program=$2

rm -rf "$work"
mkdir -p "$work"
cd "$work"

ca() {  # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null
}
leaf() {  # name host issuer
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$2" >"$1.ext"
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 30 \
        -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}
ca ca "vrel test CA"
ca otherca "vrel test CA that is not installed"
leaf localhost localhost ca
leaf otherhost otherhost.test ca
leaf unknownca localhost otherca
openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.crt -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" \
    -addext "extendedKeyUsage=serverAuth" 2>/dev/null

/usr/bin/python3 "$here/peer.py" "$work" "$work/ports" >"$work/peer.log" 2>&1 &
peer=$!
trap 'kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ -s "$work/ports" ] && break; sleep 0.1; done
[ -s "$work/ports" ] || { echo "TLS peers did not start"; cat "$work/peer.log"; exit 1; }

# A CONNECT proxy, and one that refuses every tunnel.
/usr/bin/python3 "$here/../proxy/connect_proxy.py" --log "$work/proxy.jsonl" >"$work/proxy.port" 2>"$work/proxy.err" &
proxy=$!
/usr/bin/python3 "$here/../proxy/connect_proxy.py" --log "$work/refusing.jsonl" \
    --refuse "407 Proxy Authentication Required" >"$work/refusing.port" 2>"$work/refusing.err" &
refusing=$!
trap 'kill "$peer" "$proxy" "$refusing" 2>/dev/null; wait "$peer" "$proxy" "$refusing" 2>/dev/null || true' EXIT
for f in proxy refusing; do
    for _ in $(seq 100); do [ -s "$work/$f.port" ] && break; sleep 0.1; done
    [ -s "$work/$f.port" ] || { echo "the $f proxy did not start"; cat "$work/$f.err"; exit 1; }
done
VREL_TLS_PROXY=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/proxy.port")
VREL_TLS_REFUSING_PROXY=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/refusing.port")
export VREL_TLS_PROXY VREL_TLS_REFUSING_PROXY

VREL_TLS_PORTS=$(cat "$work/ports")
VREL_TLS_CA=$(openssl x509 -in ca.crt -outform DER | od -An -v -tx1 | tr -d ' \n')
export VREL_TLS_PORTS VREL_TLS_CA
rc=0
VREL_WINE_TIMEOUT=${VREL_WINE_TIMEOUT:-180} "$root/scripts/wine-exec.sh" "$program" || rc=$?
exit $rc
