#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each one.
#   fuzz/run.sh short        a few seconds per target (part of the test run)
#   fuzz/run.sh long [RUNS]  RUNS executions per target (default 10 million), at low priority
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
out=build/fuzz
mkdir -p "$out"
src=(src/core/ws_frame.cpp src/core/ws_handshake.cpp src/core/sha1.cpp src/core/base64.cpp src/core/url.cpp)
for t in ws_frame ws_handshake; do
  bin="$out/${t}_fuzz"
  if [ ! -x "$bin" ] || [ -n "$(find fuzz/${t}_fuzz.cpp "${src[@]}" src/core/*.h -newer "$bin" 2>/dev/null)" ]; then
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Isrc \
      "fuzz/${t}_fuzz.cpp" "${src[@]}" -o "$bin"
  fi
  work="$out/corpus-$t"
  mkdir -p "$work"
  if [ "$mode" = long ]; then
    runs=${2:-10000000}
    nice -n 19 "$bin" -runs="$runs" -max_len=4096 "$work" "fuzz/corpus/$t" 2>&1 | tee "$out/$t.log" | grep -E "^Done|ERROR|SUMMARY" || true
    grep -q "ERROR" "$out/$t.log" && { echo "$t: crash, see $out/$t.log"; exit 1; }
  else
    "$bin" -max_total_time=5 -max_len=4096 "$work" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 || { tail -40 "$out/$t.log"; exit 1; }
    grep -E "^Done" "$out/$t.log" | sed "s/^/$t: /" || true
  fi
done
