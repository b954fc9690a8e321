#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Non-zero exit on any failure.
#
#   ./test.sh           the normal build, in build/
#   ./test.sh address   AddressSanitizer and UndefinedBehaviorSanitizer with leak checks, in build-address/
#   ./test.sh thread    ThreadSanitizer, in build-thread/
set -euo pipefail
cd "$(dirname "$0")"
SANITIZER=${1:-}
case "$SANITIZER" in
  "")
    BUILD_DIR=${BUILD_DIR:-build}
    SANITIZE_FLAGS=""
    ;;
  address)
    BUILD_DIR=${BUILD_DIR:-build-address}
    SANITIZE_FLAGS="address,undefined"
    # The fast unwinder on allocation: the exact one deadlocks when the software GL driver registers
    # its JIT code. tests/sanitizer/lsan.supp names the leak reports that are Qt's own.
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:${LSAN_OPTIONS:-}"
    ;;
  thread)
    BUILD_DIR=${BUILD_DIR:-build-thread}
    SANITIZE_FLAGS="thread"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2
    ;;
esac
./scripts/deps.sh
# Benchmarks are only built by the normal build: a sanitizer build measures nothing.
BENCH=ON
[ -n "$SANITIZE_FLAGS" ] && BENCH=OFF
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DLKV_SANITIZE="$SANITIZE_FLAGS" -DLKV_BUILD_BENCH=$BENCH
cmake --build "$BUILD_DIR" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
# A test that fails runs once more: the end-to-end and window tests wait on other processes and drawn
# windows, whose timing a loaded machine (or a sanitizer's slowdown) stretches. A fault that comes back,
# or a sanitizer report, fails it again.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
