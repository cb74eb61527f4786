#!/usr/bin/env bash
# clang-tidy with the root's .clang-tidy over the sources git tracks, in parallel; fails on any
# finding. Two halves:
#   portable  src/base, src/protocol, src/wire, src/core and src/net's portable and _posix files,
#             as the host build compiles them
#   windows   every _win file and src/main.cpp, as the cross build compiles them, read by clang
#             with the mingw-w64 target and MinGW's own C++ and Windows headers (no Wine needed)
# Usage: scripts/tidy.sh [FILE...]   (default: every file of both halves; JOBS sets the parallelism;
#        VREL_TIDY_CONFIGURED=1 when the caller has just configured both trees and may be building
#        them: they are then read as they stand, not configured again beside their builds)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
out=build/tidy
mkdir -p "$out"

if [ "${VREL_TIDY_CONFIGURED:-}" != 1 ]; then
  cmake --preset native >/dev/null
  cmake --preset windows >/dev/null
fi

# One command per file: the cross build compiles most files twice (plain and checked), and the
# checked one sees the most code.
one_per_file() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))
chosen = {}
for e in entries:
    if e["file"] not in chosen or "VREL_CONTRACT" in e.get("command", ""):
        chosen[e["file"]] = e
json.dump(list(chosen.values()), open(sys.argv[2], "w"), indent=1)
EOF
}
mkdir -p "$out/native" "$out/windows"
one_per_file build/native/compile_commands.json "$out/native/compile_commands.json"
one_per_file build/windows/compile_commands.json "$out/windows/compile_commands.json"

# clang reads MinGW's C++ and Windows headers, but its own compiler headers (intrinsics): GCC's
# are written for GCC's builtins.
mingw_includes=()
while read -r dir; do
  case "$dir" in
    */include/c++* | */x86_64-w64-mingw32/include) mingw_includes+=("--extra-arg=-isystem$dir") ;;
  esac
done < <(x86_64-w64-mingw32-g++-posix -E -x c++ - -v </dev/null 2>&1 |
         sed -n '/#include <...> search starts here/,/End of search list/{/^ /s/^ *//p}')
windows_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++ "${mingw_includes[@]}")

is_windows() { [[ "$1" == *_win* || "$1" == src/win/* || "$1" == src/main.cpp ]]; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/base/*.cpp' 'src/protocol/*.cpp' 'src/wire/*.cpp' 'src/core/*.cpp' \
                                    'src/net/*.cpp' 'src/win/*.cpp' 'src/contract/*.cpp' src/main.cpp)
fi
portable=() windows=()
for f in "${files[@]}"; do
  if is_windows "$f"; then windows+=("$f"); else portable+=("$f"); fi
done

log="$out/findings.txt"
: >"$log"
status=0
if [ ${#portable[@]} -gt 0 ]; then
  printf '%s\n' "${portable[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$out/native" --quiet >>"$log" 2>/dev/null || status=1
fi
if [ ${#windows[@]} -gt 0 ]; then
  printf '%s\n' "${windows[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$out/windows" --quiet "${windows_args[@]}" >>"$log" 2>/dev/null || status=1
fi

# A header's finding shows once per file that includes it: count each place once.
findings=$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' "$log" | sort -u || true)
if [ -n "$findings" ] || [ $status -ne 0 ]; then
  cat "$log"
  echo
  echo "clang-tidy: $(printf '%s' "$findings" | grep -c . || true) finding(s) in ${#files[@]} file(s):"
  printf '%s\n' "$findings"
  exit 1
fi
echo "clang-tidy: no findings in ${#portable[@]} portable and ${#windows[@]} Windows file(s)"
