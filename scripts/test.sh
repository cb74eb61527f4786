#!/usr/bin/env bash
# `make test`: every build and suite of the tree, the builds at the same time.
# The Windows tests take longest, so their build goes first, at full priority, and they start as
# soon as it is done; the native and sanitizer builds, clang-tidy and the fuzzers' build share the
# processor at the lowest priority meanwhile, taking what the Windows build and then the Windows
# tests (which mostly wait on windows and timers) leave. The native suites run at full priority
# once built. Nothing is built twice: clang-tidy reads the compile commands of the trees configured
# here.
# Each step's output goes to build/test-logs/STEP.log; one line says when it starts and how it ends,
# a failed step's log ends the run's output, and the end lists every step with its wall time.
# Usage: scripts/test.sh   (JOBS sets the parallelism; default: the processors this may use)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
start=$SECONDS

# step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log; notes its status and time.
step() {
  local name=$1 t0=$SECONDS rc
  shift
  echo "$(stamp) $name: started"
  "$@" >"$logs/$name.log" 2>&1 </dev/null
  rc=$?
  echo "$rc $((SECONDS - t0))" >"$logs/$name.status"
  if [ $rc -eq 0 ]; then
    echo "$(stamp) $name: passed in $((SECONDS - t0)) s"
  else
    echo "$(stamp) $name: FAILED (status $rc) after $((SECONDS - t0)) s; its log: $logs/$name.log"
  fi
  return $rc
}
stamp() { printf '[%4d s]' $((SECONDS - start)); }
low() { nice -n 19 "$@"; }

# The three trees are configured first, one after another (a configure is short), so that no
# build's configure ever runs beside clang-tidy reading its compile commands.
step configure bash -c 'cmake --preset native && cmake --preset asan && cmake --preset windows' || {
  tail -n 40 "$logs/configure.log"
  exit 1
}

windows_tests_jobs=$((jobs + 2)) # the fault suite and the second build of the agent mostly wait
# Wine makes the suite's prefix beside the build; the tests wait for it (wine-env.sh's lock).
step wine-prefix bash -c 'source scripts/wine-env.sh && vrel_wine_prefix' &
(step windows-build cmake --build --preset windows -j "$jobs" &&
  step windows-tests scripts/with-wine.sh ctest --preset windows -j "$windows_tests_jobs") &
(step native-build low cmake --build --preset native -j "$jobs" &&
  step native-tests ctest --preset native -j "$jobs") &
(step asan-build low cmake --build --preset asan -j "$jobs" &&
  step asan-tests ctest --preset asan -j "$jobs") &
(step format-check low env JOBS="$jobs" scripts/format.sh --check
  step tidy low env JOBS="$jobs" VREL_TIDY_CONFIGURED=1 scripts/tidy.sh
  step fuzz-short low bash fuzz/run.sh short) &
wait

failed=()
echo
echo "make test: $((SECONDS - start)) s in all"
for s in configure wine-prefix windows-build native-build asan-build format-check tidy fuzz-short native-tests \
  asan-tests windows-tests; do
  if [ -f "$logs/$s.status" ]; then
    read -r rc secs <"$logs/$s.status"
    if [ "$rc" -eq 0 ]; then verdict=passed; else verdict=FAILED; failed+=("$s"); fi
    printf '  %-14s %-7s %5d s\n' "$s" "$verdict" "$secs"
  else
    printf '  %-14s %-7s\n' "$s" "not run"
    failed+=("$s")
  fi
done
# The suites' own summaries: the time of each tier.
for s in native-tests asan-tests windows-tests; do
  [ -f "$logs/$s.log" ] || continue
  echo
  echo "$s:"
  sed -n '/tests passed/,$p' "$logs/$s.log" | sed 's/^/  /'
done
for s in "${failed[@]}"; do
  [ -f "$logs/$s.log" ] || continue
  echo
  echo "=== $s FAILED; the end of $logs/$s.log:"
  tail -n 80 "$logs/$s.log"
done
[ ${#failed[@]} -eq 0 ]
