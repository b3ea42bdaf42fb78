#!/usr/bin/env bash
# Whole-process figures: `jorv_biz --start` and `--stop` against the fast stand-in
# supervisor, beside the minimal C client and the same calls made with curl. Median wall
# time over RUNS runs (default 30) with hyperfine, peak RSS from /usr/bin/time -v. The C
# client runs twice: alone, and with one idle thread per processor started and joined
# around its calls, as the program's runtime must. ROUNDS (default 1) repeats the timing,
# since the figures of a shared machine drift from minute to minute.
# Usage: bench/run_process.sh [BUILD_DIR]   (default build-bench, built in Release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-30}
out=$build/bench-out
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target jorv_biz >/dev/null
mkdir -p "$out"
cc -O2 -o "$out/standin_supervisor" bench/standin_supervisor.c
cc -O2 -o "$out/minimal_client" bench/minimal_client.c -lpthread

dir=$(mktemp -d)
socket=$dir/rpc.sock
"$out/standin_supervisor" "$socket" &
standin=$!
trap 'kill $standin; rm -rf "$dir"' EXIT
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.02; done

export JORV_PROC_SOCKET=$socket JORV_SOCKET_DIR=$dir/sockets
program=$build/src/jorv_biz/jorv_biz
workers=$(nproc)
echo "processors: $workers"
for mode in start stop; do
  for _ in $(seq "${ROUNDS:-1}"); do
    hyperfine -N --warmup 5 --runs "$runs" --export-json "$out/$mode.json" \
      -n "jorv_biz --$mode" "$program --$mode" \
      -n "minimal C client" "$out/minimal_client $mode $socket" \
      -n "C client, $workers threads" "$out/minimal_client $mode $socket $workers" \
      -n "curl sequence" "bash bench/curl_sequence.sh $mode $socket" >/dev/null
    python3 - "$out/$mode.json" <<'PY'
import json, statistics, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']:<22} median {statistics.median(r['times'])*1000:8.2f} ms")
PY
  done
  for cmd in "$program --$mode" "$out/minimal_client $mode $socket" \
             "$out/minimal_client $mode $socket $workers"; do
    peak=0
    for _ in $(seq 10); do
      kb=$( { /usr/bin/time -v $cmd >/dev/null; } 2>&1 | awk '/Maximum resident/ {print $6}')
      [ "$kb" -gt "$peak" ] && peak=$kb
    done
    echo "$cmd: peak RSS $(awk "BEGIN {printf \"%.2f\", $peak/1024}") MiB"
  done
done
