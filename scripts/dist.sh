#!/usr/bin/env bash
# `make dist`: the agent as it is handed out, in OUT, with its SHA256SUMS.
#   scripts/dist.sh EXE OUT
# With a publisher's code-signing certificate, OUT/vrel-agent.exe is EXE signed with Authenticode
# (SHA-256), time-stamped where a time-stamp server is named, and OUT/vrel-agent-unsigned.exe is
# EXE itself: the bytes that anyone can rebuild from the commit, and what removing the signature
# gives back. Without one, OUT/vrel-agent.exe is EXE, unsigned, and the script says so.
#   VREL_SIGN_CERT       the certificate and its chain (PEM or DER), or a PKCS#12 file that holds
#                        the key too
#   VREL_SIGN_KEY        the private key (PEM or DER), unless VREL_SIGN_CERT is PKCS#12
#   VREL_SIGN_PASS_FILE  a file whose first line is the key's password, if it has one
#   VREL_SIGN_TSA        the address of an RFC 3161 time-stamp server
# A key that is not RSA signs with a warning: Smart App Control takes RSA signatures only.
# The key and its password come from files only: a command line is open to every local user. Both
# files must be the user's own and closed to everyone else (chmod 600).
set -euo pipefail
exe=${1:?usage: dist.sh EXE OUT}
out=${2:?usage: dist.sh EXE OUT}

private() {  # what, file
  local owner mode
  [ -f "$2" ] || { echo "$1 $2 is not a file" >&2; exit 1; }
  read -r owner mode < <(stat -L -c '%u %a' "$2")
  if [ "$owner" != "$(id -u)" ] || [ $((8#$mode & 8#077)) -ne 0 ]; then
    echo "$1 $2 must be yours and closed to everyone else (chmod 600); nothing is signed" >&2
    exit 1
  fi
}

rm -rf "$out"
mkdir -p "$out"
if [ -z "${VREL_SIGN_CERT:-}" ]; then
  cp "$exe" "$out/vrel-agent.exe"
  (cd "$out" && sha256sum vrel-agent.exe >SHA256SUMS)
  echo "vrel-agent.exe is unsigned: no VREL_SIGN_CERT names a code-signing certificate"
  cat "$out/SHA256SUMS"
  exit 0
fi

command -v osslsigncode >/dev/null || { echo "no osslsigncode: run 'make deps'" >&2; exit 1; }
[ -f "$VREL_SIGN_CERT" ] || { echo "VREL_SIGN_CERT $VREL_SIGN_CERT is not a file" >&2; exit 1; }
if [ -n "${VREL_SIGN_KEY:-}" ]; then
  private VREL_SIGN_KEY "$VREL_SIGN_KEY"
  signer=(-certs "$VREL_SIGN_CERT" -key "$VREL_SIGN_KEY")
else
  private "VREL_SIGN_CERT (PKCS#12, with its key)" "$VREL_SIGN_CERT"
  signer=(-pkcs12 "$VREL_SIGN_CERT")
fi
if [ -n "${VREL_SIGN_PASS_FILE:-}" ]; then
  private VREL_SIGN_PASS_FILE "$VREL_SIGN_PASS_FILE"
  signer+=(-readpass "$VREL_SIGN_PASS_FILE")
fi
stamp=()
[ -z "${VREL_SIGN_TSA:-}" ] || stamp=(-ts "$VREL_SIGN_TSA")

cp "$exe" "$out/vrel-agent-unsigned.exe"
if ! osslsigncode sign "${signer[@]}" "${stamp[@]}" -h sha256 -n "vrel family timer agent" \
    -in "$out/vrel-agent-unsigned.exe" -out "$out/vrel-agent.exe" >"$out/sign.log" 2>&1 </dev/null; then
  echo "signing failed:" >&2
  cat "$out/sign.log" >&2
  rm -f "$out/vrel-agent.exe"
  exit 1
fi
rm -f "$out/sign.log"
# Smart App Control takes RSA signatures only: an elliptic-curve key signs a file that it blocks.
if [ -n "${VREL_SIGN_KEY:-}" ]; then
  leaf() { openssl x509 -in "$VREL_SIGN_CERT" 2>/dev/null || openssl x509 -inform DER -in "$VREL_SIGN_CERT" 2>/dev/null; }
else
  pass=pass:
  [ -z "${VREL_SIGN_PASS_FILE:-}" ] || pass=file:$VREL_SIGN_PASS_FILE
  leaf() { openssl pkcs12 -in "$VREL_SIGN_CERT" -nokeys -clcerts -passin "$pass" 2>/dev/null | openssl x509 2>/dev/null; }
fi
kind=$(leaf | openssl x509 -noout -text 2>/dev/null | sed -n 's/^ *Public Key Algorithm: //p' | head -n1) || true
if [ "$kind" != rsaEncryption ]; then
  echo "warning: the certificate's key is ${kind:-of a kind not known here}, not RSA: Smart App Control takes RSA signatures only and blocks this file where it cannot vouch for it" >&2
fi
(cd "$out" && sha256sum vrel-agent.exe vrel-agent-unsigned.exe >SHA256SUMS)
if [ ${#stamp[@]} -gt 0 ]; then
  echo "vrel-agent.exe is signed and time-stamped by $VREL_SIGN_TSA; vrel-agent-unsigned.exe is the build as it came"
else
  echo "vrel-agent.exe is signed, without a time stamp (no VREL_SIGN_TSA); vrel-agent-unsigned.exe is the build as it came"
fi
cat "$out/SHA256SUMS"
