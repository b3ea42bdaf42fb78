#!/usr/bin/env bash
# Installs the Debian packages needed to build and test the project. Idempotent.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev
  help2man man-db dpkg-dev file
  clang libclang-rt-14-dev
  libbenchmark-dev hyperfine time curl
  lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
