#!/usr/bin/env bash
# The multi-host harness outside CTest. Without flags: the short set that CI runs (debug build).
# With --long, in a release build: 100 timed rounds per figure, 10 partitions of each kind, 100 reads
# on links that lose 10% of their packets, 20 failovers of the administration server on etcd for
# each kind of fault, attach rates over 5 s, 5 remote and 5 local reads of a 600 dpi CMYK page, a
# history of 200 faults (override with QUON_MULTIHOST_CYCLES, QUON_MULTIHOST_PARTITIONS,
# QUON_MULTIHOST_LOSS, QUON_MULTIHOST_FAILOVERS, QUON_MULTIHOST_RATE_MS, QUON_MULTIHOST_READ_DPI,
# QUON_MULTIHOST_PAGE_READS, QUON_MULTIHOST_DELAY_MS, QUON_MULTIHOST_JITTER_MS and
# QUON_MULTIHOST_HISTORY_FAULTS). Needs root; prints the figures; exits
# non-zero when a test fails.
# Whatever a killed run left behind is swept before and after (by the labs' name prefix).
#   reliability/multihost/run.sh [--long] [BUILD_DIR] [-- GTEST_FLAGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
long=0
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --long) long=1 ;;
    --) shift; break ;;
    -*) echo "usage: $0 [--long] [BUILD_DIR] [-- GTEST_FLAGS...]" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
if [ -z "$build" ]; then
  # The long run's release build is configured here without -Werror: GCC 12 at -O3 warns
  # falsely (-Wrestrict) in code outside this harness.
  if [ $long -eq 1 ]; then build=$root/build/multihost-release; else build=$root/build/debug; fi
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  type=Debug
  [ $long -eq 1 ] && type=Release
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$type -DQUON_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target reliability_multihost_test quonlab_sweep quon_admin_tool \
  quon_unit_tool >/dev/null

bin=$build/reliability/multihost
"$bin/quonlab-sweep"
trap '"$bin/quonlab-sweep"' EXIT
if [ $long -eq 1 ]; then
  export QUON_MULTIHOST_CYCLES=${QUON_MULTIHOST_CYCLES:-100}
  export QUON_MULTIHOST_PARTITIONS=${QUON_MULTIHOST_PARTITIONS:-10}
  export QUON_MULTIHOST_LOSS=${QUON_MULTIHOST_LOSS:-10}
  export QUON_MULTIHOST_FAILOVERS=${QUON_MULTIHOST_FAILOVERS:-20}
  export QUON_MULTIHOST_RATE_MS=${QUON_MULTIHOST_RATE_MS:-5000}
  export QUON_MULTIHOST_READ_DPI=${QUON_MULTIHOST_READ_DPI:-600}
  export QUON_MULTIHOST_PAGE_READS=${QUON_MULTIHOST_PAGE_READS:-5}
  export QUON_MULTIHOST_HISTORY_FAULTS=${QUON_MULTIHOST_HISTORY_FAULTS:-200}
fi
"$bin/reliability_multihost_test" "$@"
