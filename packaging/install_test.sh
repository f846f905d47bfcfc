#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the owner example against it with
# find_package(quon), and runs it on a temporary store.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/owner_example" -B "$work/build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
QUON_STORE="$work/store" QUON_RUNTIME_DIR="$work/run" QUON_SHM_SIZE=64M \
  LD_LIBRARY_PATH="$work/prefix/lib" "$work/build/owner_example"
