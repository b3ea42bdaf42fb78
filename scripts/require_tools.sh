# Sourced by test scripts: `require_tools TOOL...` exits 77 (skipped, as ctest is told) when
# one of the tools is not on PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $tool not found (bash scripts/setup.sh test installs it)"
      exit 77
    fi
  done
}
