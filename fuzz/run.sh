#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each one.
#   fuzz/run.sh short        a few seconds per target (part of the test run)
#   fuzz/run.sh long [SECS]  SECS seconds per target (default 300), at low priority
#   FUZZ_TARGETS="msg_json token_file" fuzz/run.sh ...   only those targets
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
out=build/fuzz
mkdir -p "$out/obj"
# The program's version comes from its one definition, the project line of CMakeLists.txt.
version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -Isrc "-DVREL_VERSION=\"$version\"")

# Sources each target is linked with. The token-file target runs the supervisor, which pulls in
# most of the portable code; its objects are built once and kept in $out/obj.
ws_src=(src/wire/ws_frame.cpp src/wire/ws_handshake.cpp src/wire/ws_client.cpp src/wire/sha1.cpp src/wire/base64.cpp src/wire/url.cpp
        src/wire/host_port.cpp src/wire/status_line.cpp src/base/utf8.cpp)
json_src=(src/protocol/protocol.cpp)
portable_src=(src/wire/*.cpp src/core/*.cpp src/protocol/*.cpp $(ls src/base/*.cpp src/net/*.cpp | grep -v '_win\.cpp$'))
sources_of() {
  case $1 in
    ws_frame|ws_handshake|ws_client) echo "${ws_src[@]}" ;;
    proxy_answer) echo src/wire/connect_tunnel.cpp src/wire/status_line.cpp ;;
    msg_json|pair_response_json) echo "${json_src[@]}" ;;
    token_file) echo "${portable_src[@]}" ;;
  esac
}
targets=(${FUZZ_TARGETS:-ws_frame ws_handshake ws_client msg_json pair_response_json token_file proxy_answer})

# One object per source, rebuilt when it or any header is newer.
object_of() { echo "$out/obj/$(echo "${1%.cpp}" | tr / _).o"; }
build_objects() {
  local jobs=0
  for s in "$@"; do
    local o
    o=$(object_of "$s")
    if [ ! -f "$o" ] || [ -n "$(find src -newer "$o" \( -name '*.h' -o -path "$s" \) | head -n1)" ]; then
      clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$o" &
      if (( ++jobs >= 2 )); then wait -n; jobs=$((jobs - 1)); fi
    fi
  done
  while (( jobs > 0 )); do wait -n; jobs=$((jobs - 1)); done
}

for t in "${targets[@]}"; do
  bin="$out/${t}_fuzz"
  read -r -a src <<<"$(sources_of "$t")"
  build_objects "${src[@]}"
  objs=()
  for s in "${src[@]}"; do objs+=("$(object_of "$s")"); done
  if [ ! -x "$bin" ] || [ -n "$(find fuzz/${t}_fuzz.cpp fuzz/*.h "${objs[@]}" -newer "$bin" 2>/dev/null)" ]; then
    clang++ "${flags[@]}" -fsanitize=fuzzer "fuzz/${t}_fuzz.cpp" "${objs[@]}" -lz -pthread -o "$bin"
  fi
  work="$out/corpus-$t"
  mkdir -p "$work" "fuzz/corpus/$t"
  if [ "$mode" = long ]; then
    secs=${2:-300}
    nice -n 19 "$bin" -max_total_time="$secs" -max_len=4096 "$work" "fuzz/corpus/$t" 2>&1 | tee "$out/$t.log" | grep -E "^Done|ERROR|SUMMARY" | sed "s/^/$t: /" || true
    grep -q "ERROR" "$out/$t.log" && { echo "$t: crash, see $out/$t.log"; exit 1; }
  fi
done

# The short runs: five seconds each, one per processor at a time (each run is one thread).
if [ "$mode" != long ]; then
  short_run() {
    local t=$1
    "$out/${t}_fuzz" -max_total_time=5 -max_len=4096 "$out/corpus-$t" "fuzz/corpus/$t" >"$out/$t.log" 2>&1
  }
  declare -A pid_of
  failed=()
  running=0
  for t in "${targets[@]}"; do
    short_run "$t" &
    pid_of[$t]=$!
    if (( ++running >= $(nproc) )); then wait -n || true; running=$((running - 1)); fi
  done
  for t in "${targets[@]}"; do
    wait "${pid_of[$t]}" || failed+=("$t")
  done
  for t in "${targets[@]}"; do grep -E "^Done" "$out/$t.log" | sed "s/^/$t: /" || true; done
  for t in "${failed[@]}"; do echo "$t: failed, see $out/$t.log"; tail -40 "$out/$t.log"; done
  [ ${#failed[@]} -eq 0 ] || exit 1
fi
