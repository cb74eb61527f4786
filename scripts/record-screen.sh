#!/usr/bin/env bash
# Records part of $DISPLAY to a video while a command runs; ends with the command's status.
#   scripts/record-screen.sh OUT.mkv WxH+X+Y COMMAND [ARGS...]
# Lossless at 10 frames a second: the screen is mostly still, so this costs little CPU and space, and
# the animated image is made from it afterwards.
set -uo pipefail
out=${1:?usage: record-screen.sh OUT.mkv WxH+X+Y COMMAND...}
area=${2:?usage: record-screen.sh OUT.mkv WxH+X+Y COMMAND...}
shift 2
[ -n "${DISPLAY:-}" ] || { echo "record-screen.sh needs DISPLAY" >&2; exit 2; }
size=${area%%+*}
offset=${area#*+}
ffmpeg -nostdin -hide_banner -loglevel error -y -f x11grab -draw_mouse 1 -framerate 10 \
  -video_size "$size" -i "$DISPLAY+${offset/+/,}" -c:v libx264rgb -preset ultrafast -qp 0 "$out" &
recorder=$!
"$@"
status=$?
# SIGINT lets ffmpeg write the file's end; it stops within a moment.
sleep 1.5
kill -INT "$recorder" 2>/dev/null
wait "$recorder"
exit $status
