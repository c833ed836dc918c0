#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the release build and the whole test suite;
#   2. the array library's and the file readers' tests under ASan + UBSan;
#   3. the fuzz targets for a bounded time;
#   4. the walkthrough of the application on a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

scripts/install-deps.sh
scripts/fetch-test-data.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$JOBS"

if [[ "${VORN_SKIP_SANITIZERS:-0}" != 1 ]]; then
  echo "== sanitizer build (array library and file readers)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$JOBS" --target sanitizer_tests
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    OMP_NUM_THREADS=2 ctest -R '^(tensor_|model_tokenizer_file_test|model_weight_store_test|pipeline_lora_validation_test)' -j"$(( JOBS > 2 ? JOBS / 2 : 1 ))" --output-on-failure --timeout 600)
fi

if [[ "${VORN_SKIP_FUZZ:-0}" != 1 ]]; then
  echo "== fuzz targets"
  scripts/fuzz.sh "${VORN_FUZZ_SECONDS:-30}"
fi

echo "== test suite"
cd build
# Many test processes run at once: give each a small thread team so that
# OpenMP teams do not oversubscribe the cores.
TEST_JOBS=$(( JOBS > 2 ? JOBS / 2 : 1 ))
# The notification tests talk to a private D-Bus session bus.
OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} QT_QPA_PLATFORM=offscreen \
  dbus-run-session -- ctest -j"$TEST_JOBS" --output-on-failure --timeout 900

if [[ "${VORN_SKIP_WALKTHROUGH:-0}" != 1 ]]; then
  echo "== walkthrough of the application on a virtual display"
  cd "$ROOT"
  scripts/walkthrough.sh
fi
