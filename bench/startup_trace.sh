#!/usr/bin/env bash
# Where the player's main thread spends its time from the process start to the main window's first
# frame: one start on a virtual X display (as bench/startup.sh runs it, after an untimed start that fills
# the caches), recorded with perf (the main thread's processor samples at 2 kHz and its switches off the
# processor), and printed as a time line in slices of 50 ms: how much of each slice the thread ran, in
# which libraries, and how long it waited, beside the player's own log lines.
#   bench/startup_trace.sh [build folder] [output folder]
# Needs perf with access to the scheduler's trace points (root, or kernel.perf_event_paranoid <= -1).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
OUT=${2:-$BUILD/startup-trace}
fail() {
  echo "startup_trace: FAILED ($*)"
  exit 1
}
[ -d "${TMPDIR:-/tmp}" ] && [ -w "${TMPDIR:-/tmp}" ] || fail "no usable temporary folder ${TMPDIR:-/tmp}"
if [ -z "${LKV_STARTUP_ON_DISPLAY:-}" ]; then
  export LKV_STARTUP_ON_DISPLAY=1
  exec "$HERE/../cmake/lkv_xvfb_run.sh" "$0" "$BUILD" "$OUT"
fi
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
command -v perf > /dev/null || fail "perf is not installed"
mkdir -p "$OUT" || fail "the output folder $OUT could not be made"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lkv-startup-trace-XXXXXX") || fail "no temporary folder under ${TMPDIR:-/tmp}"
trap 'rm -rf "$WORK"' EXIT
export LKV_SYSROOT="$WORK/run/sysroot" QT_FONT_DPI=96
unset LKV_GUEST_SCENARIO LKV_GUEST_LOG
LOG="$WORK/run/data/Logs/Player.log"
PREPARE="$HERE/startup_prepare.sh $WORK $TOOLS"
$PREPARE
bash "$HERE/startup_once.sh" warm-up "$LOG" 'Main window: first frame shown' "$PLAYER" --instance Pie64
$PREPARE
# perf runs the player and must end by itself to write its file: once the line is there the player is
# ended and perf follows. It records every processor (-a): a thread's switch back onto a processor is an
# event of the task it replaces, so a recording of the player alone sees it leave and never return, and
# the time it waited for a processor (most of its time on a loaded machine) would go unseen.
: >> "$LOG"
set -m
perf record -q -a -k mono -o "$OUT/perf.data" -F 2000 -e cpu-clock -e sched:sched_switch -- \
  "$PLAYER" --instance Pie64 > "$OUT/player-output.txt" 2>&1 &
perf=$!
set +m
timeout "${LKV_START_TIMEOUT:-120}" grep -m1 -q -F -- 'Main window: first frame shown' \
  < <(exec tail -F -n +1 --pid="$perf" "$LOG" 2>/dev/null) || echo "no first frame in $LOG" >&2
# The player is perf's child; other players (tests beside this run) are in the same recording.
PLAYER_PID=$(pgrep -P "$perf" | head -n 1)
for child in $(pgrep -P "$perf"); do kill -KILL "$child" 2>/dev/null || true; done
wait "$perf" 2>/dev/null || true
kill -KILL -- "-$perf" 2>/dev/null || true  # what the player started, in perf's process group
cp "$LOG" "$OUT/Player.log"
perf script -i "$OUT/perf.data" -F comm,pid,tid,time,event,trace,ip,sym,dso 2> /dev/null > "$OUT/perf.txt" || true
# perf's times are the monotonic clock's, the log's the wall clock's.
OFFSET=$(python3 -c 'import time; print(time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_MONOTONIC))')
python3 "$HERE/startup_trace.py" "$OUT/perf.txt" "$OUT/Player.log" "$OFFSET" "$PLAYER_PID" | tee "$OUT/trace.txt"
