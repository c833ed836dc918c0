#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the release build and the whole test suite;
#   2. the array library's, the file readers' and the application's tests
#      under ASan + UBSan;
#   3. the thread team, the parallel kernels, whole generations and the
#      application's tests under TSan;
#   4. the fuzz targets for a bounded time;
#   5. the walkthrough of the application on a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

scripts/install-deps.sh
scripts/fetch-test-data.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$JOBS"

if [[ "${VORN_SKIP_SANITIZERS:-0}" != 1 ]]; then
  echo "== sanitizer build (array library, file readers, application)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$JOBS" --target sanitizer_tests
  # The application's tests run offscreen inside a private session bus.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    OMP_NUM_THREADS=2 QT_QPA_PLATFORM=offscreen dbus-run-session -- \
    ctest -R "$(<sanitizer-tests.regex)" -j"$(( JOBS > 2 ? JOBS / 2 : 1 ))" --output-on-failure --timeout 600)
fi

if [[ "${VORN_SKIP_TSAN:-0}" != 1 ]]; then
  echo "== thread sanitizer build (thread team, parallel kernels, generations, application)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j"$JOBS" --target sanitizer_tests
  # Four workers, so that every run of the team has members besides the caller.
  # The suppressions cover what the uninstrumented Qt, GLib, D-Bus and
  # OpenSSL libraries do among their own threads (see the file). Some tests
  # start helper programs through QProcess, whose child only execs.
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$ROOT/tests/sanitizers/tsan.supp" \
    OMP_NUM_THREADS=4 QT_QPA_PLATFORM=offscreen dbus-run-session -- \
    ctest -R "$(<sanitizer-tests.regex)" -j"$(( JOBS > 4 ? JOBS / 4 : 1 ))" --output-on-failure --timeout 600)
fi

if [[ "${VORN_SKIP_FUZZ:-0}" != 1 ]]; then
  echo "== fuzz targets"
  scripts/fuzz.sh "${VORN_FUZZ_SECONDS:-30}"
fi

echo "== test suite"
cd build
# Many test processes run at once: give each a small thread team so that
# together they do not oversubscribe the cores.
TEST_JOBS=$(( JOBS > 2 ? JOBS / 2 : 1 ))
# The notification tests talk to a private D-Bus session bus.
OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} QT_QPA_PLATFORM=offscreen \
  dbus-run-session -- ctest -j"$TEST_JOBS" --output-on-failure --timeout 900

if [[ "${VORN_SKIP_WALKTHROUGH:-0}" != 1 ]]; then
  echo "== walkthrough of the application on a virtual display"
  cd "$ROOT"
  scripts/walkthrough.sh
fi
