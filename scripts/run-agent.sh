#!/usr/bin/env bash
# `make run`: the local timer service (loopback only) and the built agent under Wine, pointed at it,
# until Ctrl-C; then all stop. The agent shows on $DISPLAY when one is set, else on a virtual display
# that the browser shows too: x11vnc serves it to websockify and noVNC on loopback, and the parent
# console embeds that page as "This PC's screen".
# Paired PCs stay paired across runs: the service keeps build/run/service/devices.sqlite and the agent
# its own LOCALAPPDATA, C:\vrel-run in the Wine prefix (VREL_RUN_DIR and VREL_RUN_APPDATA move them).
# The run is its owner's alone: no secret goes on a command line (other users read those), the
# display wants a cookie, the console's API a key, and every file written here is the owner's.
set -euo pipefail
umask 077
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${VREL_AGENT_EXE:-$root/build/windows/vrel-agent.exe}
[ -f "$exe" ] || { echo "no $exe: run 'make windows' first" >&2; exit 1; }

source "$root/scripts/wine-env.sh"
state=${VREL_RUN_DIR:-$root/build/run}
appdata=${VREL_RUN_APPDATA:-'C:\vrel-run'}
installed="$appdata\\vrel\\vrel-agent.exe"
mkdir -p "$state"

# Unix process ids of every agent in this Wine prefix (Wine shows a Windows program under its
# Windows path). Besides ours under C:\vrel-run, Wine's start-up may have brought one back from an
# autostart value that an earlier run left, which then installs itself under the prefix's own
# LOCALAPPDATA. The program name is read without a fork per process: with a few hundred processes
# on a busy machine, forks made this take many seconds, and Ctrl-C waits for it.
agent_pids() {
  local d program
  for d in /proc/[0-9]*; do
    program=
    IFS= read -r -d '' program 2>/dev/null <"$d/cmdline" || [ -n "$program" ] || continue
    case "${program,,}" in *'\vrel-agent.exe') ;; *) continue ;; esac
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null && echo "${d#/proc/}"
  done
  return 0
}

service_pid=
viewer_pids=()
xvfb_pid=

# The steps of the stop, each with its time, in the run's folder: what to read when Ctrl-C is slow.
stop_log() { printf '%s %s\n' "$(date +%T.%N | cut -c1-12)" "$*" >>"$state/stop.log" 2>/dev/null || true; }

# Ends a child of this shell and reaps it: TERM, then KILL once $2 seconds have passed. A child
# that has ended stays a zombie until it is reaped, and kill -0 still reaches a zombie, so its
# state is read from /proc.
end_child() {
  local pid=$1 grace=$2 i line
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    IFS= read -r line 2>/dev/null <"/proc/$pid/stat" || break
    line=${line##*) }
    [ "${line%% *}" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Every step is bounded, so that Ctrl-C ends the run in about 40 s at worst when programs hang: a
# Wine call can wait on a server that is busy ending, and a viewer may ignore its TERM.
stop() {
  trap - EXIT INT TERM
  local p
  : >"$state/stop.log" 2>/dev/null || true
  stop_log "stopping"
  for p in $(agent_pids); do kill -KILL "$p" 2>/dev/null || true; done
  stop_log "agents ended"
  # The agent registered itself to start at log-on; Wine's start-up would bring it back in every
  # later run in this prefix (the test runs too), pointed at a service that is gone.
  timeout -k 2 10 wine reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v vrel /f \
    >/dev/null 2>&1 </dev/null || true
  stop_log "autostart value removed"
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  for p in "${viewer_pids[@]}"; do end_child "$p" 5; done
  stop_log "service and viewer ended"
  # The Wine server too, whoever started it: it writes the registry to disk only every 30 s and
  # when it ends, and the test suites copy the prefix from disk, so until then a copy would still
  # hold the autostart value removed above and start a stale agent beside the suite's own.
  timeout -k 2 10 wineserver -k >/dev/null 2>&1 </dev/null || true
  stop_log "Wine server ended"
  if [ -n "$xvfb_pid" ]; then
    end_child "$xvfb_pid" 5
    stop_log "display ended"
  fi
  if [ ${#viewer_pids[@]} -gt 0 ]; then
    echo "stopped the agent, the service and the screen viewer"
  else
    echo "stopped the agent and the service"
  fi
}
trap stop EXIT
trap 'exit 0' INT TERM

# The run's own virtual display, closed to every other user (its cookie in $state/display).
start_display() {
  vrel_display_start "$state/display" || return 1
  xvfb_pid=$vrel_xvfb_pid
}

# The virtual display in the browser. x11vnc listens on no port at all, only on a Unix socket in a
# folder that only the owner may enter, and asks for a password made for this run alone.
# websockify bridges the browser to that socket; its one loopback port is bound once and handed
# to it still bound, so no other local user can take the port in between and serve a page of
# theirs under the address that carries the password. It takes WebSocket links only from its own
# noVNC page, so another web page open in the browser cannot drive the screen either. The
# password reaches the page in the address's fragment, which no server logs.
screen_url=
start_viewer() {
  local novnc=/usr/share/novnc tool web_port web_pid password sock
  for tool in x11vnc websockify; do
    command -v "$tool" >/dev/null || { echo "no $tool: run 'make deps'" >&2; return 1; }
  done
  [ -f "$novnc/vnc_lite.html" ] || { echo "no noVNC in $novnc: run 'make deps'" >&2; return 1; }
  mkdir -p "$state/screen"
  rm -rf "$state/screen/sockets"
  mkdir -m 700 "$state/screen/sockets"
  sock=$state/screen/sockets/vnc
  # Classic VNC authentication uses eight characters at most.
  password=$(/usr/bin/python3 -c 'import secrets, string
a = string.ascii_letters + string.digits
print("".join(secrets.choice(a) for _ in range(8)))')
  rm -f "$state/screen/passwd"
  printf '%s\n' "$password" >"$state/screen/passwd"
  # rm: deletes the password file once read; -forever and -shared serve the console's view and a
  # tab of its own side by side, and again after either reconnects. -rfbport 0 and -rfbportv6 -1:
  # no TCP port, IPv6's (on every interface by default) included. -noshm: x11vnc's shared memory
  # segments outlive it when it is killed, and the machine's few thousand run out after a few
  # dozen runs; a local display is read fast enough without them.
  x11vnc -display "$DISPLAY" -auth "$XAUTHORITY" -unixsock "$sock" -rfbport 0 -rfbportv6 -1 -noshm \
    -passwdfile "rm:$state/screen/passwd" -forever -shared -nopw -noxrecord -cursor arrow -desktop "the agent's display" \
    >"$state/screen/x11vnc.log" 2>&1 </dev/null &
  local vnc_pid=$!
  viewer_pids+=($vnc_pid)
  rm -f "$state/screen/port"
  # The helper hands websockify the bound port on its standard input (--inetd) and puts the port
  # into its arguments for "{port}".
  /usr/bin/python3 "$root/scripts/listen-exec.py" "${VREL_SCREEN_PORT:-0}" "$state/screen/port" \
    websockify --inetd --web "$novnc" --unix-target "$sock" \
    --auth-plugin websockify.auth_plugins.ExpectOrigin \
    --auth-source "http://127.0.0.1:{port} http://localhost:{port}" \
    >"$state/screen/websockify.log" 2>&1 </dev/null &
  web_pid=$!
  viewer_pids+=($web_pid)
  # Until both listen, or either has ended (the helper ends on a port that is taken). On a
  # loaded machine x11vnc may take several seconds to reach its socket; a minute bounds it.
  for _ in $(seq 600); do
    [ -S "$sock" ] && [ -s "$state/screen/port" ] && break
    [ -s "$state/screen/port" ] || kill -0 "$web_pid" 2>/dev/null || break
    [ -S "$sock" ] || kill -0 "$vnc_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$state/screen/port" ]; then
    echo "the screen view did not start: $(tail -n1 "$state/screen/websockify.log")" >&2
    return 1
  fi
  if [ ! -S "$sock" ]; then
    echo "x11vnc did not start; its log ends:" >&2
    tail -n5 "$state/screen/x11vnc.log" | sed 's/^/  /' >&2
    return 1
  fi
  web_port=$(head -n1 "$state/screen/port")
  # noVNC's plain page: it connects by itself and scales the screen to its frame. It reads the
  # password only after a '?' or '&', hence the fragment's leading '&'.
  screen_url="http://127.0.0.1:$web_port/vnc_lite.html?scale=true#&password=$password"
}

own_display=
[ -n "${DISPLAY:-}" ] || own_display=1
if [ -n "$own_display" ]; then start_display; fi
vrel_wine_start || true  # a running wineserver makes `wineserver -p` fail

service_args=(--host 127.0.0.1)
if [ -n "$own_display" ]; then
  start_viewer
  # The viewer's address holds its password: the service reads it from a file of the owner's.
  rm -f "$state/screen/url"
  printf '%s\n' "$screen_url" >"$state/screen/url"
  service_args+=(--screen-url-file "$state/screen/url")
  display="$DISPLAY, a virtual one; the console shows it as \"This PC's screen\", or open
                $screen_url"
else
  display="$DISPLAY, yours (it is set, so no screen view in the browser)"
fi

first=$("$root/tools/service/start.sh" "$state/service" "${service_args[@]}")
service_pid=$(cat "$state/service/service.pid")
rm -f "$state/screen/url"
# The line on standard input: it holds the key and the code, and every command line is public.
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1" <<<"$first"; }
url=$(field url)
code=$(field code)
key=$(field consoleKey)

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
parent console: $url/#key=$key
                (the key is this run's and yours alone: the console's API answers no request without it)
timer service:  $url  (the agent's link)
pairing code:   $code  (the console shows the current one)
display:        $display
agent folder:   $WINEPREFIX/drive_c/${appdata#C:\\}/vrel  (agent.log, token)
service log:    $state/service/service.log
Ctrl-C stops them all.
INFO

# The installed copy may take a moment to show under its Windows name.
pid=
for _ in $(seq 100); do pid=$(agent_pids | head -n1); [ -n "$pid" ] && break; sleep 0.1; done
[ -n "$pid" ] || { echo "the agent did not start; see $state/wine.out" >&2; exit 1; }
# Until Ctrl-C, or until the agent ends by itself ("Quit" in its tray menu). The first one found
# may be the copy that is still handing over to the installed one, so wait for every one.
while [ -n "$pid" ]; do
  tail --pid="$pid" -f /dev/null
  pid=$(agent_pids | head -n1)
done
echo "the agent has ended"
