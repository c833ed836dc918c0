#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop
# expects there: the program, the built-in image adapter where the bridge
# looks beside the program's folder (PREFIX/share/pictorel), and a valid
# desktop entry whose name, icon and window class match the application's.
#   install_layout_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
CMAKE="$1" BUILD="$2" SOURCE="$3"
PREFIX="$(mktemp -d)"
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "install layout: $*" >&2; exit 1; }

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >/dev/null
NAME=com.tolvane.pictorel
ENTRY="$PREFIX/share/applications/$NAME.desktop"
for file in bin/pictorel share/pictorel/pictorel_image_adapter.safetensors \
    "share/applications/$NAME.desktop" "share/icons/hicolor/scalable/apps/$NAME.svg"; do
  [[ -s "$PREFIX/$file" ]] || fail "missing $file"
done
[[ -x "$PREFIX/bin/pictorel" ]] || fail "bin/pictorel is not executable"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$ENTRY" || fail "invalid desktop entry"; fi
key() { sed -n "s/^$1=//p" "$ENTRY"; }
[[ "$(key Exec)" == pictorel ]] || fail "Exec is $(key Exec)"
[[ "$(key Icon)" == "$NAME" ]] || fail "Icon is $(key Icon)"
[[ "$(key StartupWMClass)" == Pictorel ]] || fail "StartupWMClass is $(key StartupWMClass)"
grep -rqE "setDesktopFileName\(.*\"$NAME\"" "$SOURCE/ui/shell" ||
  fail "the application's desktop file name is not $NAME"
grep -q '<svg' "$PREFIX/share/icons/hicolor/scalable/apps/$NAME.svg" || fail "the icon is not an SVG"
echo "install layout: ok ($PREFIX)"
