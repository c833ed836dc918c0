#!/usr/bin/env bash
# Drives the application as a person would, on a virtual display with a
# window manager (Xvfb 1920 x 1200, openbox, xdotool), in three passes of the
# local-hub trial (scripts/run.sh --local-hub):
#   full    scale 1, light theme: agrees to the terms and downloads the
#           synthetic checkpoint, picks the smallest size, generates and
#           cancels, generates a picture, opens it in the gallery and deletes
#           it, then deletes all data;
#   scaled  QT_SCALE_FACTOR=2, light theme, and
#   dark    QT_SCALE_FACTOR=1.5, dark theme: download, the smallest size, a
#           picture, the viewer and the Settings window, then Quit.
# Every screenshot step checks that each window on screen lies inside the
# screen, and each pass fails when the application exits with a status
# other than 0. Screenshots of every step are kept in build/walkthrough/PASS/
# (WALKTHROUGH_DIR); WALKTHROUGH_PASSES picks passes ("full scaled dark").
# Needs Xvfb, openbox, xdotool, x11-utils and ImageMagick (install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${VORN_BUILD_DIR:-$ROOT/build}"
OUT="${WALKTHROUGH_DIR:-$BUILD/walkthrough}"
STEP_TIMEOUT="${WALKTHROUGH_STEP_TIMEOUT:-900}"
PASSES="${WALKTHROUGH_PASSES:-full scaled dark}"
rm -rf "$OUT"
mkdir -p "$OUT"

source scripts/virtual-display.sh
APP_PID=""
cleanup() {
  if [[ -n "$APP_PID" ]]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  stop_virtual_display
}
trap cleanup EXIT
start_virtual_display "${WALKTHROUGH_DISPLAY:-}" "$OUT"
SCREEN_WIDTH=$VIRTUAL_DISPLAY_WIDTH
SCREEN_HEIGHT=$VIRTUAL_DISPLAY_HEIGHT

PASS=""
PASS_OUT=""
SCALE=1
STEP=0
fail() {
  shot "failure" nocheck || true
  echo "walkthrough ($PASS): $*" >&2
  exit 1
}

# Every window on screen, frame included, lies inside the screen.
windows_inside() {
  local id name x y w h extents left right top bottom
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
    read -r x y w h < <(xwininfo -id "$id" 2>/dev/null |
      awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /^ *Width/{w=$NF} /^ *Height/{h=$NF}
           END{print x, y, w, h}') || continue
    [[ -n "$h" ]] || continue
    extents="$(xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')"
    IFS=, read -r left right top bottom <<<"${extents:-0,0,0,0}"
    if ((x - left < 0 || y - top < 0 || x + w + right > SCREEN_WIDTH || y + h + bottom > SCREEN_HEIGHT)); then
      name="$(xdotool getwindowname "$id" 2>/dev/null || true)"
      echo "window \"$name\" at $((x - left)),$((y - top)), $((w + left + right)) x $((h + top + bottom)) with its frame, leaves the ${SCREEN_WIDTH} x ${SCREEN_HEIGHT} screen"
      return 1
    fi
  done
}
shot() {
  STEP=$((STEP + 1))
  local file problem
  file="$PASS_OUT/$(printf '%02d' "$STEP")-$1.png"
  import -window root "$file"
  echo "screenshot $file"
  if [[ "${2:-}" != nocheck ]]; then
    problem="$(windows_inside)" || fail "$1: $problem"
  fi
}

# The window whose title matches $1, waiting for it to appear.
window_id() {
  local id=""
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)"
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  [[ -n "$id" ]] || fail "no window titled $1"
  echo "$id"
}
# Clicks at ($2, $3) in the window $1, in the application's own (scaled)
# coordinates; a negative x counts from the right edge, a negative y from
# the bottom, and an x of cN from the middle. $4: seconds to wait afterwards.
click_in() {
  local x y w h
  read -r x y w h < <(xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print x, y, w, h}')
  read -r x y < <(awk -v x="$x" -v y="$y" -v w="$w" -v h="$h" -v px="$2" -v py="$3" -v s="$SCALE" 'BEGIN{
    middle = sub(/^c/, "", px); dx = px * s; dy = py * s
    if (middle) dx += w / 2; else if (px < 0) dx += w
    if (py < 0) dy += h
    printf "%d %d\n", x + dx + 0.5, y + dy + 0.5 }')
  xdotool mousemove "$x" "$y" click 1
  sleep "${4:-0.5}"
}
# The main window: the largest window titled Pictorel (its menus share the title).
main_window() {
  local id best="" area=0 w h
  for _ in $(seq 100); do
    for id in $(xdotool search --onlyvisible --name '^Pictorel$' 2>/dev/null || true); do
      read -r w h < <(xwininfo -id "$id" | awk '/^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print w, h}')
      if ((w * h > area)); then best="$id" area=$((w * h)); fi
    done
    [[ -n "$best" ]] && break
    sleep 0.1
  done
  [[ -n "$best" ]] || fail "no main window"
  echo "$best"
}
click() { click_in "$(main_window)" "$@"; }
# Answers the confirmation whose title matches $1 from the keyboard: it gets
# the focus first, then the keys $2... (Return: its default button;
# shift+Tab space: the button before the default one).
answer() {
  local id
  id="$(window_id "$1")"
  shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.3
  xdotool key "$@"
  sleep 1
}
key_in() {
  local id
  id="$(window_id "$1")"
  shift
  key_to "$id" "$@"
}
key_to() {
  local id="$1"
  shift
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.3
  xdotool key "$@"
  sleep "${KEY_WAIT:-0.8}"
}
# Generate is drawn in the theme's accent colour while it can be pressed.
generate_is_ready() {
  local id x y w
  window_shown || return 1
  id="$(main_window)"
  read -r x y w < <(xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^ *Width/{w=$NF} END{print x, y, w}')
  read -r x y < <(awk -v x="$x" -v y="$y" -v w="$w" -v s="$SCALE" 'BEGIN{printf "%d %d\n", x + w - 110 * s, y + 36 * s}')
  import -window root "$PASS_OUT/probe.png"
  case "$(convert "$PASS_OUT/probe.png" -format "%[pixel:p{$x,$y}]" info:)" in
    "srgb(23,105,224)" | "srgb(45,111,216)") return 0 ;;
  esac
  return 1
}
wait_for() {
  local what="$1"; shift
  local deadline=$((SECONDS + STEP_TIMEOUT))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 1
  done
}

TRIAL="$BUILD/local-hub-trial"
DATA="$TRIAL/data/Vorn 2"
pngs() { find "$DATA/Generations" -maxdepth 1 -name 'vorn2-*.png' 2>/dev/null | wc -l; }
window_shown() { xdotool search --onlyvisible --name '^Pictorel$' >/dev/null 2>&1; }
app_ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
checkpoint_ready() { [[ -s "$DATA/Vorn 2 Brisk Q8/tokenizer/tokenizer.json" ]]; }

# Starts pass $1 at scale $2 in theme $3; further arguments are variables
# for the trial.
start_pass() {
  PASS="$1" SCALE="$2"
  local theme="$3"
  shift 3
  PASS_OUT="$OUT/$PASS"
  STEP=0
  mkdir -p "$PASS_OUT"
  echo "== walkthrough pass $PASS (scale $SCALE, $theme theme)"
  # A runtime folder of its own, so that no other Pictorel of this user
  # holds the one-instance lock the pass needs.
  local runtime="$PASS_OUT/runtime"
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  env XDG_RUNTIME_DIR="$runtime" QT_SCALE_FACTOR="$SCALE" PICTOREL_THEME="$theme" PICTOREL_NO_ANIMATIONS=1 "$@" \
    scripts/run.sh --local-hub >"$PASS_OUT/app.log" 2>&1 &
  APP_PID=$!
  wait_for "the main window" window_shown
  sleep 1.5
}
# Waits for the application to end and fails unless its exit status is 0.
end_pass() {
  wait_for "the application to quit" app_ended
  local status=0
  wait "$APP_PID" || status=$?
  APP_PID=""
  ((status == 0)) || fail "the application exited with status $status (see $PASS_OUT/app.log)"
  echo "walkthrough ($PASS): every step passed; screenshots in $PASS_OUT"
}

# The smallest size: 16:9, 512 x 288.
choose_smallest_size() {
  click 187 453
  shot "aspect-ratio-menu"
  click 64 520
  click 187 483
  shot "size-menu"
  click 80 462
  shot "smallest-size-chosen"
}
# Generates with Ctrl+Return from the prompt editor and waits for the picture.
generate_picture() {
  click 170 250
  xdotool key ctrl+Return
  sleep 4
  shot "generating-again"
  wait_for "the generated picture" generate_is_ready
  sleep 1
  shot "picture-on-canvas"
  [[ "$(pngs)" == 1 ]] || fail "expected one picture in the gallery folder, found $(pngs)"
}
open_viewer() {
  click c39 36 2
  shot "gallery"
  click 437 240 2
  shot "viewer"
}

full_pass() {
  start_pass full 1 light
  shot "first-start-setup-sheet"

  # Consent and download.
  click_in "$(window_id '^Download Vorn 2 Brisk Q8$')" -105 -40 2
  shot "download-in-progress"
  wait_for "the downloaded checkpoint" checkpoint_ready
  sleep 2
  shot "download-finished"

  # Generate at the default size (1024 x 1024, long enough to be caught
  # mid-run on a fast machine), then cancel with Escape.
  click -64 36 1.5
  shot "generating"
  xdotool key Escape
  sleep 0.5
  shot "cancelling"
  wait_for "the cancelled run to end" generate_is_ready
  shot "cancelled"
  [[ "$(pngs)" == 0 ]] || fail "a cancelled run left a picture"

  choose_smallest_size
  generate_picture

  # The gallery: the picture is there; open it and delete it from the viewer.
  open_viewer
  local viewer
  viewer="$(window_id ' px$')"
  click_in "$viewer" -172 17 1
  shot "delete-confirmation"
  answer '^Delete this image\?$' Return
  [[ "$(pngs)" == 1 ]] || fail "Return deleted the picture"
  click_in "$viewer" -172 17 1
  answer '^Delete this image\?$' shift+Tab space
  shot "picture-deleted"
  [[ "$(pngs)" == 0 ]] || fail "the picture is still in the gallery folder"

  # Settings: Delete All Data asks first (Return cancels), then removes
  # everything and quits.
  click 32 8 0.8
  shot "application-menu"
  click 64 75 1.5
  shot "settings"
  click_in "$(window_id '^Settings$')" 87 -120 1
  shot "delete-all-data-confirmation"
  answer '^Delete all Pictorel data\?$' Return
  [[ -d "$DATA" ]] || fail "Return confirmed Delete All Data"
  click_in "$(window_id '^Settings$')" 87 -120 1
  answer '^Delete all Pictorel data\?$' shift+Tab space
  end_pass
  shot "after-delete-all-data"
  [[ ! -e "$DATA" ]] || fail "the data folder survived Delete All Data"
  [[ -z "$(ls -A "$TRIAL/config" 2>/dev/null | grep -v '^$' || true)" || ! -s "$TRIAL/config/Pictorel/Pictorel.conf" ]] ||
    fail "settings survived Delete All Data"
}

# A shorter pass at another scale or theme: every window it opens must fit.
short_pass() {
  start_pass "$@" PICTOREL_HUB_BYTES_PER_SECOND=0
  shot "first-start-setup-sheet"
  click_in "$(window_id '^Download Vorn 2 Brisk Q8$')" -105 -40 2
  wait_for "the downloaded checkpoint" checkpoint_ready
  sleep 2
  shot "download-finished"
  choose_smallest_size
  generate_picture
  open_viewer
  key_in ' px$' Escape
  shot "viewer-closed"
  key_to "$(main_window)" ctrl+comma
  shot "settings"
  key_in '^Settings$' Escape
  key_to "$(main_window)" ctrl+q
  end_pass
}

for pass in $PASSES; do
  case "$pass" in
    full) full_pass ;;
    scaled) short_pass scaled 2 light ;;
    dark) short_pass dark 1.5 dark ;;
    *) echo "walkthrough: unknown pass $pass" >&2; exit 2 ;;
  esac
done
echo "walkthrough: every pass passed ($PASSES); screenshots in $OUT"
