#!/usr/bin/env bash
# `make bench`: builds the agent, the floor program and the probes, measures them under Wine
# against a local service, times the start-up images natively, and writes build/bench/results.md.
#   BENCH_QUICK=1 bench/run.sh   short windows and fewer timers, to try the pipeline
#   BENCH_BASE=REV bench/run.sh  also measures the agent built from REV (default main) in the same
#                                run, its figures beside this tree's; BENCH_BASE= skips it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=build/bench
mkdir -p "$out"

cpu_s=60 timers=1000 burst=2000 updates=20000 flood=20000
if [ -n "${BENCH_QUICK:-}" ]; then cpu_s=5 timers=100 burst=200 updates=2000 flood=2000; fi

echo "bench: building (agent, floor and probe for Windows; Google Benchmark natively)" >&2
cmake --preset windows -B build/bench-win >/dev/null
cmake --build build/bench-win -j 2 --target vrel-agent tick_calls >/dev/null
cmake -S bench -B build/bench-floor -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build/bench-floor -j 2 >/dev/null
cmake -S bench -B build/bench-native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench-native -j 2 >/dev/null

agent=build/bench-win/vrel-agent.exe
floor=build/bench-floor/floor.exe
for exe in "$agent" "$floor"; do
  objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ' >"$out/$(basename "$exe" .exe).imports"
  # A stripped image has no COFF symbol table left.
  objdump -t "$exe" 2>&1 | grep -c '^\[' >"$out/$(basename "$exe" .exe).symbols" || true
done

base=${BENCH_BASE-main}
base_agent=
if [ -n "$base" ] && git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "bench: building the agent of $base to compare with" >&2
  rm -rf build/bench-base && mkdir -p build/bench-base/src
  git archive "$base" | tar -x -C build/bench-base/src
  (cd build/bench-base/src && cmake --preset windows >/dev/null && cmake --build --preset windows -j 2 --target vrel-agent >/dev/null)
  base_agent=build/bench-base/src/build/windows/vrel-agent.exe
fi

echo "bench: chime and tray-icon images (Google Benchmark)" >&2
build/bench-native/core_bench --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/core_bench.json" \
  --benchmark_out_format=json >/dev/null

measure() {  # agent.exe out.json
  WINEPREFIX="$root/build/bench-wine/prefix" timeout $((2 * cpu_s + 600)) scripts/with-wine.sh \
    /usr/bin/python3 bench/measure.py --agent "$1" --floor "$floor" --probe build/bench-floor/probe.exe \
    --out "$2" --cpu-seconds "$cpu_s" --timers "$timers" --burst "$burst" --updates "$updates" --flood "$flood"
}
rm -f "$out/wine-base.json"
if [ -n "$base_agent" ]; then
  echo "bench: the agent of $base and the floor under Wine (about $((2 * cpu_s + 30)) s)" >&2
  measure "$base_agent" "$out/wine-base.json"
  echo "$base ($(git rev-parse --short "$base"))" >"$out/base.rev"
fi
echo "bench: agent and floor under Wine (about $((2 * cpu_s + 30)) s)" >&2
measure "$agent" "$out/wine.json"

echo "bench: Win32 calls per tick of a shown card, through the checked table (about 15 s)" >&2
WINEPREFIX="$root/build/bench-wine/prefix" timeout 120 scripts/with-wine.sh \
  wine build/bench-win/tick_calls.exe "$out/tick_calls.txt" "$((cpu_s < 5 ? cpu_s : 5))" >/dev/null 2>&1

/usr/bin/python3 bench/report.py --dir "$out" --agent "$agent" --floor "$floor" >"$out/results.md"
cat "$out/results.md"
