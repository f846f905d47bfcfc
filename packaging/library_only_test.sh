#!/usr/bin/env bash
# A library-only build (QUON_LIBRARY_ONLY) of the source tree, installed into a temporary prefix:
# only the libraries, the integrator's headers and the CMake and pkg-config packages, no gRPC,
# protobuf, abseil or TLS library among the libraries an owner loads, and owner/example built
# against it with find_package(quon) and run on a store.
#   packaging/library_only_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix=$work/prefix
fail() {
  echo "library_only_test: $*" >&2
  exit 1
}
# shellcheck source=packaging/package_checks.sh
source "$here/package_checks.sh"

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUON_LIBRARY_ONLY=ON -DQUON_WERROR=ON >/dev/null
cmake --build "$work/build" -j 4 >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null
[ ! -e "$prefix/bin" ] || fail "a library-only build installed programs: $(ls "$prefix/bin")"
check_headers_compile "$prefix/include" "$work/headers"

cmake -S "$here/../owner/example" -B "$work/owner-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/owner-build" >/dev/null
loaded=$(ldd "$work/owner-build/unit_owner_example")
if grep -qiE 'grpc|protobuf|absl|libssl|libcrypto' <<<"$loaded"; then
  fail "the owner of a library-only build loads gRPC's libraries:
$loaded"
fi
run_owner_example "$work/owner-build/unit_owner_example" "$work/owner-run"
echo "library_only_test: $(wc -l <<<"$loaded") libraries loaded, none of gRPC: ok"
