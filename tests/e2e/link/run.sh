#!/usr/bin/env bash
# Starts the local pairing endpoint and runs a test program against it.
#   run.sh WORKDIR plain PROGRAM     native program, plain HTTP
#   run.sh WORKDIR tls PROGRAM.exe   Windows program under Wine, HTTPS with a throw-away test CA
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$1
mode=$2
program=$3

rm -rf "$work"
mkdir -p "$work"
cd "$work"

args=()
if [ "$mode" = tls ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 \
        -subj "/CN=vrel link test CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >leaf.ext
    openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=localhost" 2>/dev/null
    openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
        -extfile leaf.ext -out leaf.crt 2>/dev/null
    args=(--tls leaf.crt leaf.key)
    VREL_PAIR_CA=$(openssl x509 -in ca.crt -outform DER | od -An -v -tx1 | tr -d ' \n')
    export VREL_PAIR_CA
fi

/usr/bin/python3 "$here/pair_server.py" "${args[@]}" >"$work/server.out" 2>"$work/server.log" &
server=$!
stop_server() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
trap stop_server EXIT
for _ in $(seq 200); do [ -s "$work/server.out" ] && break; sleep 0.1; done
[ -s "$work/server.out" ] || { echo "pairing endpoint did not start"; cat "$work/server.log"; exit 1; }
VREL_PAIR_PORT=$(cut -d' ' -f1 "$work/server.out")
export VREL_PAIR_PORT

rc=0
if [ "$mode" = tls ]; then
    VREL_WINE_TIMEOUT=${VREL_WINE_TIMEOUT:-180} "$root/scripts/wine-exec.sh" "$program" || rc=$?
else
    timeout -k 5 120 "$program" || rc=$?
fi
exit $rc
