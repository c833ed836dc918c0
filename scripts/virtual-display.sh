# Sourced by the scripts that show the application on a virtual display:
#   start_virtual_display NUMBER LOG_FOLDER   starts Xvfb (1920 x 1200) on
#       display NUMBER, or on the first free one from 97 when NUMBER is
#       empty, with the openbox window manager, and exports DISPLAY;
#   stop_virtual_display                      stops both.
VIRTUAL_DISPLAY_WIDTH=1920
VIRTUAL_DISPLAY_HEIGHT=1200
VIRTUAL_DISPLAY_XVFB_PID=""
VIRTUAL_DISPLAY_WM_PID=""

start_virtual_display() {
  local number="$1" logs="$2"
  if [[ -z "$number" ]]; then
    number=97
    while [[ -e "/tmp/.X$number-lock" ]]; do number=$((number + 1)); done
  fi
  Xvfb ":$number" -screen 0 "${VIRTUAL_DISPLAY_WIDTH}x${VIRTUAL_DISPLAY_HEIGHT}x24" -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  VIRTUAL_DISPLAY_XVFB_PID=$!
  export DISPLAY=":$number"
  for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  openbox --sm-disable >"$logs/openbox.log" 2>&1 &
  VIRTUAL_DISPLAY_WM_PID=$!
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
}

stop_virtual_display() {
  local pid
  for pid in "$VIRTUAL_DISPLAY_WM_PID" "$VIRTUAL_DISPLAY_XVFB_PID"; do
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
}
