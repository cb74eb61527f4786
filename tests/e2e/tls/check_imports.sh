#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that the streams bind at run time from System32 only
# (secur32/sspicli, crypt32, bcrypt): an ordinary import would be searched for beside the exe.
set -u
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$exe"): $(echo $dlls)"
  [ -n "$dlls" ] || { echo "  no import table read"; status=1; }
  for dll in secur32.dll sspicli.dll crypt32.dll bcrypt.dll; do
    if echo "$dlls" | grep -qx "$dll"; then
      echo "  imports $dll"
      status=1
    fi
  done
done
exit $status
