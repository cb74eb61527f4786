#!/usr/bin/env bash
# `make dist`'s signing (scripts/dist.sh) with a throwaway publisher made here: a test root, a
# code-signing certificate whose key has a password, and a local RFC 3161 time-stamp server.
# osslsigncode must verify the signed file, removing the signature must give back the unsigned
# build's bytes, SHA256SUMS must name both, and Windows' own check (WinVerifyTrust under Wine,
# the test root trusted) must accept the signed file and refuse the others.
# A key that is not RSA signs, with a warning: Smart App Control takes RSA signatures only.
# Usage: run.sh WORKDIR AGENT.exe TRUST_CHECK.exe
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/setup.sh
source "$here/../setup.sh"
work=$1
agent=$2
check=$3

fresh_work "$work"
umask 077
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

signer() {  # name subject issuer usage [key password file]
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' "$4" >"$1.ext"
  issue "$1" "$2" "$3" "$1.ext" "${@:5}"
}
# The key's password, made here and kept in a file: it is on no command line.
head -c 18 /dev/urandom | base64 >publisher.pass
test_ca testroot "vrel test root"
test_ca otherroot "vrel test root that no one trusts"
signer publisher "vrel test publisher" testroot codeSigning publisher.pass
signer stranger "vrel stranger" otherroot codeSigning
signer tsa "vrel test time stamps" testroot timeStamping
cat testroot.crt >>tsa.crt
# The same file for both passwords would give openssl its first line for one and its second for
# the other.
cp publisher.pass p12.pass
openssl pkcs12 -export -in publisher.crt -inkey publisher.key -passin file:publisher.pass \
  -passout file:p12.pass -out publisher.p12 2>/dev/null
cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $work/tsa.serial
crypto_device = builtin
signer_cert = $work/tsa.crt
certs = $work/tsa.crt
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
echo 01 >tsa.serial
/usr/bin/python3 "$here/tsa.py" tsa.cnf tsa.port 2>tsa.log &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null; wait "$tsa_pid" 2>/dev/null || true' EXIT
await_file tsa.port "$tsa_pid" "the time-stamp server" tsa.log
tsa_url="http://127.0.0.1:$(cat tsa.port)/"
unsigned_sum=$(sha256sum <"$agent" | cut -d' ' -f1)

# name, environment for dist.sh, what it should do
dist() {  # out, then VAR=value settings
  local out=$1
  shift
  env -u VREL_SIGN_CERT -u VREL_SIGN_KEY -u VREL_SIGN_PASS_FILE -u VREL_SIGN_TSA "$@" \
    bash "$root/scripts/dist.sh" "$agent" "$out" >"$out.said" 2>&1 </dev/null
}

# Without a certificate: the build as it is, and the script says it is unsigned.
if dist plain; then
  grep -q "vrel-agent.exe is unsigned" plain.said || fail "no word of an unsigned file: $(cat plain.said)"
  [ "$(ls plain)" = "$(printf 'SHA256SUMS\nvrel-agent.exe')" ] || fail "plain: files $(ls plain | tr '\n' ' ')"
  cmp -s "$agent" plain/vrel-agent.exe || fail "plain: not the build's bytes"
  [ "$(cat plain/SHA256SUMS)" = "$unsigned_sum  vrel-agent.exe" ] || fail "plain: SHA256SUMS $(cat plain/SHA256SUMS)"
  ok "without a certificate"
else
  fail "without a certificate: $(cat plain.said)"
fi

# name, settings, time-stamped?
signed_cases=(
  "key-and-cert|VREL_SIGN_CERT=$work/publisher.crt VREL_SIGN_KEY=$work/publisher.key VREL_SIGN_PASS_FILE=$work/publisher.pass VREL_SIGN_TSA=$tsa_url|yes"
  "pkcs12|VREL_SIGN_CERT=$work/publisher.p12 VREL_SIGN_PASS_FILE=$work/publisher.pass|no"
)
for row in "${signed_cases[@]}"; do
  IFS='|' read -r name settings stamped <<<"$row"
  # shellcheck disable=SC2086  # the settings are words of their own
  if ! dist "$name" $settings; then
    fail "$name: dist.sh failed: $(cat "$name.said")"
    continue
  fi
  out=$work/$name
  cmp -s "$agent" "$out/vrel-agent-unsigned.exe" || fail "$name: vrel-agent-unsigned.exe is not the build"
  (cd "$out" && sha256sum -c --quiet SHA256SUMS) || fail "$name: SHA256SUMS does not hold"
  [ "$(cut -d' ' -f3 "$out/SHA256SUMS" | sort | tr '\n' ' ')" = "vrel-agent-unsigned.exe vrel-agent.exe " ] ||
    fail "$name: SHA256SUMS names $(cut -d' ' -f3 "$out/SHA256SUMS" | tr '\n' ' ')"
  if osslsigncode verify -CAfile testroot.crt -TSA-CAfile testroot.crt -in "$out/vrel-agent.exe" >"$name.verify" 2>&1; then
    ok "$name: osslsigncode verifies it"
  else
    fail "$name: osslsigncode verify: $(tail -n5 "$name.verify")"
  fi
  grep -q "vrel test publisher" "$name.verify" || fail "$name: the signer is not the publisher"
  if [ "$stamped" = yes ]; then
    grep -q "^Timestamp Server Signature verification: ok" "$name.verify" ||
      fail "$name: no time stamp verified: $(grep -i time "$name.verify")"
    grep -q "Subject: /CN=vrel test time stamps" "$name.verify" || fail "$name: not stamped by the test server"
    grep -q "time-stamped by $tsa_url" "$name.said" || fail "$name: the script does not say it is time-stamped"
  else
    grep -q "Timestamp time:" "$name.verify" && fail "$name: a time stamp nobody asked for"
    grep -q "without a time stamp" "$name.said" || fail "$name: the script does not say it has no time stamp"
  fi
  grep -q "not RSA" "$name.said" && fail "$name: an RSA key said to be another: $(cat "$name.said")"
  osslsigncode remove-signature -in "$out/vrel-agent.exe" -out "$name.stripped.exe" >/dev/null 2>&1 ||
    fail "$name: remove-signature failed"
  [ "$(sha256sum <"$name.stripped.exe" | cut -d' ' -f1)" = "$unsigned_sum" ] ||
    fail "$name: without its signature it is not the unsigned build"
done

# A publisher whose key is an elliptic curve's: the file is signed, and the script says that Smart
# App Control, which takes RSA signatures only, will not vouch for it.
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ecpublisher.key -out ecpublisher.csr \
  -subj "/CN=vrel test publisher, elliptic" 2>/dev/null
openssl x509 -req -in ecpublisher.csr -CA testroot.crt -CAkey testroot.key -CAcreateserial -days 30 \
  -extfile publisher.ext -out ecpublisher.crt 2>/dev/null
if dist ec VREL_SIGN_CERT="$work/ecpublisher.crt" VREL_SIGN_KEY="$work/ecpublisher.key"; then
  osslsigncode verify -CAfile testroot.crt -in ec/vrel-agent.exe >ec.verify 2>&1 || fail "ec: osslsigncode verify: $(tail -n5 ec.verify)"
  grep -q "the certificate's key is id-ecPublicKey, not RSA: Smart App Control takes RSA signatures only" ec.said ||
    fail "ec: no word of Smart App Control: $(cat ec.said)"
  ok "an elliptic-curve key: signed, with the warning"
else
  fail "ec: dist.sh failed: $(cat ec.said)"
fi

# Refused before anything is signed: a key or password file others may read, a missing key.
chmod 644 publisher.pass
dist openpass VREL_SIGN_CERT="$work/publisher.crt" VREL_SIGN_KEY="$work/publisher.key" \
  VREL_SIGN_PASS_FILE="$work/publisher.pass" && fail "a password file open to others was used"
grep -q "must be yours and closed to everyone else" openpass.said || fail "open password file: $(cat openpass.said)"
[ ! -e openpass/vrel-agent.exe ] || fail "open password file: something was handed out"
chmod 600 publisher.pass
dist nokey VREL_SIGN_CERT="$work/publisher.crt" VREL_SIGN_KEY="$work/missing.key" && fail "a missing key signed"
[ ! -e nokey/vrel-agent.exe ] || fail "missing key: something was handed out"

# Windows' check. A file signed by a stranger whose root is not trusted, and one changed after
# signing, must be refused; the unsigned build has no signature at all.
cp key-and-cert/vrel-agent.exe tampered.exe
printf 'X' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc 2>/dev/null
osslsigncode sign -certs stranger.crt -key stranger.key -h sha256 -in "$agent" -out stranger.exe >/dev/null 2>&1 ||
  fail "could not sign as the stranger"
cp "$agent" build.exe
winpath() { printf 'Z:%s' "${1//\//\\}"; }
VREL_SIGN_ROOT=$(der_hex testroot.crt)
export VREL_SIGN_ROOT
VREL_WINE_TIMEOUT=120 "$root/scripts/wine-exec.sh" "$check" --trust-root \
  "$(winpath "$work/key-and-cert/vrel-agent.exe")" "$(winpath "$work/pkcs12/vrel-agent.exe")" \
  "$(winpath "$work/build.exe")" "$(winpath "$work/tampered.exe")" "$(winpath "$work/stranger.exe")" >trust.txt || true
VREL_WINE_TIMEOUT=120 "$root/scripts/wine-exec.sh" "$check" \
  "$(winpath "$work/key-and-cert/vrel-agent.exe")" >untrusted.txt || true
echo "WinVerifyTrust under Wine:"
cat trust.txt untrusted.txt
# file, with the root trusted?, what WinVerifyTrust must say, what Wine says where it differs
#   0x00000000 trusted; 0x800b0100 TRUST_E_NOSIGNATURE; 0x80096010 TRUST_E_BAD_DIGEST;
#   0x800b0109 CERT_E_UNTRUSTEDROOT. Wine 8 was seen to accept a chain that ends in a root no one
#   trusts; it does find a missing signature and a changed file.
expected=(
  "trust.txt|key-and-cert\\vrel-agent.exe|0x00000000|"
  "trust.txt|pkcs12\\vrel-agent.exe|0x00000000|"
  "trust.txt|build.exe|0x800b0100|"
  "trust.txt|tampered.exe|0x80096010|"
  "trust.txt|stranger.exe|0x800b0109|0x00000000"
  "untrusted.txt|key-and-cert\\vrel-agent.exe|0x800b0109|0x00000000"
)
wine_version=$(grep -m1 '^wine ' trust.txt | cut -d' ' -f2)
for row in "${expected[@]}"; do
  IFS='|' read -r file name want wine_says <<<"$row"
  got=$(grep -F "$name" "$file" | head -n1 | cut -d' ' -f1)
  if [ "$got" = "$want" ]; then
    ok "WinVerifyTrust $name ($file): $got"
  elif [ -n "$wine_version" ] && [ -n "$wine_says" ] && [ "$got" = "$wine_says" ]; then
    ok "WinVerifyTrust $name ($file): $got, as Wine $wine_version says (Windows: $want)"
  else
    fail "WinVerifyTrust $name ($file): ${got:-nothing}, wanted $want"
  fi
done

[ "$failures" -eq 0 ]
