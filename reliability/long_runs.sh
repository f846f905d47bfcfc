#!/usr/bin/env bash
# The longer runs of the system tests, in a release build: a stress of at least 1,000,000 handle
# operations and 250 kill-and-recover cycles (override with QUON_STRESS_OPERATIONS,
# QUON_STRESS_SECONDS and QUON_CRASH_CYCLES). Prints the figures of each; exits non-zero when
# one fails.
#   reliability/long_runs.sh [BUILD_DIR]   (default build/release, configured when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUON_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target reliability_stress_test reliability_crash_test \
  quon_reliability_crash_child >/dev/null

echo "== stress"
QUON_STRESS_SECONDS=${QUON_STRESS_SECONDS:-0} \
QUON_STRESS_OPERATIONS=${QUON_STRESS_OPERATIONS:-1000000} \
  "$build/reliability/reliability_stress_test" \
  --gtest_filter=Stress.ClientsAdministrationAndAnotherUnitKeepEveryInvariant

echo "== kill-and-recover cycles"
# The restarts trace the removal of each killed child's shared memory: kept out of the way.
QUON_CRASH_CYCLES=${QUON_CRASH_CYCLES:-250} \
  "$build/reliability/reliability_crash_test" 2>"$build/reliability/crash_test.stderr"
