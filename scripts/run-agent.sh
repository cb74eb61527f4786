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

# Unix process ids of the agent installed under our LOCALAPPDATA (Wine shows the Windows command line).
agent_pids() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' 2>/dev/null <"$f" | grep -qiF "$installed" && { f=${f#/proc/}; echo "${f%/cmdline}"; }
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

if [ -n "$(agent_pids)" ]; then
  echo "an agent already runs under $appdata; stop it first" >&2
  exit 1
fi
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

pid=$(agent_pids | head -n1)
[ -n "$pid" ] || { echo "the agent did not start; see $state/wine.out" >&2; exit 1; }
# Until Ctrl-C, or until the agent ends by itself ("Quit" in its tray menu).
tail --pid="$pid" -f /dev/null
[ -n "$(agent_pids)" ] || echo "the agent has ended"
