#!/usr/bin/env bash
# Whole-process figures: `jorv_biz --start` and `--stop` against the fast stand-in
# supervisor, beside the minimal C client and the same calls made with curl. The program and
# the C client are timed in ROUNDS (default 10) short hyperfine rounds of RUNS runs each
# (default 10), the order swapped every round, so that both meet the same moments of a shared
# machine; printed: each one's median over all runs and the program's ratio, the median of
# the rounds' ratios with their range. Peak RSS from /usr/bin/time -v over 10 runs each.
# Usage: bench/run_process.sh [BUILD_DIR]   (default build-bench, built in Release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-10}
rounds=${ROUNDS:-10}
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
: >"$out/hyperfine.log"  # hyperfine's warnings about noise go here
cc -O2 -o "$out/standin_supervisor" bench/standin_supervisor.c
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
  rm -f "$out/$mode"-*.json
  for round in $(seq "$rounds"); do
    program_cmd=(-n "jorv_biz --$mode" "$program --$mode")
    client_cmd=(-n "minimal C client" "$out/minimal_client $mode $socket")
    if ((round % 2)); then order=("${program_cmd[@]}" "${client_cmd[@]}")
    else order=("${client_cmd[@]}" "${program_cmd[@]}"); fi
    hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/$mode-$round.json" \
      "${order[@]}" >/dev/null 2>>"$out/hyperfine.log"
  done
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$out/$mode-curl.json" \
    -n "curl sequence" "bash bench/curl_sequence.sh $mode $socket" >/dev/null 2>>"$out/hyperfine.log"
  python3 - "$mode" "$out" "$rounds" <<'PY'
import json, statistics, sys
mode, out, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
times, ratios = {}, []
for i in range(1, rounds + 1):
    medians = {}
    for r in json.load(open(f"{out}/{mode}-{i}.json"))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
        medians[r["command"]] = statistics.median(r["times"])
    ratios.append(medians[f"jorv_biz --{mode}"] / medians["minimal C client"])
for r in json.load(open(f"{out}/{mode}-curl.json"))["results"]:
    times[r["command"]] = r["times"]
for command, t in times.items():
    print(f"{command:<18} median {statistics.median(t) * 1000:8.2f} ms")
print(f"--{mode} / C client: {statistics.median(ratios):.2f}x "
      f"(rounds {min(ratios):.2f}x to {max(ratios):.2f}x)")
PY
  program_kib=$(peak_kib "$program" "--$mode")
  client_kib=$(peak_kib "$out/minimal_client" "$mode" "$socket")
  awk -v p="$program_kib" -v c="$client_kib" -v m="$mode" 'BEGIN {
    printf "peak RSS --%s %.2f MiB, C client %.2f MiB: %.2fx\n", m, p / 1024, c / 1024, p / c }'
done
