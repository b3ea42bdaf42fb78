#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: once as built
# for use, then again with AddressSanitizer, LeakSanitizer and UBSan, failing on any report,
# then each fuzz target for FUZZ_SECONDS (default 60) side by side.
# SANITIZE=0 skips the sanitizer run, FUZZ_SECONDS=0 the fuzzing; JOBS (default: every
# processor) bounds the build jobs and the tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=${JOBS:-$(nproc)}

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

sanitized_suite() {
  local dir=${ASAN_BUILD_DIR:-build-asan}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_SANITIZE=ON \
    ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Reports go to files as well as failing the process, so that a report from a program
  # started by a test (whose output the test may not look at) is not missed.
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for f in "$reports"/*; do
      echo "--- $f"
      cat "$f"
    done
    return 1
  fi
  return "$status"
}

if [ "${SANITIZE:-1}" != 0 ]; then sanitized_suite; fi

fuzz_seconds=${FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  bash fuzz/run.sh "$fuzz_seconds"  # builds them first
fi
