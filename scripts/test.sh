#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: once as built
# for use, then again with AddressSanitizer, LeakSanitizer and UBSan, failing on any report.
# SANITIZE=0 skips the second run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

[ "${SANITIZE:-1}" = 0 ] && exit 0

asan_build=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_SANITIZE=ON \
  ${CMAKE_ARGS:-} >/dev/null
cmake --build "$asan_build"
# Reports go to files as well as failing the process, so that a report from a program
# started by a test (whose output the test may not look at) is not missed.
reports="$asan_build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:log_path=$PWD/$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$reports/ubsan"
status=0
ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:"
  for f in "$reports"/*; do
    echo "--- $f"
    cat "$f"
  done
  exit 1
fi
exit "$status"
