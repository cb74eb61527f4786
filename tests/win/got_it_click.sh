#!/usr/bin/env bash
# Clicks the done banner with the real mouse (X events through Wine): beside "Got it" nothing
# happens, on it the banner is dismissed. The demo reports its banner's first paint and each
# release it has handled, so every step waits for what it needs to see.
# Usage: got_it_click.sh overlay_demo.exe
source "$(dirname "$0")/wine_ui.sh"
demo=$1

ui_start "$demo" hold banner
ui_output 'banner painted' || ui_fail "the banner was not painted"
# The banner's window text is what it says, for screen readers.
ui_window '^Time is up: ' >/dev/null || ui_fail "no overlay window"
# The banner spans y 350..730; the button is (870, 618)-(1050, 674) on the screen.
xdotool mousemove 700 646 click 1
xdotool mousemove 1050 646 click 1
arrived=$(ui_output_count '^release ' 2 && echo yes)
grep -a '^release ' "$ui_out" | grep -qv 'phase 3' && ui_fail "a click beside the button dismissed the banner"
[ -n "$arrived" ] || ui_fail "the clicks beside the button did not arrive"
ui_running || ui_fail "a click beside the button ended the demo"
xdotool mousemove 960 646 click 1
ui_finish || ui_fail "the demo did not see a dismiss"
grep -q 'dismiss demo' "$ui_out" || ui_fail "no dismiss"
