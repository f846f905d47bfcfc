#!/usr/bin/env bash
# Prints a 2400 dpi A4 plate with quon print --bits 1 (4 plates of 19833 x 28067 pixels, 278 MB
# at 1 bit), exports it as TIFF and compares it bit for bit with Ghostscript's own bitcmyk
# raster: the test HalftoneTest.DISABLED_AnA4PlateAt2400DpiIsStoredAndExportedExact, too long
# and too large for the debug and sanitizer suites (about 7 s and 1 GB of memory in a release
# build).
#   bench/jobs/plate_2400.sh [BUILD]   BUILD: build/release
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
test=$build/tools/quon/tests/quon_print_test
[[ -x $test ]] || { echo "plate_2400: $test is missing (build with the release preset)" >&2; exit 1; }
exec "$test" --gtest_also_run_disabled_tests --gtest_filter='HalftoneTest.DISABLED_*'
