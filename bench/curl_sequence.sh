#!/usr/bin/env bash
# The calls of a --start or --stop made with curl, one process per call, for comparison.
# Usage: bench/curl_sequence.sh start|stop SOCKET_PATH
set -euo pipefail
socket=$2
call() {
  curl -sS --unix-socket "$socket" -H 'content-type: application/json' \
    --data-binary "{\"jsonrpc\":\"2.0\",\"method\":\"$1\",\"params\":$2,\"id\":$3}" \
    http://localhost/rpc >/dev/null
}
name='{"name":"jorv_biz"}'
spec="{\"spec\":{\"name\":\"jorv_biz\",\"script\":\"$(printf 'x%.0s' {1..500})\"}}"
if [ "$1" = start ]; then
  call action.set "$spec" 1
  call action.set "$spec" 2
  call service.set "$spec" 3
  call service.restart "$name" 4
  call service.status "$name" 5
else
  call service.status "$name" 1
  call service.stop "$name" 2
  call service.status "$name" 3
fi
