#!/usr/bin/env bash
# Types into the pairing window as a person would, with the real keyboard path (X key events
# through Wine), and checks the code that askCode returns. Each step waits until the field shows
# what was typed, so a key that did nothing is known to have been handled.
# Usage: prompt_keys.sh prompt_probe.exe wintext.exe
source "$(dirname "$0")/wine_ui.sh"
probe=$1
VREL_WINTEXT=$2

ui_start "$probe" 'Pairing failed: wrong code\n'
ui_window '^vrel: pair this PC$' >/dev/null || ui_fail "no pairing window"
ui_keys_reach_field || ui_fail "typed keys never reached the code field"
xdotool type --delay 40 'ab12345'
xdotool key Return
# The sixth digit shows only if the window outlived Enter, and after Enter was handled.
xdotool type 6
ui_field_becomes 123456 || ui_fail "Enter with five digits closed the window (field: '$(ui_code_field)')"
xdotool key BackSpace Escape
xdotool type 7
ui_field_becomes 123457 || ui_fail "Escape closed the window (field: '$(ui_code_field)')"
xdotool key BackSpace
xdotool type --delay 40 '678'
ui_field_becomes 123456 || ui_fail "the field took more than six digits (field: '$(ui_code_field)')"
xdotool key Return
ui_finish >/dev/null
grep -q 'code=123456 ok=1' "$ui_out" || ui_fail "expected code 123456"
echo "six digits and Enter: $(tr -d '\r' <"$ui_out")"

ui_start "$probe"
ui_window '^vrel: pair this PC$' >/dev/null || ui_fail "no pairing window the second time"
ui_keys_reach_field || ui_fail "typed keys never reached the code field the second time"
xdotool type --delay 40 '123'
ui_field_becomes 123 || ui_fail "the field did not show 123"
xdotool key alt+F4
ui_finish >/dev/null
grep -q 'code= ok=0' "$ui_out" || ui_fail "closing should give no code"
echo "closed: $(tr -d '\r' <"$ui_out")"
