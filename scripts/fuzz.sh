#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for the given seconds (default
# 60) on a work corpus seeded from its seed corpus in the source tree. Several run at once. Fails when
# any target meets a crash, a sanitizer report, a leak, an input slower than 5 s or runs out of
# memory; the input that did it is kept in build-fuzz/artifacts/<target>/. Prints each target's run
# count.
#   ./test.sh fuzz [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
./scripts/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLKV_FUZZ=ON -DLKV_BUILD_BENCH=OFF -DLKV_SANITIZE= >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target lkv_fuzz_targets
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# One target: name, program, seed corpus and optional leak suppressions (a line of fuzz-targets.txt).
fuzz_one() {
  local name=$1 program=$2 seeds=$3 supp=${4:-}
  local work="$BUILD_DIR/corpus/$name" artifacts="$BUILD_DIR/artifacts/$name" log="$BUILD_DIR/logs/$name.log"
  # A machine-wide folder of its own (locks, shared state), as the tests have.
  local sysroot="$BUILD_DIR/sysroot/$name"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "$sysroot"
  local rc=0
  # One input may take a few seconds at most: an input that stays just under a long time-out would
  # hide work that grows without bound (each reader bounds its work well below this).
  LKV_SYSROOT="$PWD/$sysroot" LSAN_OPTIONS="${supp:+suppressions=$supp:}${LSAN_OPTIONS:-}" \
    "$program" -max_total_time="$SECONDS_EACH" -timeout=5 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-24s ok      %s runs in %ss\n' "$name" "${runs:-?}" "$SECONDS_EACH"
  else
    printf '%-24s FAILED  %s runs, exit %s; log %s, input in %s\n' "$name" "${runs:-?}" "$rc" "$log" "$artifacts"
    grep -m3 -E "ERROR: |SUMMARY: |runtime error" "$log" | sed 's/^/    /' || true
  fi
  return "$rc"
}
export -f fuzz_one
export SECONDS_EACH BUILD_DIR

echo "== Fuzzing each target for ${SECONDS_EACH}s, $JOBS at a time"
failed=0
xargs -P "$JOBS" -L 1 bash -c 'fuzz_one "$@"' _ < "$BUILD_DIR/fuzz-targets.txt" || failed=1
[ "$failed" -eq 0 ] || { echo "== Fuzzing found faults (see above)"; exit 1; }
echo "== Every fuzz target ran clean"
