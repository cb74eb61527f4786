#!/usr/bin/env bash
# Types into the pairing window as a person would, with the real keyboard path (X key events
# through Wine), and checks the code that askCode returns. Usage: prompt_keys.sh prompt_probe.exe
source "$(dirname "$0")/wine_ui.sh"
probe=$1

ui_start "$probe" 'Pairing failed: wrong code\n'
ui_window '^vrel: pair this PC$' >/dev/null || ui_fail "no pairing window"
sleep 0.5
xdotool type --delay 40 'ab12345'
xdotool key Return
sleep 0.7
ui_running || ui_fail "Enter with five digits closed the window"
xdotool key Escape
sleep 0.5
ui_running || ui_fail "Escape closed the window"
xdotool type --delay 40 '678'
xdotool key Return
ui_finish >/dev/null
grep -q 'code=123456 ok=1' "$ui_out" || ui_fail "expected code 123456"
echo "six digits and Enter: $(tr -d '\r' <"$ui_out")"

ui_start "$probe"
ui_window '^vrel: pair this PC$' >/dev/null || ui_fail "no pairing window the second time"
sleep 0.5
xdotool type --delay 40 '123'
xdotool key alt+F4
ui_finish >/dev/null
grep -q 'code= ok=0' "$ui_out" || ui_fail "closing should give no code"
echo "closed: $(tr -d '\r' <"$ui_out")"
