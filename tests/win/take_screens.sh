#!/usr/bin/env bash
# Remakes the README screenshots in docs/screens/ from the overlay demo and the pairing window, on
# a 1920x1080 virtual display. Usage: scripts/with-wine.sh tests/win/take_screens.sh BUILD-DIR
source "$(dirname "$0")/wine_ui.sh"
build=$(cd "$1" && pwd)
dest=$(cd "$(dirname "$0")/../.." && pwd)/docs/screens
mkdir -p "$dest"

# shot NAME GEOMETRY: the screen, cut to GEOMETRY (WxH+X+Y).
shot() {
  import -display "$DISPLAY" -window root "$dest/$1.full.png"
  convert "$dest/$1.full.png" -crop "$2" +repage "$dest/$1.png"
  rm -f "$dest/$1.full.png"
}

for phase in small:'332x128+1588+0' big:'512x202+1408+0' banner:'1920x420+0+330'; do
  ui_start "$build/tests/win/overlay_demo.exe" hold "${phase%%:*}"
  for _ in $(seq 100); do grep -q shown "$ui_out" && break; sleep 0.1; done
  sleep 1.5
  shot "overlay-${phase%%:*}" "${phase#*:}"
  kill "$ui_pid"; wait "$ui_pid" 2>/dev/null
done

ui_start "$build/tests/win/prompt_probe.exe" 'Pairing failed: that code has expired\n'
ui_window '^vrel: pair this PC$' >/dev/null || ui_fail "no pairing window"
sleep 0.5
xdotool type --delay 40 '4711'
sleep 0.5
shot pairing-dialog '420x250+750+415'
xdotool key alt+F4
ui_finish >/dev/null
ls -l "$dest"
