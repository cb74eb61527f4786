#!/usr/bin/env bash
# Clicks the done banner with the real mouse (X events through Wine): beside "Got it" nothing
# happens, on it the banner is dismissed. Usage: got_it_click.sh overlay_demo.exe
source "$(dirname "$0")/wine_ui.sh"
demo=$1

ui_start "$demo" hold banner
for _ in $(seq 100); do grep -q shown "$ui_out" && break; sleep 0.1; done
ui_window '^vrel$' >/dev/null || ui_fail "no overlay window"
sleep 1
# The banner spans y 350..730; the button is (870, 618)-(1050, 674) on the screen.
xdotool mousemove 700 646 click 1
xdotool mousemove 1050 646 click 1
sleep 1
ui_running || ui_fail "a click beside the button dismissed the banner"
xdotool mousemove 960 646 click 1
ui_finish || ui_fail "the demo did not see a dismiss"
grep -q 'dismiss demo' "$ui_out" || ui_fail "no dismiss"
