#!/usr/bin/env bash
# `make demo`: the agent under Wine on a virtual display with the local timer service, with no person:
# it pairs by typing the code into the dialog, runs a short timer through every phase (small card,
# the big card of the minute pulse, the last ten seconds, the banner) and clicks "Got it". Screenshots
# of each phase, a short log and a recording of the screen land in build/demo/; the recording becomes
# docs/demo.gif, the moving picture at the top of the README.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VREL_WINDOWS_BUILD:-$root/build/windows}
out=$root/build/demo
gif=${VREL_DEMO_GIF:-$root/docs/demo.gif}
for f in "$build/vrel-agent.exe" "$build/tests/e2e/e2e_wintext.exe"; do
  [ -f "$f" ] || { echo "no $f: run 'make windows' first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
# The demo reads pixels at the overlay's places on a 1920x1080 screen, so it always brings its own
# display, whatever $DISPLAY says. The recording keeps the part of the screen where the pairing
# window, the cards and the banner's middle show.
status=0
env -u DISPLAY "$root/scripts/with-wine.sh" "$root/scripts/record-screen.sh" "$out/screen.mkv" 1440x740+480+0 \
  /usr/bin/python3 "$root/tests/e2e/agent/journeys.py" \
  --exe "$build/vrel-agent.exe" --wintext "$build/tests/e2e/e2e_wintext.exe" \
  --work "$out/work" --shots "$out" --prefix demo- timer >"$out/demo.log" 2>&1 </dev/null || status=$?
cp "$out/work/timer/agent.log" "$out/agent.log" 2>/dev/null || true
cat "$out/demo.log"
ls "$out"/*.png 2>/dev/null || true
[ $status -eq 0 ] || exit $status

# The animated image: the black screen before the pairing window cut off, one second kept after
# "Got it", any black pause between shortened to a second; frames that show no change dropped (a GIF
# frame keeps its own duration, so the rest runs in real time); 0.6 of the size, 6 frames a second,
# one palette of few colours for the whole clip.
length=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$out/screen.mkv")
read -r from to keep < <(ffmpeg -nostdin -hide_banner -i "$out/screen.mkv" -vf blackdetect=d=0.3:pix_th=0.1 \
    -an -f null - 2>&1 | grep -o 'black_start:[0-9.]* black_end:[0-9.]*' |
  sed 's/black_start://; s/ black_end:/ /' |
  awk -v to="$length" 'BEGIN { from = 0; n = 0 }
    $1 == 0 { from = $2; next }
    $2 >= to - 0.5 { to = $1 + 1; next }
    $2 - $1 > 1 { s[n] = $1; e[n] = $2; n++ }
    END {
      keep = "1"
      for (i = 0; i < n; i++) keep = keep sprintf("*not(between(t,%.2f,%.2f))", s[i] - from + 0.5, e[i] - from - 0.5)
      print from, to, keep
    }')
ffmpeg -nostdin -hide_banner -loglevel error -y -ss "$from" -to "$to" -i "$out/screen.mkv" -filter_complex \
  "fps=6,select='$keep',setpts=N/6/TB,scale=864:-1:flags=lanczos,mpdecimate,split[a][b];[a]palettegen=max_colors=48:stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=4:diff_mode=rectangle" \
  -fps_mode vfr -loop 0 "$gif"
echo "animated image: $gif ($(( $(stat -c %s "$gif") / 1024 )) KiB)"
