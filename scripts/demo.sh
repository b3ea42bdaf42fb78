#!/usr/bin/env bash
# The program's main job on one machine, from a fresh clone, finishing by itself: build in a
# temporary directory, install into a temporary prefix (with a labelled stand-in for the separately shipped
# jorv_biz_admin), start the development supervisor jorv_proc_dev, run `jorv_biz --start`,
# show `jorv_proc_dev status`, the backend's own log lines, restart the administration
# component alone (`jorv_proc_dev restart jorv_biz/jorv_biz_admin`), show the backend's health
# turning unhealthy, run `jorv_biz --stop`, stop the supervisor, clean up.
# Everything it made, the build included, is removed again, also when a step fails; only the
# Debian packages it installs (bash scripts/setup.sh demo) stay.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== demo: %s\n' "$*"; }
note() { printf 'demo: %s\n' "$*"; }

work=""
supervisor=""
cleanup() {
  local status=$?
  if [ -n "$supervisor" ] && kill -0 "$supervisor" 2>/dev/null; then
    note "stopping jorv_proc_dev (pid $supervisor), which stops whatever it still runs"
    kill -TERM "$supervisor" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$supervisor" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$supervisor" 2>/dev/null || true
  fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
  if [ "$status" -ne 0 ]; then note "FAILED (status $status)"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'note "a step failed at line $LINENO"' ERR

step "installing the Debian packages the build needs (if any are missing)"
bash scripts/setup.sh demo

work=$(mktemp -d /tmp/jorv-demo.XXXXXX)
build="$work/build"
step "building jorv_biz, jorv_proc_dev, the jorv_biz_admin stand-in and the man pages in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
source "$build/project.sh"

prefix="$work/prefix"
step "installing into the temporary prefix $prefix"
cmake --install "$build" --prefix "$prefix"
# Not part of the product: a stand-in that only waits for its stop signal, installed beside
# jorv_biz because --start registers the jorv_biz_admin found there.
cmake --install "$build" --prefix "$prefix" --component demo_stand_in
ls -l "$prefix/bin"

# Both jorv_biz and jorv_proc_dev find their sockets under this directory.
export JORV_SOCKET_DIR="$work/sockets"
unset JORV_PROC_SOCKET
export NO_COLOR=1
socket="$JORV_SOCKET_DIR/jorv_proc/rpc.sock"
state="$JORV_SOCKET_DIR/jorv_proc/state"

step "starting jorv_proc_dev on $socket"
"$prefix/bin/jorv_proc_dev" 2>"$work/jorv_proc_dev.log" &
supervisor=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { cat "$work/jorv_proc_dev.log"; note "jorv_proc_dev did not come up"; exit 1; }
note "jorv_proc_dev runs as pid $supervisor"

step "jorv_biz --start"
"$prefix/bin/jorv_biz" --start | tee "$work/start.out"
backend=$(sed -n 's/.*(pid: Some(\([0-9]*\))).*/\1/p' "$work/start.out")
[ -n "$backend" ] || { note "no backend pid in the output"; exit 1; }
kill -0 "$backend" || { note "backend pid $backend is not alive"; exit 1; }
note "backend pid $backend is alive: $(ps -o args= -p "$backend")"

step "jorv_proc_dev status, while the service runs"
"$prefix/bin/jorv_proc_dev" status || { note "jorv_proc_dev status says it does not all run"; exit 1; }

step "the components' own log lines: jorv_proc_dev logs -n 5 (from $state)"
for _ in $(seq 50); do grep -q 'jorv_biz v' "$state/jorv_biz.log" 2>/dev/null && break; sleep 0.1; done
"$prefix/bin/jorv_proc_dev" logs -n 5 | tee "$work/logs.out"
grep -qF "jorv_biz v$JORV_VERSION" "$work/logs.out" || { note "the backend logged nothing"; exit 1; }

step "jorv_proc_dev restart jorv_biz/jorv_biz_admin: the administration component alone"
pid_of() {  # the pid of action $1 in jorv_proc_dev status
  "$prefix/bin/jorv_proc_dev" status jorv_biz | sed -n "s/^  $1: [a-z]*, pid \([0-9]*\),.*/\1/p"
}
admin=$(pid_of jorv_biz_admin)
"$prefix/bin/jorv_proc_dev" restart jorv_biz/jorv_biz_admin
"$prefix/bin/jorv_proc_dev" status jorv_biz || { note "jorv_proc_dev status says it does not all run"; exit 1; }
[ "$(pid_of jorv_biz)" = "$backend" ] || { note "the backend was restarted too"; exit 1; }
[ -n "$admin" ] && [ "$(pid_of jorv_biz_admin)" != "$admin" ] || { note "jorv_biz_admin kept pid $admin"; exit 1; }
note "jorv_biz_admin runs as pid $(pid_of jorv_biz_admin) (was $admin); the backend is still pid $backend"

step "the health checks: the backend never listens on its socket (by design), so it turns unhealthy"
# jorv_biz registers a check every 2 s with 3 retries after a 5 s start period: about 11 s.
for _ in $(seq 300); do
  "$prefix/bin/jorv_proc_dev" status >"$work/status.out" || true
  grep -q 'health: unhealthy' "$work/status.out" && break
  sleep 0.1
done
cat "$work/status.out"
grep -q 'health: unhealthy' "$work/status.out" || { note "no action turned unhealthy"; exit 1; }
note "the change, as the backend's log has it:"
grep -F 'jorv_proc_dev: action jorv_biz (pid' "$state/jorv_biz.log" | grep -F 'unhealthy' || true

step "jorv_biz --stop"
"$prefix/bin/jorv_biz" --stop
if kill -0 "$backend" 2>/dev/null; then note "backend pid $backend still runs"; exit 1; fi
note "backend pid $backend is gone"

step "stopping jorv_proc_dev (SIGTERM)"
kill -TERM "$supervisor"
status=0
wait "$supervisor" || status=$?
supervisor=""
note "jorv_proc_dev exited with status $status; its log:"
cat "$work/jorv_proc_dev.log"
[ "$status" -eq 0 ] || exit 1
[ ! -e "$socket" ] || { note "socket $socket left behind"; exit 1; }

step "done: cleaning up $work"
