#!/usr/bin/env bash
# Builds the decode_response fuzzer with clang's libFuzzer, ASan and UBSan into fuzz/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p fuzz/out
echo "*" > fuzz/out/.gitignore  # build output stays out of git
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc \
  fuzz/decode_response_fuzz.cpp \
  src/jorv_proc_sdk/records.cpp \
  src/openrpc/error.cpp src/openrpc/utf8.cpp src/openrpc/json.cpp \
  src/openrpc/json_reader.cpp src/openrpc/json_writer.cpp src/openrpc/jsonrpc.cpp \
  -lfmt \
  -o fuzz/out/decode_response_fuzz
echo "built fuzz/out/decode_response_fuzz"
