#!/usr/bin/env bash
# Installs the Debian packages that a task needs and that are missing. Idempotent.
#   setup.sh demo    build and install the programs (scripts/demo.sh)
#   setup.sh test    that, and the test suite, the sanitizer build, the fuzz targets and the
#                    Debian packages with their checks (scripts/test.sh)
#   setup.sh bench   that of demo, and the benchmarks (bench/)
#   setup.sh         all of them
# Not root: through sudo, or, without sudo, prints the command to run as root.
set -euo pipefail

demo=(g++ cmake ninja-build pkg-config libboost1.81-dev libspdlog-dev libfmt-dev help2man)
test=(libgtest-dev libgmock-dev man-db clang libclang-rt-14-dev
      dpkg-dev debhelper bash-completion devscripts lintian systemd)
bench=(libbenchmark-dev time curl dpkg-dev)

packages=("${demo[@]}")
case "${1:-all}" in
  demo) ;;
  test) packages+=("${test[@]}") ;;
  bench) packages+=("${bench[@]}") ;;
  all) packages+=("${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 [demo|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
# One name each, in the order given.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: as root, run: apt-get update && ${install[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
