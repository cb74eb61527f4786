#!/usr/bin/env bash
# Builds the agent twice, from two copies of the same sources in folders of different names and
# without the compiler cache, and compares the two executables byte for byte: no time stamp and no
# folder may end up in them. Usage: build_twice.sh SOURCE-DIR WORK-DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT

exes=()
for name in one second-with-a-longer-name; do
  copy="$work/$name/vrel"
  mkdir -p "$copy"
  # The files of the checkout (tracked, and new ones git does not ignore), or the whole folder but
  # its build output when it is no checkout.
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$copy" -xf -
  else
    tar -C "$src" --exclude=./build -cf - . | tar -C "$copy" -xf -
  fi
  # Every object compiled here, none taken from a cache.
  env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
    cmake -S "$copy" -B "$copy/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-w64-x86_64.cmake" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; exit 1; }
  env CCACHE_DISABLE=1 cmake --build "$copy/build" --target vrel-agent -j 2 >>"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log"; exit 1; }
  exes+=("$copy/build/vrel-agent.exe")
done

sha256sum "${exes[@]}" | sed "s|$work/||"
if ! cmp "${exes[0]}" "${exes[1]}"; then
  echo "FAIL: two builds of the same sources differ in $(cmp -l "${exes[0]}" "${exes[1]}" | wc -l) bytes"
  exit 1
fi
echo "the same bytes from both folders: $(stat -c %s "${exes[0]}") bytes"
