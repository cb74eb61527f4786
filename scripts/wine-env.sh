# Sourced by the Wine scripts: one quiet 64-bit prefix under build/, made on first use.
# Wine's first call leaves helper processes behind that inherit its stdout and stderr; anything that
# reads those through a pipe (ctest, $(...), | tee) would wait for them. So every wine call made
# here sends its output to a file or /dev/null.

vrel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vrel_suite_prefix=$vrel_root/build/wine/prefix
export WINEPREFIX=${WINEPREFIX:-$vrel_suite_prefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}

vrel_wine_prefix() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vrel-ready" ]; then
      rm -rf "$WINEPREFIX"
      DISPLAY= wineboot -i >/dev/null 2>&1 </dev/null
      # Typed keys reach the focused window and closing is instant without the window manager's say;
      # a crash prints a backtrace instead of waiting on a dialog; there is no sound device here.
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f >/dev/null 2>&1
      wineserver -w >/dev/null 2>&1
      touch "$WINEPREFIX/.vrel-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# A prefix of a test's own that differs from the suite's in a setting or two: a copy of the suite's
# ready prefix (made first when missing) instead of a new one, which takes several times longer.
# The caller then changes what it needs.
vrel_wine_prefix_copy() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vrel-ready" ]; then
      (WINEPREFIX=$vrel_suite_prefix; vrel_wine_prefix)
      rm -rf "$WINEPREFIX" "$WINEPREFIX.copying"
      # Under the suite prefix's lock, so that no one makes it anew meanwhile. Its server may be
      # running: it writes the registry files whole (a new file renamed), so a copy is consistent.
      (flock 8; cp -a "$vrel_suite_prefix" "$WINEPREFIX.copying") 8>"$vrel_suite_prefix.lock"
      mv "$WINEPREFIX.copying" "$WINEPREFIX"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# Starts the server and its helpers with their output going nowhere, so no later pipe waits on them.
vrel_wine_start() {
  vrel_wine_prefix
  wineserver -p >/dev/null 2>&1 </dev/null
  wine wineboot >/dev/null 2>&1 </dev/null
}

# A virtual display of its own (SIZE, 1920x1080 unless given) that takes only clients showing the
# cookie in DIR/Xauthority: without -auth any local user could watch it and type into it. The cookie
# reaches xauth on its standard input, never on a command line (everyone can read those). Exports
# DISPLAY and XAUTHORITY, through which everything started on the display finds the file, and sets
# vrel_xvfb_pid. DIR is made anew, the owner's alone; Xvfb's output goes to DIR/xvfb.log.
# Every display of the suite starts here, in the machine's own network namespace: Xvfb picks its
# number by the abstract socket it can bind, and a namespace of its own has them all free, so two
# servers there would both take :0 and share /tmp/.X11-unix/X0 and their keymap file in /tmp.
# A client in another namespace reaches the display through the socket file.
# Usage: vrel_display_start DIR [SIZE]
vrel_display_start() {
  local dir=$1 size=${2:-1920x1080} cookie
  command -v xauth >/dev/null || { echo "no xauth: run 'make deps'" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p -m 700 "$dir"
  export XAUTHORITY=$dir/Xauthority
  (umask 077; : >"$XAUTHORITY")
  cookie=$(mcookie)
  # Xvfb loads every cookie in its file, whatever display an entry names; the number it picks is
  # known only once it runs, and the clients' entry for that number follows then.
  printf 'add :0 . %s\n' "$cookie" | xauth -q -f "$XAUTHORITY" source -
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 "${size}x24" -nolisten tcp \
    3>"$dir/number" >"$dir/xvfb.log" 2>&1 </dev/null &
  vrel_xvfb_pid=$!
  # A loaded two-core machine may take many seconds; a server that ended will never answer.
  for _ in $(seq 600); do
    [ -s "$dir/number" ] && break
    kill -0 "$vrel_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/number" ]; then
    if kill -0 "$vrel_xvfb_pid" 2>/dev/null; then
      echo "Xvfb named no display within 60 s; its log ($dir/xvfb.log):" >&2
    else
      echo "Xvfb ended before it named its display; its log ($dir/xvfb.log):" >&2
    fi
    sed 's/^/  /' "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$dir/number")"
  printf 'remove :0\nadd %s . %s\n' "$DISPLAY" "$cookie" | xauth -q -f "$XAUTHORITY" source -
}

# The Windows tests run only on the display that scripts/with-wine.sh made for them (it names it in
# VREL_SUITE_DISPLAY), never on the developer's own: they type, click and read pixels there.
vrel_suite_display_check() {
  [ -n "${VREL_SUITE_DISPLAY:-}" ] && [ "$VREL_SUITE_DISPLAY" = "${DISPLAY:-}" ] && return 0
  local shown=${DISPLAY:-}
  echo "The Windows tests run on a virtual display of their own, never on the developer's${shown:+ ($shown)}:" \
    "run them as 'scripts/with-wine.sh ctest --preset windows [ARGS...]' (or 'make test-windows')." >&2
  return 1
}
