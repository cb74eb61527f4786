#!/usr/bin/env bash
# The virtual display that scripts/with-wine.sh gives the suite and `make demo` opens to its
# owner's X clients through XAUTHORITY, and to no one else: not to the owner without the cookie,
# not to another user. Run it under with-wine.sh (ctest's Windows tree is).
set -u
[ -n "${DISPLAY:-}" ] && [ -n "${XAUTHORITY:-}" ] || { echo "no DISPLAY and XAUTHORITY: run it under scripts/with-wine.sh"; exit 1; }
elsewhere=$(mktemp -d)
trap 'rm -rf "$elsewhere"' EXIT
failures=0
# what is tried, whether it should succeed, the command
check() {
  local who=$1 want=$2 got=no
  shift 2
  "$@" >/dev/null 2>&1 </dev/null && got=yes
  if [ "$got" = "$want" ]; then
    echo "ok: $who: succeeds: $got"
  else
    echo "FAIL: $who: succeeds: $got, wanted $want"
    failures=$((failures + 1))
  fi
}
check "the owner, with the suite's XAUTHORITY" yes timeout 15 xdpyinfo -display "$DISPLAY"
check "the owner, without it" no env -u XAUTHORITY HOME="$elsewhere" timeout 15 xdpyinfo -display "$DISPLAY"
if [ "$(id -u)" -eq 0 ]; then
  check "another user (nobody)" no runuser -u nobody -- timeout 15 xdpyinfo -display "$DISPLAY"
  check "another user (nobody), given the cookie's path" no \
    runuser -u nobody -- env XAUTHORITY="$XAUTHORITY" timeout 15 xdpyinfo -display "$DISPLAY"
  check "another user (nobody) reading the cookie" no runuser -u nobody -- cat "$XAUTHORITY"
else
  echo "skipped the other user's checks: they need root (runuser)"
fi
[ "$failures" -eq 0 ]
