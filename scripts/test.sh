#!/usr/bin/env bash
# Builds everything (debug, warnings as errors) and runs the whole test suite.
# With an argument, uses that preset instead: scripts/test.sh tsan | asan | release
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-debug}
"$root/scripts/setup.sh"
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
