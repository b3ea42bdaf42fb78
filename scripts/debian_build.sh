# Sourced by the package tests.
#
# skip_sanitizer_build BUILD_DIR: exits 77 (skipped) for a sanitizer build, whose programs
# are not what ships: the packages are built once, from the default build's tests.
skip_sanitizer_build() {
  if grep -q '^JORV_SANITIZE:BOOL=ON$' "$1/CMakeCache.txt"; then
    echo "SKIPPED: a sanitizer build; the packages are tested from the default build"
    exit 77
  fi
}

# build_packages SOURCE_DIR WORK_DIR: `dpkg-buildpackage -us -uc -b` in a copy of the tree at
# WORK_DIR/jorv-biz, which writes the packages beside it, into WORK_DIR; the copy is removed
# again. The copy holds what git would commit, changes not yet committed included (or, in a
# tree without git, everything but build directories). CMAKE_BUILD_PARALLEL_LEVEL jobs, 2
# unless set.
build_packages() {
  local source_dir=$1 work=$2
  local copy="$work/jorv-biz"
  rm -rf "$work"
  mkdir -p "$copy"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
      tar -C "$source_dir" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$copy" -xf -
  else
    tar -C "$source_dir" --exclude-vcs --exclude='./build*' --exclude='./obj-*' -cf - . |
      tar -C "$copy" -xf -
  fi
  if ! (cd "$copy" &&
        DEB_BUILD_OPTIONS="parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
          dpkg-buildpackage -us -uc -b) >"$work/dpkg-buildpackage.log" 2>&1; then
    tail -60 "$work/dpkg-buildpackage.log" >&2
    echo "FAIL: dpkg-buildpackage failed in $copy (log: $work/dpkg-buildpackage.log)" >&2
    return 1
  fi
  rm -rf "$copy"
}
