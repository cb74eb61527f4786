#!/usr/bin/env bash
# `make run`: the local timer service (loopback only) and the built agent under Wine, pointed at it,
# until Ctrl-C; then both stop. The agent shows on $DISPLAY when one is set, else on a virtual display.
# Paired PCs stay paired across runs: the service keeps build/run/service/devices.sqlite and the agent
# its own LOCALAPPDATA, C:\vrel-run in the Wine prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${VREL_AGENT_EXE:-$root/build/windows/vrel-agent.exe}
[ -f "$exe" ] || { echo "no $exe: run 'make windows' first" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ]; then
  exec "$root/scripts/with-wine.sh" "$0" "$@"
fi

source "$root/scripts/wine-env.sh"
vrel_wine_start || true  # a running wineserver makes `wineserver -p` fail
state=$root/build/run
appdata='C:\vrel-run'
installed="$appdata\\vrel\\vrel-agent.exe"
mkdir -p "$state"

# Unix process ids of every agent in this Wine prefix (Wine shows a Windows program under its
# Windows path). Besides ours under C:\vrel-run, Wine's start-up may have brought one back from an
# autostart value that an earlier run left, which then installs itself under the prefix's own
# LOCALAPPDATA.
agent_pids() {
  local d program
  for d in /proc/[0-9]*; do
    program=$(tr '\0' '\n' 2>/dev/null <"$d/cmdline" | head -n1) || continue
    case "${program,,}" in *'\vrel-agent.exe') ;; *) continue ;; esac
    tr '\0' '\n' 2>/dev/null <"$d/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${d#/proc/}"
  done
  return 0
}

service_pid=
stop() {
  trap - EXIT INT TERM
  local p
  for p in $(agent_pids); do kill -KILL "$p" 2>/dev/null || true; done
  # The agent registered itself to start at log-on; Wine's start-up would bring it back in every
  # later run in this prefix (the test runs too), pointed at a service that is gone.
  wine reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v vrel /f >/dev/null 2>&1 </dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  echo "stopped the agent and the service"
}
trap stop EXIT
trap 'exit 0' INT TERM

first=$("$root/tools/service/start.sh" "$state/service" --host 127.0.0.1)
service_pid=$(cat "$state/service/service.pid")
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$first" "$1"; }
url=$(field url)
code=$(field code)

# One left from an earlier run would turn the new one away.
for p in $(agent_pids); do
  echo "ending an agent left by an earlier run (process $p)"
  kill -KILL "$p" 2>/dev/null || true
done
for _ in $(seq 50); do [ -z "$(agent_pids)" ] && break; sleep 0.1; done
# Wine sets LOCALAPPDATA itself, so the agent gets its own through cmd. The first process installs
# the copy under C:\vrel-run\vrel and hands over to it.
VREL_SERVER=$url wine cmd /c "set LOCALAPPDATA=$appdata&& Z:${exe//\//\\}" \
  >"$state/wine.out" 2>&1 </dev/null || true

cat <<INFO
timer service:  $url  (parent console: $url/)
pairing code:   $code  (the console shows the current one)
display:        $DISPLAY
agent folder:   $WINEPREFIX/drive_c/vrel-run/vrel  (agent.log, token)
service log:    $state/service/service.log
Ctrl-C stops the service and the agent.
INFO

# The installed copy may take a moment to show under its Windows name.
pid=
for _ in $(seq 100); do pid=$(agent_pids | head -n1); [ -n "$pid" ] && break; sleep 0.1; done
[ -n "$pid" ] || { echo "the agent did not start; see $state/wine.out" >&2; exit 1; }
# Until Ctrl-C, or until the agent ends by itself ("Quit" in its tray menu).
tail --pid="$pid" -f /dev/null
[ -n "$(agent_pids)" ] || echo "the agent has ended"
