#!/usr/bin/env bash
# Whole-process figures: `jorv_biz --start` and `--stop` against the fast stand-in
# supervisor, beside the minimal C client and the same calls made with curl. Each pair of
# commands runs in turn, one run of each per pair, the order swapped every pair
# (bench/paired_runs.c), PAIRS pairs (default 1000) after 20 for warming up; printed: each
# one's median and the ratio of the medians, with its range over ten blocks of the pairs.
# Peak RSS from /usr/bin/time -v over 10 runs each.
# Usage: bench/run_process.sh [BUILD_DIR]   (default build-bench, built in Release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
pairs=${PAIRS:-1000}
out=$build/bench-out
# The program and the C client are both built with Debian's flags (hardening=+all), as the
# packages are, and both load the C library dynamically; CMake takes no CPPFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >/dev/null
cmake --build "$build" --target jorv_biz >/dev/null
mkdir -p "$out"
cc -O2 -o "$out/standin_supervisor" bench/standin_supervisor.c
cc -O2 -o "$out/paired_runs" bench/paired_runs.c
# shellcheck disable=SC2046  # the flags are words
cc $(flags CFLAGS) $(flags CPPFLAGS) $(flags LDFLAGS) -o "$out/minimal_client" bench/minimal_client.c

dir=$(mktemp -d)
socket=$dir/rpc.sock
"$out/standin_supervisor" "$socket" &
standin=$!
trap 'kill $standin; rm -rf "$dir"' EXIT
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.02; done

export JORV_PROC_SOCKET=$socket JORV_SOCKET_DIR=$dir/sockets
program=$build/src/jorv_biz/jorv_biz
echo "processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
peak_kib() {
  local peak=0 kb
  for _ in $(seq 10); do
    kb=$( { /usr/bin/time -v "$@" >/dev/null; } 2>&1 | awk '/Maximum resident/ {print $6}')
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$peak"
}
for mode in start stop; do
  "$out/paired_runs" "$pairs" "jorv_biz --$mode" "$program" "--$mode" \
    -- "C client $mode" "$out/minimal_client" "$mode" "$socket"
  # A curl call takes some 10 ms: fewer pairs, for the order of magnitude.
  "$out/paired_runs" 20 "curl sequence" /bin/bash bench/curl_sequence.sh "$mode" "$socket" \
    -- "C client $mode" "$out/minimal_client" "$mode" "$socket" | head -1
  program_kib=$(peak_kib "$program" "--$mode")
  client_kib=$(peak_kib "$out/minimal_client" "$mode" "$socket")
  awk -v p="$program_kib" -v c="$client_kib" -v m="$mode" 'BEGIN {
    printf "peak RSS --%s %.2f MiB, C client %.2f MiB: %.2fx\n", m, p / 1024, c / 1024, p / c }'
done
