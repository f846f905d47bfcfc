#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as another project would, with no
# LD_LIBRARY_PATH: the layout (versioned libraries with a run path, headers only under
# include/quon, no test helpers), every installed header compiling on its own, `quon --version`,
# `quon serve` started and stopped, the systemd units, the owner example built with
# find_package(quon) and with pkg-config, and owner/example (which owns its server through
# quon::quon_owner) built with find_package(quon), and a program with an interfaces/ folder and
# GUARDED_BY of its own built the same way, each run on a store.
#   packaging/install_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix=$work/prefix
fail() {
  echo "install_test: $*" >&2
  exit 1
}
# shellcheck source=packaging/package_checks.sh
source "$here/package_checks.sh"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
check_layout "$prefix"
check_headers_compile "$prefix/include" "$work/headers"
version=$("$prefix/bin/quon" --version) || fail "$prefix/bin/quon --version failed"
[[ $version =~ ^quon\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "quon --version said '$version'"
check_serve "$prefix/bin/quon" "$work/serve"
check_service_files "$prefix" "$prefix/etc/quon" "$prefix"
check_documentation "$prefix"

# The owner example with find_package(quon): CMake gives it a run path to the prefix's libraries.
cmake -S "$here/owner_example" -B "$work/cmake-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run_owner_example "$work/cmake-build/owner_example" "$work/cmake-run"

# An owner through the owner library: quon::quon_owner alone brings quon::quon along.
cmake -S "$here/../owner/example" -B "$work/unit-owner-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/unit-owner-build" >/dev/null
run_owner_example "$work/unit-owner-build/unit_owner_example" "$work/unit-owner-run"

# A program with an interfaces/ folder and lock annotation macros of its own: quon's headers find
# only their own files and define only QUON_ macros.
cmake -S "$here/hostile_client" -B "$work/hostile-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/hostile-build" >/dev/null
run_owner_example "$work/hostile-build/hostile_client" "$work/hostile-run"

# The same program with pkg-config: quon.pc gives the include paths, the libraries and, outside
# /usr, their run path.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --exists --print-errors quon
read -r -a cflags <<<"$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags quon)"
read -r -a libs <<<"$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs quon)"
c++ -std=c++20 "${cflags[@]}" "$here/owner_example/main.cpp" -o "$work/owner_example_pc" "${libs[@]}"
run_owner_example "$work/owner_example_pc" "$work/pc-run"
echo "install_test: layout, headers, quon --version, find_package, pkg-config, UnitOwner and hostile-client programs: ok"
