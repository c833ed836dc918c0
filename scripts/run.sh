#!/usr/bin/env bash
# Installs what is missing, builds the release tree and starts Pictorel.
#
#   scripts/run.sh               the application on your own folders
#   scripts/run.sh --local-hub   a trial against a local model hub that serves
#                                a freshly written tiny synthetic checkpoint
#
# The trial keeps its data, settings and cache in build/local-hub-trial/
# (emptied at every start), so it never touches your own. Its checkpoint has
# random weights: the download, the progress and the gallery are real, the
# pictures are noise.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${VORN_BUILD_DIR:-$ROOT/build}"
JOBS=$(( $(nproc) > 6 ? 6 : $(nproc) ))

LOCAL_HUB=0
APP_ARGS=()
for arg in "$@"; do
  case "$arg" in
    --local-hub) LOCAL_HUB=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) APP_ARGS+=("$arg") ;;
  esac
done

scripts/install-deps.sh

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
TARGETS=(pictorel)
if ((LOCAL_HUB)); then TARGETS+=(local_model_hub make_synthetic_checkpoint); fi
cmake --build "$BUILD" -j"$JOBS" --target "${TARGETS[@]}"

if ((!LOCAL_HUB)); then
  exec "$BUILD/ui/pictorel" "${APP_ARGS[@]}"
fi

# The trial: its own folders, a checkpoint, the hub serving it.
TRIAL="$BUILD/local-hub-trial"
rm -rf "$TRIAL"
mkdir -p "$TRIAL/data" "$TRIAL/config" "$TRIAL/cache" "$TRIAL/hub"
if [[ ! -f "$ROOT/.cache/test-data/tokenizer.json" ]]; then scripts/fetch-test-data.sh; fi
CHECKPOINT="$TRIAL/hub/Vorn 2 Brisk Q8"
echo "writing a tiny synthetic checkpoint (random weights) to $CHECKPOINT"
"$BUILD/tests/make_synthetic_checkpoint" "$CHECKPOINT" --tiny >/dev/null

HUB_PID=""
APP_PID=""
cleanup() {
  if [[ -n "$APP_PID" ]]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  if [[ -n "$HUB_PID" ]]; then kill "$HUB_PID" 2>/dev/null || true; wait "$HUB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The hub's version file names this version, so the launch check stays quiet.
VERSION="$(sed -n 's/^project(Pictorel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
# Each file is served at 2 MB/s (PICTOREL_HUB_BYTES_PER_SECOND, 0 for full
# speed), so the download's progress can be followed.
VORN_BUILD_DIR="$BUILD" scripts/local-hub.sh --folder "$CHECKPOINT" --port 0 --version "${VERSION:-0.1.0}" \
  --bytes-per-second "${PICTOREL_HUB_BYTES_PER_SECOND:-2000000}" >"$TRIAL/hub.out" 2>"$TRIAL/hub.err" &
HUB_PID=$!
URL=""
for _ in $(seq 300); do
  URL="$(awk '/^URL /{print $2; exit}' "$TRIAL/hub.out" 2>/dev/null || true)"
  [[ -n "$URL" ]] && break
  if ! kill -0 "$HUB_PID" 2>/dev/null; then cat "$TRIAL/hub.err" >&2; echo "run.sh: the local hub did not start" >&2; exit 1; fi
  sleep 0.1
done
[[ -n "$URL" ]] || { echo "run.sh: the local hub did not report its address" >&2; exit 1; }
echo "local model hub at $URL"

export PICTOREL_HUB_URL="$URL"
export PICTOREL_UPDATE_URL="$URL"
# The built-in image adapter must fit the synthetic checkpoint's widths.
export PICTOREL_RESOURCE_DIR="$CHECKPOINT/resources"
export XDG_DATA_HOME="$TRIAL/data" XDG_CONFIG_HOME="$TRIAL/config" XDG_CACHE_HOME="$TRIAL/cache"
# A runtime folder of its own, so that the trial's instance lock is not the
# one of a Pictorel (or another trial) running for the same user.
mkdir -p -m 700 "$TRIAL/runtime"
export XDG_RUNTIME_DIR="$TRIAL/runtime"
# In the background, so that an interrupt stops the application and the hub.
"$BUILD/ui/pictorel" "${APP_ARGS[@]}" &
APP_PID=$!
STATUS=0
wait "$APP_PID" || STATUS=$?
APP_PID=""
exit "$STATUS"
