#!/usr/bin/env bash
# Fails when one of the given Windows programs imports winmm.dll (it must be bound at run time from
# System32 only), and shows what each one does import.
set -u
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$exe"): $(echo $dlls)"
  [ -n "$dlls" ] || { echo "  no import table read"; status=1; }
  if echo "$dlls" | grep -qx 'winmm.dll'; then
    echo "  imports winmm.dll"
    status=1
  fi
done
exit $status
