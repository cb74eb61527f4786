#!/usr/bin/env bash
# Starts the local timer service in the background for `make run` / `make demo`.
#   tools/service/start.sh DIR [service options...]
# Paired devices live in DIR/devices.sqlite; the log is DIR/service.log, the process id DIR/service.pid.
# Prints the service's first line, {"url": ..., "code": ...}, once it listens; stop it with
#   kill "$(cat DIR/service.pid)"
set -euo pipefail
# The first line holds the pairing code and the console's key: the owner's alone.
umask 077
dir=${1:?usage: start.sh DIR [options]}
shift
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$dir"
rm -f "$dir/service.json"
/usr/bin/python3 "$here/timer_service.py" --port "${VREL_SERVICE_PORT:-0}" --db "$dir/devices.sqlite" -v "$@" \
  >"$dir/service.json" 2>"$dir/service.log" &
pid=$!
echo "$pid" >"$dir/service.pid"
for _ in $(seq 100); do
  if [ -s "$dir/service.json" ]; then
    head -n 1 "$dir/service.json"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "the timer service did not start: $(tail -n1 "$dir/service.log"); see $dir/service.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
