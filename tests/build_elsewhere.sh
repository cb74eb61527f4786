#!/usr/bin/env bash
# Builds the agent once more, from a copy of the same sources in a folder of another name (and
# length) and without the compiler cache, and compares the result byte for byte with the agent the
# preset built: no time stamp and no folder may end up in it.
# Usage: build_elsewhere.sh SOURCE-DIR WORK-DIR REFERENCE-EXE
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
reference=$3
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT

copy="$work/another-folder-with-a-longer-name/vrel"
mkdir -p "$copy"
# The files of the checkout (tracked, and new ones git does not ignore), or the whole folder but
# its build output when it is no checkout.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$copy" -xf -
else
  tar -C "$src" --exclude=./build -cf - . | tar -C "$copy" -xf -
fi
# Every object compiled here, none taken from a cache; the preset's settings for the agent.
env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
  cmake -S "$copy" -B "$copy/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-w64-x86_64.cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
env CCACHE_DISABLE=1 cmake --build "$copy/build" --target vrel-agent >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; exit 1; }
built="$copy/build/vrel-agent.exe"

sha256sum "$reference" "$built" | sed "s|$work/||"
if ! cmp "$reference" "$built"; then
  echo "FAIL: the same sources built in two folders differ in $(cmp -l "$reference" "$built" | wc -l) bytes"
  exit 1
fi
echo "the same bytes from both folders: $(stat -c %s "$built") bytes"
