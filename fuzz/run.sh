#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for a fixed number of inputs from its committed seed corpus.
# Exits non-zero on any crash, sanitizer report or broken invariant; prints the executed inputs
# per target.
#   fuzz/run.sh [RUNS]     RUNS inputs per target (default: FUZZ_RUNS or 100000)
# The mutations follow FUZZ_SEED (default 1), so a run is reproducible; FUZZ_SEED=0 lets
# libFuzzer pick a new seed each run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-${FUZZ_RUNS:-100000}}
seed=${FUZZ_SEED:-1}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
flags="$sanitizers -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g -O1"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
  -DQUON_FUZZ=ON -DQUON_BUILD_TESTS=OFF -DQUON_BUILD_BENCH=OFF >/dev/null
# Every folder of fuzz/corpus names a target that the build must define: one listing of the
# build's targets, then a loud failure for any that is missing.
build_targets=$'\n'$(cmake --build "$build" --target help)
targets=()
missing=()
for corpus in "$root"/fuzz/corpus/*/; do
  [ -d "$corpus" ] || continue
  target=$(basename "$corpus")
  if [[ $build_targets == *$'\n'"$target:"* ]]; then targets+=("$target"); else missing+=("$target"); fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "fuzz/run.sh: no fuzz target in $build for the corpus of: ${missing[*]}" >&2
  exit 1
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no corpus folder in $root/fuzz/corpus, so nothing to fuzz" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
summary=()
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  log="$build/$target.log"
  echo "== fuzzing $target for $runs inputs, seed $seed"
  # New inputs go to a scratch corpus; the committed seeds are only read.
  if "$build/fuzz/$target" -runs="$runs" -seed="$seed" -max_len=65536 -malloc_limit_mb=512 -rss_limit_mb=2048 \
      -timeout=25 -print_final_stats=1 -artifact_prefix="$build/$target-" \
      "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("$target: ${executed:-?} inputs executed, no finding")
  else
    status=1
    tail -n 60 "$log"
    summary+=("$target: FAILED (see $log and the artifact $build/$target-*)")
  fi
  rm -rf "$work"
done
printf '%s\n' "${summary[@]}"
exit $status
