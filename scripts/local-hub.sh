#!/usr/bin/env bash
# Serves a freshly written tiny synthetic checkpoint as a local model hub on
# 127.0.0.1, so the application's model download can be tried without the
# real hub. The same server answers the update check ("/version.txt").
#
#   scripts/local-hub.sh [--port N] [--version TEXT] [--bytes-per-second N]
#                        [--delay-ms N] [--missing REPOSITORY]... [--folder DIR]
#
# --port 0 picks a free port. --folder serves an existing checkpoint folder
# instead of writing a new one. It prints the URL and the two variables to
# set for the application, then serves until interrupted:
#
#   URL http://127.0.0.1:8765
#   export PICTOREL_HUB_URL=http://127.0.0.1:8765
#   export PICTOREL_UPDATE_URL=http://127.0.0.1:8765
#
# The application reads both once at start-up and accepts them only for
# loopback addresses. VORN_BUILD_DIR selects the build folder (default build).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VORN_BUILD_DIR:-$ROOT/build}"

PORT=8765
FOLDER=""
HUB_ARGS=()
while (($#)); do
  case "$1" in
    --port) PORT="$2"; shift 2 ;;
    --folder) FOLDER="$2"; shift 2 ;;
    --version|--bytes-per-second|--delay-ms|--missing) HUB_ARGS+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "local-hub.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [[ ! -x "$BUILD/tests/local_model_hub" || ( -z "$FOLDER" && ! -x "$BUILD/tests/make_synthetic_checkpoint" ) ]]; then
  echo "building the local hub and the checkpoint writer in $BUILD" >&2
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"$(( $(nproc) > 6 ? 6 : $(nproc) ))" --target local_model_hub make_synthetic_checkpoint >&2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/pictorel-local-hub.XXXXXX")"
HUB_PID=""
cleanup() {
  if [[ -n "$HUB_PID" ]]; then kill "$HUB_PID" 2>/dev/null || true; wait "$HUB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z "$FOLDER" ]]; then
  if [[ ! -f "$ROOT/.cache/test-data/tokenizer.json" && -x "$ROOT/scripts/fetch-test-data.sh" ]]; then
    "$ROOT/scripts/fetch-test-data.sh" >&2 || true
  fi
  FOLDER="$WORK/Vorn 2 Brisk Q8"
  echo "writing a tiny synthetic checkpoint to $FOLDER" >&2
  "$BUILD/tests/make_synthetic_checkpoint" "$FOLDER" --tiny >&2
fi

"$BUILD/tests/local_model_hub" --folder "$FOLDER" --port "$PORT" "${HUB_ARGS[@]}" >"$WORK/hub.out" &
HUB_PID=$!
for _ in $(seq 100); do
  if grep -q '^URL ' "$WORK/hub.out" 2>/dev/null; then break; fi
  if ! kill -0 "$HUB_PID" 2>/dev/null; then echo "local-hub.sh: the hub did not start" >&2; exit 1; fi
  sleep 0.1
done
URL="$(awk '/^URL /{print $2; exit}' "$WORK/hub.out")"
[[ -n "$URL" ]] || { echo "local-hub.sh: the hub did not report its address" >&2; exit 1; }
echo "URL $URL"
echo "export PICTOREL_HUB_URL=$URL"
echo "export PICTOREL_UPDATE_URL=$URL"
echo "serving $FOLDER; press Ctrl-C to stop" >&2
wait "$HUB_PID"
