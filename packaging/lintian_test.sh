#!/usr/bin/env bash
# Makes the Debian packages of the build with CPack and has lintian check them, and the -dbgsym
# packages of the two with programs and libraries (made by a build with debug information), at
# its default profile: the test fails on any error or warning, naming them.
# Skipped (exit 77) where lintian is not installed.
#   packaging/lintian_test.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
if ! command -v lintian >/dev/null; then
  echo "lintian_test: lintian is not installed: skipped" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB -B "$work/debs" --config "$build_dir/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "lintian_test: cpack -G DEB failed" >&2; exit 1; }
shopt -s nullglob
debs=("$work"/debs/*.deb)
ddebs=("$work"/debs/*-dbgsym_*.ddeb)
packages=("${debs[@]}" "${ddebs[@]}")
[ ${#debs[@]} -eq 3 ] && { [ ${#ddebs[@]} -eq 2 ] || [ ${#ddebs[@]} -eq 0 ]; } ||
  { echo "lintian_test: expected 3 packages and 2 or no -dbgsym packages, got: ${packages[*]}" >&2
    exit 1; }
# --fail-on error,warning: the exit status tells; the tags go to standard output for the log.
# Running as root is allowed here (CI runs as root); lintian only reads the packages.
if ! lintian --fail-on error,warning --allow-root --no-cfg "${packages[@]}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  echo "lintian_test: lintian found errors or warnings in the packages" >&2
  exit 1
fi
cat "$work/lintian.log"
echo "lintian_test: ${#packages[@]} packages, no lintian error or warning: ok"
