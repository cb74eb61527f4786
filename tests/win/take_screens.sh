#!/usr/bin/env bash
# Remakes the README screenshots in docs/screens/ from the overlay demo and the pairing window, on
# a 1920x1080 virtual display. Usage: scripts/with-wine.sh tests/win/take_screens.sh BUILD-DIR
source "$(dirname "$0")/wine_ui.sh"
build=$(cd "$1" && pwd)
VREL_WINTEXT=$build/tests/e2e/e2e_wintext.exe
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
  ui_output painted || ui_fail "the ${phase%%:*} phase was not painted"
  shot "overlay-${phase%%:*}" "${phase#*:}"
  kill "$ui_pid"; wait "$ui_pid" 2>/dev/null
done

# The card and the banner in a high-contrast theme.
for phase in small:'332x128+1588+0' banner:'1920x420+0+330'; do
  VREL_DEMO_CONTRAST=black ui_start "$build/tests/win/overlay_demo.exe" hold "${phase%%:*}"
  ui_output painted || ui_fail "the ${phase%%:*} phase was not painted"
  shot "overlay-${phase%%:*}-high-contrast" "${phase#*:}"
  kill "$ui_pid"; wait "$ui_pid" 2>/dev/null
done

# The pairing window after a refused code, with its whole text, at 96 dpi and at 120 dpi (in the
# prefix of the 120-dpi tests); cut to the window's own size.
refusal='Unknown or expired code. A code works for ten minutes: ask for a new one on the card.\n'
pairing_shot() {
  local id
  id=$(ui_window '^vrel: pair this PC$') || ui_fail "no pairing window"
  ui_keys_reach_field || ui_fail "typed keys never reached the code field"
  xdotool type --delay 40 '4711'
  ui_field_becomes 4711 || ui_fail "the code field did not show 4711"
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$id")"
  shot "$1" "$((WIDTH + 40))x$((HEIGHT + 40))+$((X - 20))+$((Y - 20))"
  xdotool key alt+F4
}
ui_start "$build/tests/win/prompt_probe.exe" "$refusal"
pairing_shot pairing-refused
ui_finish >/dev/null
timeout -k 5 120 bash "$(dirname "$0")/dpi120.sh" "$build/wine-dpi120/prefix" \
  "$build/tests/win/prompt_probe.exe" "$refusal" >"$ui_out" 2>&1 </dev/null &
ui_pid=$!
# The window lives in that prefix's own Wine server: the field is read back through it.
WINEPREFIX=$build/wine-dpi120/prefix pairing_shot pairing-refused-120dpi
ui_finish >/dev/null
ls -l "$dest"
