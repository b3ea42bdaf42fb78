#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) from the CMake lists (-DJORV_FUZZ=ON) in
# FUZZ_BUILD_DIR (default build-fuzz/); fuzz/CMakeLists.txt names them. JOBS bounds the jobs.
# Usage: fuzz/build.sh [TARGET...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJORV_FUZZ=ON \
  -DJORV_BUILD_TESTS=OFF >/dev/null
targets=("$@")
[ ${#targets[@]} -eq 0 ] && mapfile -t targets <"$build/fuzz/targets.txt"
cmake --build "$build" ${JOBS:+-j "$JOBS"} --target "${targets[@]/%/_fuzz}"
echo "built ${targets[*]/%/_fuzz} in $build/fuzz/"
