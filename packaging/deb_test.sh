#!/usr/bin/env bash
# Makes the Debian packages of the build with CPack, checks their names and dependencies,
# unpacks them with dpkg-deb -x into a temporary root and uses that root with no
# LD_LIBRARY_PATH: the layout, `quon --version`, `quon serve` started and stopped, the systemd
# units and the configuration file, and the owner example built against it with
# find_package(quon) and run on a store.
#   packaging/deb_test.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
fail() {
  echo "deb_test: $*" >&2
  exit 1
}
# shellcheck source=packaging/package_checks.sh
source "$here/package_checks.sh"

cpack -G DEB -B "$work/debs" --config "$build_dir/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build_dir/CPackConfig.cmake"

# package_field PACKAGE FIELD: a control field of the .deb of PACKAGE.
package_field() {
  dpkg-deb --field "$work/debs/$1_${version}_$(dpkg --print-architecture).deb" "$2"
}
# expect_depends PACKAGE DEPENDENCY...: each DEPENDENCY (a package name) is in PACKAGE's Depends.
expect_depends() {
  local package=$1 depends dependency
  shift
  depends=", $(package_field "$package" Depends),"
  for dependency in "$@"; do
    [[ $depends == *", $dependency "* || $depends == *", $dependency,"* ]] ||
      fail "$package does not depend on $dependency (Depends: ${depends:2:-1})"
  done
}
for package in libquon0 libquon-dev quon; do
  [ "$(package_field "$package" Package)" = "$package" ] || fail "no package $package"
done
expect_depends libquon0 libc6 libstdc++6 libzstd1 liblz4-1 libxxhash0 libgrpc++1.51 libprotobuf32
expect_depends libquon-dev libquon0
expect_depends quon libquon0 adduser libsqlite3-0 libpng16-16 libsystemd0
[[ $(package_field libquon-dev Depends) == *"libquon0 (= $version)"* ]] ||
  fail "libquon-dev does not depend on libquon0 of its own version"

root=$work/root
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
check_layout "$root/usr"
pc=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig/quon.pc
[ "$(sed -n 's/^prefix=//p' "$pc")" = /usr ] || fail "quon.pc of the package does not name /usr"
[ "$("$root/usr/bin/quon" --version)" = "quon $version" ] || fail "quon --version of the package"
check_serve "$root/usr/bin/quon" "$work/serve"
check_service_files "$root/usr" "$root/etc/quon" /usr
check_documentation "$root/usr"
dpkg-deb --ctrl-tarfile "$work/debs/quon_${version}_$(dpkg --print-architecture).deb" |
  tar -xO ./conffiles | grep -qx /etc/quon/quon.conf || fail "quon.conf is not a conffile"

cmake -S "$here/owner_example" -B "$work/owner-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/owner-build" >/dev/null
run_owner_example "$work/owner-build/owner_example" "$work/owner-run"
echo "deb_test: libquon0, libquon-dev and quon $version unpacked and used: ok"
