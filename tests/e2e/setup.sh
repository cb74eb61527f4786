# Sourced by the run scripts of tests/e2e: the repository's root, a fresh work folder, throw-away
# certificates, and the wait for a local peer to say where it listens.
# shellcheck shell=bash

# shellcheck disable=SC2034  # for the scripts that source this
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fresh_work() {  # folder: made empty, and the current folder from here on
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit 1
}

test_ca() {  # name subject: NAME.key and a self-signed NAME.crt that may issue certificates
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

issue() {  # name subject issuer extensions-file [key-password-file]: NAME.key, NAME.crt by ISSUER
  if [ $# -gt 4 ]; then
    openssl req -newkey rsa:2048 -keyout "$1.key" -passout "file:$5" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  else
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  fi
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 30 \
    -extfile "$4" -out "$1.crt" 2>/dev/null
}

server_cert() {  # name host issuer: a TLS server's certificate for HOST
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$2" >"$1.ext"
  issue "$1" "$2" "$3" "$1.ext"
}

der_hex() {  # certificate file: its DER bytes in hex, as the Windows test programs take a CA
  openssl x509 -in "$1" -outform DER | od -An -v -tx1 | tr -d ' \n'
}

await_file() {  # file pid what log: waits until FILE is not empty; fails at once when PID ends
  local end=$((SECONDS + 20))
  until [ -s "$1" ]; do
    if ! kill -0 "$2" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
      [ -s "$1" ] && return 0
      echo "$3 did not start"
      cat "$4"
      exit 1
    fi
    sleep 0.1
  done
}
