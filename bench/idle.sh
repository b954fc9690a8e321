#!/usr/bin/env bash
# What an idle player costs: one player at Ready (the demo machine's home screen, nothing touched, no
# cloud), its threads' processor time and wake-ups measured from /proc over a window, then the same with
# a second instance started beside it (both measured over the same window), on a virtual X display:
#   bench/idle.sh [build folder] [seconds]
# Aims (bench/idle_sample.py): the player's own threads at most 1 % of a core (0.6 s of CPU a minute)
# and 20 wake-ups a second in all, and every thread named. The simulated machine's threads ("vm-...")
# stand in for the hypervisor and the guest and are printed beside, not counted.
# Each player is given LKV_IDLE_SETTLE seconds (default 10) after Ready before its window starts: the
# work that follows Ready (the gamepads' start, the launcher's first answers) is not idleness.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
SECONDS_MEASURED=${2:-60}
SETTLE=${LKV_IDLE_SETTLE:-10}
fail() {
  echo "idle: FAILED ($*)"
  exit 1
}
if [ -z "${LKV_IDLE_ON_DISPLAY:-}" ]; then
  export LKV_IDLE_ON_DISPLAY=1
  exec "$HERE/../cmake/lkv_xvfb_run.sh" "$0" "$BUILD" "$SECONDS_MEASURED"
fi
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
for f in "$PLAYER" "$TOOLS/lkv-demo-setup"; do
  [ -x "$f" ] || fail "missing $f: build the project first (lkv-demo)"
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lkv-idle-XXXXXX") || fail "no temporary folder under ${TMPDIR:-/tmp}"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export LKV_SYSROOT="$WORK/run/sysroot" QT_FONT_DPI=96
unset LKV_GUEST_SCENARIO LKV_GUEST_LOG LKV_GAMEPAD_SCRIPT
"$HERE/startup_prepare.sh" "$WORK" "$TOOLS" || fail "the demo set-up (startup_prepare.sh) failed"
"$TOOLS/lkv-demo-setup" "$WORK/run" --instance Pie64_2 > /dev/null || fail "the second instance's set-up failed"
LOG="$WORK/run/data/Logs/Player.log"
: >> "$LOG"

# Starts a player of the instance in its own process group and waits for its Ready (its own log line:
# the players share the log, each line carries the process id); the pid goes to STARTED.
start_player() {
  local instance=$1
  set -m
  "$PLAYER" --instance "$instance" > "$WORK/$instance.output" 2>&1 &
  STARTED=$!
  set +m
  PIDS+=("$STARTED")
  timeout "${LKV_START_TIMEOUT:-120}" grep -m1 -q -E "^[^ ]+ [^ ]+ $STARTED .*Player state: ready" \
    < <(exec tail -F -n +1 --pid="$STARTED" "$LOG" 2>/dev/null) ||
    fail "$instance: no Ready within ${LKV_START_TIMEOUT:-120} s (its output: $WORK/$instance.output)"
}

status=0
start_player Pie64
first=$STARTED
sleep "$SETTLE"
echo "One idle player, load average $(cut -d' ' -f1-3 /proc/loadavg):"
python3 "$HERE/idle_sample.py" "$SECONDS_MEASURED" alone "$first" || status=1
start_player Pie64_2
second=$STARTED
sleep "$SETTLE"
echo "Two idle players side by side, load average $(cut -d' ' -f1-3 /proc/loadavg):"
python3 "$HERE/idle_sample.py" "$SECONDS_MEASURED" first "$first" second "$second" || status=1
exit $status
