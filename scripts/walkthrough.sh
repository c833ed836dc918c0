#!/usr/bin/env bash
# Drives the application as a person would, on a virtual display: starts the
# local-hub trial (scripts/run.sh --local-hub), agrees to the terms and
# downloads the synthetic checkpoint, picks the smallest size, generates and
# cancels, generates a picture, opens it in the gallery and deletes it, then
# deletes all data. A screenshot is taken at every step into
# build/walkthrough/ (WALKTHROUGH_DIR), and each step checks what it should
# have changed on disk. Needs Xvfb, xdotool and ImageMagick (install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${VORN_BUILD_DIR:-$ROOT/build}"
OUT="${WALKTHROUGH_DIR:-$BUILD/walkthrough}"
DISPLAY_NUMBER="${WALKTHROUGH_DISPLAY:-97}"
STEP_TIMEOUT="${WALKTHROUGH_STEP_TIMEOUT:-900}"
rm -rf "$OUT"
mkdir -p "$OUT"

Xvfb ":$DISPLAY_NUMBER" -screen 0 1920x1200x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
XVFB_PID=$!
APP_PID=""
cleanup() {
  if [[ -n "$APP_PID" ]]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

STEP=0
shot() {
  STEP=$((STEP + 1))
  local file
  file="$OUT/$(printf '%02d' "$STEP")-$1.png"
  import -window root "$file"
  echo "screenshot $file"
}
fail() {
  shot "failure"
  echo "walkthrough: $*" >&2
  exit 1
}
# The window has no window manager here: it sits at the top-left corner at
# its default size (1240 x 780), so controls have fixed places.
click() { xdotool mousemove "$1" "$2" click 1; sleep "${3:-0.5}"; }
# Answers the confirmation whose title matches $1 from the keyboard: it gets
# the focus first, then the keys $2... (Return: its default button;
# shift+Tab space: the button before the default one).
answer() {
  local title="$1" id=""
  shift
  for _ in $(seq 50); do
    id="$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -1 || true)"
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  [[ -n "$id" ]] || fail "no dialog titled $title"
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.3
  xdotool key "$@"
  sleep 1
}
pixel() { import -window root "$OUT/probe.png" && convert "$OUT/probe.png" -format "%[pixel:p{$1,$2}]" info:; }
# Generate is drawn in the accent colour while it can be pressed.
generate_is_ready() { [[ "$(pixel 1130 36)" == "srgb(26,115,232)" ]]; }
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

PICTOREL_NO_ANIMATIONS=1 scripts/run.sh --local-hub >"$OUT/app.log" 2>&1 &
APP_PID=$!
window_shown() { xdotool search --onlyvisible --name '^Pictorel$' >/dev/null 2>&1; }
wait_for "the main window" window_shown
sleep 1.5
shot "first-start-setup-sheet"

# Consent and download.
click 785 468 2
shot "download-in-progress"
checkpoint_ready() { [[ -s "$DATA/Vorn 2 Brisk Q8/tokenizer/tokenizer.json" ]]; }
wait_for "the downloaded checkpoint" checkpoint_ready
sleep 2
shot "download-finished"

# Generate at the default size (1024 x 1024, long enough to be caught
# mid-run on a fast machine), then cancel with Escape.
click 1176 36 1.5
shot "generating"
xdotool key Escape
sleep 0.5
shot "cancelling"
wait_for "the cancelled run to end" generate_is_ready
shot "cancelled"
[[ "$(pngs)" == 0 ]] || fail "a cancelled run left a picture"

# The smallest size: 16:9, 512 x 288.
click 187 453
shot "aspect-ratio-menu"
click 64 520
click 187 483
shot "size-menu"
click 80 462
shot "smallest-size-chosen"

# Generate with Ctrl+Return from the prompt editor and wait for the picture.
click 170 250
xdotool key ctrl+Return
sleep 4
shot "generating-again"
wait_for "the generated picture" generate_is_ready
sleep 1
shot "picture-on-canvas"
[[ "$(pngs)" == 1 ]] || fail "expected one picture in the gallery folder, found $(pngs)"

# The gallery: the picture is there; open it and delete it from the viewer.
click 659 36 2
shot "gallery"
click 437 240 2
shot "viewer"
click 1278 17 1
shot "delete-confirmation"
answer '^Delete this image\?$' Return
[[ "$(pngs)" == 1 ]] || fail "Return deleted the picture"
click 1278 17 1
answer '^Delete this image\?$' shift+Tab space
shot "picture-deleted"
[[ "$(pngs)" == 0 ]] || fail "the picture is still in the gallery folder"

# Settings: Delete All Data asks first (Return cancels), then removes
# everything and quits.
click 32 8 0.8
shot "application-menu"
click 64 75 1.5
shot "settings"
click 87 236 1
shot "delete-all-data-confirmation"
answer '^Delete all Pictorel data\?$' Return
[[ -d "$DATA" ]] || fail "Return confirmed Delete All Data"
click 87 236 1
answer '^Delete all Pictorel data\?$' shift+Tab space
app_ended() { ! xdotool search --onlyvisible --name '^Pictorel$' >/dev/null 2>&1; }
wait_for "the application to quit" app_ended
sleep 1
shot "after-delete-all-data"
[[ ! -e "$DATA" ]] || fail "the data folder survived Delete All Data"
[[ -z "$(ls -A "$TRIAL/config" 2>/dev/null | grep -v '^$' || true)" || ! -s "$TRIAL/config/Pictorel/Pictorel.conf" ]] ||
  fail "settings survived Delete All Data"
wait "$APP_PID" || true
APP_PID=""
echo "walkthrough: every step passed; screenshots in $OUT"
