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
SCALES=("$@")
((${#SCALES[@]})) || SCALES=(1 1.5 2)

scripts/install-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(( $(nproc) > 6 ? 6 : $(nproc) ))" --target ui_screenshots

mkdir -p "$OUT"
source scripts/virtual-display.sh
trap stop_virtual_display EXIT
start_virtual_display "${SCREENSHOT_DISPLAY:-}" "$OUT"

for scale in "${SCALES[@]}"; do
  rm -rf "$OUT/scale-$scale"
  QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" PICTOREL_NO_ANIMATIONS=1 \
    "$BUILD/tests/ui_screenshots" "$OUT/scale-$scale"
done
