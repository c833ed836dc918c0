#!/usr/bin/env bash
# Writes screenshots of the gallery, the viewer, the preview, the main window,
# the model setup sheet and the Settings window in both themes, on a virtual
# display with a window manager (Xvfb 1920 x 1200, openbox), once per scale:
#
#   scripts/screenshots.sh [SCALE...]     default: 1 1.5 2
#
# into build/screenshots/scale-SCALE/ (SCREENSHOT_DIR). Nothing is checked:
# the pictures are for a person to look at.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${VORN_BUILD_DIR:-$ROOT/build}"
OUT="${SCREENSHOT_DIR:-$BUILD/screenshots}"
# A display number no other X server holds, unless one is given.
DISPLAY_NUMBER="${SCREENSHOT_DISPLAY:-98}"
if [[ -z "${SCREENSHOT_DISPLAY:-}" ]]; then
  while [[ -e "/tmp/.X$DISPLAY_NUMBER-lock" ]]; do DISPLAY_NUMBER=$((DISPLAY_NUMBER + 1)); done
fi
SCALES=("$@")
((${#SCALES[@]})) || SCALES=(1 1.5 2)

scripts/install-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(( $(nproc) > 6 ? 6 : $(nproc) ))" --target ui_screenshots

Xvfb ":$DISPLAY_NUMBER" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
WM_PID=""
cleanup() {
  if [[ -n "$WM_PID" ]]; then kill "$WM_PID" 2>/dev/null || true; wait "$WM_PID" 2>/dev/null || true; fi
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
openbox --sm-disable >/dev/null 2>&1 &
WM_PID=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

for scale in "${SCALES[@]}"; do
  rm -rf "$OUT/scale-$scale"
  QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" PICTOREL_NO_ANIMATIONS=1 \
    "$BUILD/tests/ui_screenshots" "$OUT/scale-$scale"
done
