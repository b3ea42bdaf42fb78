#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) into fuzz/out/.
# Usage: fuzz/build.sh [TARGET...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p fuzz/out
echo "*" > fuzz/out/.gitignore  # build output stays out of git

json_sources=(src/openrpc/openrpc/error.cpp src/openrpc/openrpc/utf8.cpp src/openrpc/openrpc/json.cpp
  src/openrpc/openrpc/json_reader.cpp src/openrpc/openrpc/json_writer.cpp src/openrpc/openrpc/struct_codec.cpp
  src/openrpc/openrpc/jsonrpc.cpp)
posix_sources=(src/posix/posix/fd.cpp src/posix/posix/path.cpp src/posix/posix/trust.cpp
  src/posix/posix/directory_walk.cpp src/posix/posix/file.cpp src/posix/posix/proc.cpp)
record_sources=(src/jorv_proc_sdk/jorv_proc_sdk/client_records.cpp src/jorv_proc_sdk/jorv_proc_sdk/supervisor_records.cpp)
sources_of() {
  case "$1" in
    decode_response) echo "${record_sources[@]}" "${json_sources[@]}" ;;
    transport) echo src/openrpc/openrpc/transport.cpp src/openrpc/openrpc/error.cpp src/openrpc/openrpc/utf8.cpp \
      "${posix_sources[@]}" ;;
    command_line) echo src/jorv_biz/jorv_biz/command_line.cpp src/openrpc/openrpc/utf8.cpp ;;
    jorv_proc_dev) echo src/jorv_proc_dev/jorv_proc_dev/{server,rpc,supervisor,policy,processes,containment,safe_paths,action_log}.cpp \
      src/jorv_proc_sdk/jorv_proc_sdk/environment.cpp "${record_sources[@]}" "${json_sources[@]}" "${posix_sources[@]}" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

# The description and version the programs print, from their one home in the top-level
# CMakeLists.txt, into the header CMake would configure.
version=$(sed -n 's/^project(jorv_biz VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
description=$(sed -n 's/^set(JORV_DESCRIPTION "\(.*\)")$/\1/p' CMakeLists.txt)
mkdir -p fuzz/out/include/build_info
sed -e "s|@PROJECT_VERSION@|$version|" -e "s|@JORV_DESCRIPTION@|$description|" \
  src/build_info/build_info.hpp.in > fuzz/out/include/build_info/build_info.hpp

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decode_response transport command_line jorv_proc_dev)
for t in "${targets[@]}"; do
  srcs=$(sources_of "$t")
  extra=()
  # clang 14 cannot emit UBSan's function-type check in coroutines ("Cannot represent a
  # difference across sections"); every other check stays.
  case "$t" in
    transport) extra=(-fno-sanitize=function) ;;
    # No process may start from a fuzzed request: fork fails (see the target).
    jorv_proc_dev) extra=(-fno-sanitize=function -DSPDLOG_FMT_EXTERNAL -Wl,--wrap=fork) ;;
  esac
  # shellcheck disable=SC2086
  clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined "${extra[@]}" \
    -DBOOST_ASIO_NO_DEPRECATED -Ifuzz/out/include -Isrc/posix -Isrc/openrpc -Isrc/jorv_proc_sdk -Isrc/jorv_biz -Isrc/jorv_proc_dev \
    "fuzz/${t}_fuzz.cpp" $srcs \
    -lfmt -pthread \
    -o "fuzz/out/${t}_fuzz" &
done
status=0
for job in $(jobs -p); do wait "$job" || status=1; done
[ $status -eq 0 ] && echo "built ${targets[*]/%/_fuzz} in fuzz/out/"
exit $status
