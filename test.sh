#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Non-zero exit on any failure.
#
#   ./test.sh           the normal build, in build/
#   ./test.sh address   AddressSanitizer and UndefinedBehaviorSanitizer with leak checks, in build-address/
#   ./test.sh thread    ThreadSanitizer, in build-thread/
#   ./test.sh fuzz [s]  the libFuzzer targets (clang, ASan, UBSan), in build-fuzz/, each run s seconds
#                       (default 60) from its seed corpus; any crash, leak, time-out or out-of-memory fails
#
# LKV_STEPS=build runs only the packages, configure and build steps; LKV_STEPS=tests only the tests of a
# build made before (.ci/run builds the sanitizer tree while the normal build's tests run).
# LKV_ONLY_UNSANITIZED_TESTS=ON (.ci/run's build without a sanitizer, which runs the address pass after it)
# builds and runs only the tests that pass does not: the programs it leaves out (a player on a display)
# and those it checks more loosely (cmake/LkvModules.cmake, lkv_test_without_sanitizer).
set -euo pipefail
cd "$(dirname "$0")"
SANITIZER=${1:-}
if [ "$SANITIZER" = fuzz ]; then
  exec ./scripts/fuzz.sh "${2:-60}"
fi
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
    # __tls_get_addr is not intercepted: this compiler's runtime takes a thread-local block that a
    # library loaded at run time (the GL driver, Qt's plugins) got from malloc for an old glibc's block
    # with a header whenever its address happens to fall at that header's offset, and the leak check at
    # exit then dies in its tracer ("Tracer caught signal 11") after the tests passed. The blocks are
    # still scanned: they are reached through each thread's block table.
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:intercept_tls_get_addr=0:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:${LSAN_OPTIONS:-}"
    ;;
  thread)
    BUILD_DIR=${BUILD_DIR:-build-thread}
    SANITIZE_FLAGS="thread"
    # tests/sanitizer/tsan.supp names the reports that come from inside Qt and glib, which are not
    # instrumented. Each process lists the lines that matched at its exit; the run ends with their sum.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:print_suppressions=1:suppressions=$PWD/tests/sanitizer/tsan.supp:${TSAN_OPTIONS:-}"
    ;;
  *)
    echo "usage: $0 [address|thread|fuzz [seconds]]" >&2
    exit 2
    ;;
esac
# Where the time goes, printed at the end: each phase's wall seconds and the CPU seconds (user +
# system) of the programs it ran.
PHASES=""
phase_start=$SECONDS
TIMES_FILE=$(mktemp)
trap 'rm -f "$TIMES_FILE"' EXIT
# CPU seconds of the finished children so far, into CHILDREN_CPU: the second line of `times` (user and
# system time, as "XmY.YYYs"). `times` runs in this shell: a subshell would report its own children.
children_cpu() {
  times > "$TIMES_FILE"
  CHILDREN_CPU=$(tail -n 1 "$TIMES_FILE" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')
}
children_cpu
phase_cpu=$CHILDREN_CPU
phase() {
  children_cpu
  PHASES+="$1 $((SECONDS - phase_start))s (CPU $((CHILDREN_CPU - phase_cpu))s); "
  phase_start=$SECONDS
  phase_cpu=$CHILDREN_CPU
}
ONLY_UNSANITIZED=OFF
[ -z "$SANITIZE_FLAGS" ] && [ "${LKV_ONLY_UNSANITIZED_TESTS:-OFF}" = ON ] && ONLY_UNSANITIZED=ON
# ctest's choice of tests: with ONLY_UNSANITIZED, those labelled "unsanitized".
SELECT_OPTIONS=()
[ "$ONLY_UNSANITIZED" = ON ] && SELECT_OPTIONS=(-L '^unsanitized$')
# How many tests run at once (LKV_TEST_JOBS overrides): one per processor. A window test counts as two
# in a sanitizer build when four or more run at once (cmake/LkvUiTests.cmake, which the number is given
# to), where the tests that drive a player on a display are left out. Measured on 8 processors: the address pass's 1,913 tests took 1,133 processor-seconds in
# 595 s at 4 at once and 963 in 327 s at 8; the normal build's 2,037 took 416 in 208 s at 8.
TEST_JOBS=${LKV_TEST_JOBS:-$(nproc)}
STEPS=${LKV_STEPS:-all}
case "$STEPS" in
  all | build | tests) ;;
  *)
    echo "LKV_STEPS is all, build or tests, not $STEPS" >&2
    exit 2
    ;;
esac
if [ "$STEPS" != tests ]; then
  ./scripts/deps.sh
  phase deps
  # Benchmarks are only built by the normal build: a sanitizer build measures nothing.
  BENCH=ON
  [ -n "$SANITIZE_FLAGS" ] && BENCH=OFF
  # Line tables (-g1) are what a sanitizer's report reads its file:line from; LKV_LINE_TABLES=OFF leaves
  # them out of a build without a sanitizer (.ci/run's, which reads none).
  LINE_TABLES=${LKV_LINE_TABLES:-ON}
  [ -n "$SANITIZE_FLAGS" ] && LINE_TABLES=ON
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DLKV_SANITIZE="$SANITIZE_FLAGS" -DLKV_BUILD_BENCH=$BENCH -DLKV_LINE_TABLES=$LINE_TABLES \
    -DLKV_ONLY_UNSANITIZED_TESTS="$ONLY_UNSANITIZED" -DLKV_TEST_JOBS="$TEST_JOBS"
  phase configure
  cmake --build "$BUILD_DIR" -j "$(nproc)"
  phase build
fi
if [ "$STEPS" = build ]; then
  echo "== Time per phase${SANITIZER:+ ($SANITIZER)}: ${PHASES% }"
  exit 0
fi
export QT_QPA_PLATFORM=offscreen
# ctest starts the tests that took longest first, from the times of its earlier runs in this build
# folder. A fresh clone has none: tests/ctest-costs/ holds those of a run (the tests of half a second or
# more), so that the long ones do not come last and run alone at the end. A test missing from the list
# starts in its listed order, after them.
COST_DATA="$BUILD_DIR/Testing/Temporary/CTestCostData.txt"
COST_SEED="tests/ctest-costs/${SANITIZER:-normal}.txt"
if [ ! -s "$COST_DATA" ] && [ -f "$COST_SEED" ]; then
  mkdir -p "$(dirname "$COST_DATA")"
  { cat "$COST_SEED"; echo "---"; } > "$COST_DATA"
fi
# A test that fails runs once more: the end-to-end and window tests wait on other processes and drawn
# windows, whose timing a loaded machine (or a sanitizer's slowdown) stretches. A fault that comes back,
# or a sanitizer report, fails it again. A test that needed its second try is a fault to mend, not a
# pass: the run ends with their names, also kept in $BUILD_DIR/retried-tests.txt.
RETRIED="$BUILD_DIR/retried-tests.txt"
FAILED_LOG="$BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
TEST_LOG="$BUILD_DIR/Testing/Temporary/LastTest.log"
: > "$RETRIED"
rm -f "$FAILED_LOG"
# Every test program makes a system root of its own in /tmp and removes it at its end; a program it
# starts (a death test's child, a peer) makes its root inside its parent's. The roots of this run carry
# its tag, and any left at the end fail the run.
export LKV_TEST_ROOT_TAG="run$$"
# The thread pass keeps each test's whole output (the lists of matched suppressions come at its end).
OUTPUT_OPTIONS=()
[ "$SANITIZER" = thread ] && OUTPUT_OPTIONS=(--test-output-size-passed 1048576 --test-output-truncation head)
rc=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 600 "${OUTPUT_OPTIONS[@]}" "${SELECT_OPTIONS[@]}" || rc=$?
[ -f "$TEST_LOG" ] && cp "$TEST_LOG" "$BUILD_DIR/first-try-tests.log"
if [ "$rc" -ne 0 ] && [ -s "$FAILED_LOG" ]; then
  first_failures=$(cut -d: -f2- "$FAILED_LOG" | sort)
  echo "== $(wc -l <<<"$first_failures") test(s) failed; running them once more"
  rc=0
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 600 "${OUTPUT_OPTIONS[@]}" "${SELECT_OPTIONS[@]}" --rerun-failed || rc=$?
  still_failing=""
  [ "$rc" -ne 0 ] && [ -s "$FAILED_LOG" ] && still_failing=$(cut -d: -f2- "$FAILED_LOG" | sort)
  comm -23 <(echo "$first_failures") <(echo "$still_failing" | sed '/^$/d') > "$RETRIED"
  if [ -n "$still_failing" ]; then
    echo "== Failed twice:"
    sed 's/^/   /' <<<"$still_failing"
  fi
fi
echo "== Tests that needed their second try${SANITIZER:+ ($SANITIZER)}: $(wc -l < "$RETRIED")"
sed 's/^/   /' "$RETRIED"
left_roots=$(find /tmp -maxdepth 1 -name "lkv-test-$LKV_TEST_ROOT_TAG-*" 2>/dev/null | sort)
echo "== System roots the test programs left in /tmp${SANITIZER:+ ($SANITIZER)}: $(grep -c . <<<"$left_roots" || true)"
if [ -n "$left_roots" ]; then
  while read -r root; do
    echo "   $root: $(find "$root" -mindepth 1 2>/dev/null | head -5 | tr '\n' ' ')"
    rm -rf "$root"
  done <<<"$left_roots"
  # A test that failed its first try (a crash, a time-out) may have died before removing its root: that
  # fault is the retried test, listed above. Otherwise a root left behind is a test that does not clean up.
  if [ -s "$RETRIED" ]; then
    echo "   (left by the tests that needed a second try, or beside them)"
  else
    rc=1
  fi
fi
if [ "$SANITIZER" = thread ]; then
  # Each process's closing list: "ThreadSanitizer: Matched N suppressions (pid=P):", then "<hits> <line>".
  echo "== Suppression lines that matched in this run (hits, processes):"
  cat "$BUILD_DIR/first-try-tests.log" $([ -s "$RETRIED" ] && echo "$TEST_LOG") 2>/dev/null |
    awk '/ThreadSanitizer: Matched [0-9]+ suppressions/ { inlist = 1; next }
         inlist && /^[0-9]+ [a-z_]+:/ { hits[$2] += $1; procs[$2]++; next }
         { inlist = 0 }
         END { for (l in hits) printf "   %8d %6d  %s\n", hits[l], procs[l], l }' | sort -rn
fi
phase tests
echo "== Time per phase${SANITIZER:+ ($SANITIZER)}: ${PHASES% }"
exit "$rc"
