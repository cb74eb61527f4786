#!/usr/bin/env bash
# Fails when one of the given Windows programs imports a DLL that is not one of the system's
# KnownDLLs. Those (winmm, winhttp, crypt32, secur32, bcrypt, ...) would be searched for beside the
# program first, so the agent binds them at run time from System32 only. Shows what each imports.
set -u
known='advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll
oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll
user32.dll wldap32.dll ws2_32.dll'
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$exe"): $(echo $dlls)"
  [ -n "$dlls" ] || { echo "  no import table read"; status=1; }
  for dll in $dlls; do
    if ! grep -qw -- "$dll" <<<"$known"; then
      echo "  imports $dll, which is not a KnownDLL"
      status=1
    fi
  done
done
exit $status
