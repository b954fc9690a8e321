#!/usr/bin/env bash
# Start-up time of the player on a virtual X display (Xvfb, Qt's xcb platform, software drawing), against
# floors measured in the same rounds:
#   bench/startup.sh [build folder] [rounds]
# Each round runs hyperfine once per command, back to back, each run after a fresh demo set-up:
#   ready   the player, process start to "Player state: ready" (the guest's first displayed activity);
#   window  the player, process start to its main window's first frame on the screen;
#   empty   an empty Qt Quick window's process (build/bench/lkv-empty-window), start to its first frame:
#           the floor of any window;
#   floor   the floor of Ready (build/bench/lkv-startup-machine), one process doing at the same time what
#           the player does at the same time: a bare Qt application made as the player makes its own
#           (shared GL contexts) running its event loop, and the stand-in machine (the compute-service
#           stand-ins loaded, the machine started from the instance's description with a bare messaging
#           device that answers every guest call at once); start to the later of the event loop and the
#           guest's call that Ready waits for (its first displayed activity, the fourth of its boot calls).
# The aims are ratios to those floors, per round (Ready at most 1.25x, the first frame at most 1.5x), their
# median over the rounds.
# The phase table comes from the players' logs of the same runs, in milliseconds from the process start.
# Every run ends its program at once when the line is there; nothing polls (tail -F, one grep).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-7}
# A step that fails ends the script with a FAILED line naming it and status 1.
fail() {
  echo "startup: FAILED ($*)"
  exit 1
}
# The work folder, under the system's temporary folder (TMPDIR), made before the virtual display.
if [ -z "${LKV_STARTUP_WORK:-}" ]; then
  LKV_STARTUP_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lkv-startup-XXXXXX") || fail "no temporary folder under ${TMPDIR:-/tmp}"
  export LKV_STARTUP_WORK
fi
if [ -z "${LKV_STARTUP_ON_DISPLAY:-}" ]; then
  export LKV_STARTUP_ON_DISPLAY=1
  status=0
  "$HERE/../cmake/lkv_xvfb_run.sh" "$0" "$BUILD" "$ROUNDS" || status=$?
  # The run on the display removes its work folder; this mark beside it tells that it ran.
  started=0
  [ -e "$LKV_STARTUP_WORK.on-display" ] && started=1
  rm -rf "$LKV_STARTUP_WORK" "$LKV_STARTUP_WORK.on-display"
  [ $started = 1 ] || fail "the virtual display did not start (cmake/lkv_xvfb_run.sh)"
  exit $status
fi
: > "$LKV_STARTUP_WORK.on-display"
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
EMPTY="$BUILD/bench/lkv-empty-window"
MACHINE="$BUILD/bench/lkv-startup-machine"
for f in "$PLAYER" "$TOOLS/lkv-demo-setup" "$EMPTY" "$MACHINE"; do
  [ -x "$f" ] || fail "missing $f: build the project first (lkv-demo, lkv-empty-window, lkv-startup-machine)"
done
command -v hyperfine > /dev/null || fail "hyperfine is not installed"

WORK=$LKV_STARTUP_WORK
trap 'rm -rf "$WORK"' EXIT
export LKV_SYSROOT="$WORK/run/sysroot" QT_FONT_DPI=96
unset LKV_GUEST_SCENARIO LKV_GUEST_LOG
LOG="$WORK/run/data/Logs/Player.log"
ONCE="bash $HERE/startup_once.sh"
PREPARE="$HERE/startup_prepare.sh $WORK $TOOLS"
# One untimed start first: the caches every later run finds warm, and the size of the player's window
# on this display, which the empty window takes.
$PREPARE || fail "the demo set-up (startup_prepare.sh) failed"
bash "$HERE/startup_once.sh" warm-up "$LOG" 'Main window: first frame shown' "$PLAYER" --instance Pie64 ||
  fail "the untimed first start did not show the main window's first frame (its output: $LOG.output)"
SIZE=$(grep -o -m1 'window [0-9]*x[0-9]*' "$LOG" | cut -d' ' -f2) || true
[ -n "$SIZE" ] || fail "the player's log names no window size"
for ((r = 1; r <= ROUNDS; r++)); do
  # hyperfine stops at the first command that fails; that command printed its own FAILED line above.
  hyperfine --shell=none --runs 1 --show-output --prepare "$PREPARE" --export-json "$WORK/round$r.json" \
    -n ready "$ONCE ready $LOG 'Player state: ready' $PLAYER --instance Pie64" \
    -n window "$ONCE window $LOG 'Main window: first frame shown' $PLAYER --instance Pie64" \
    -n empty "$ONCE empty $WORK/run/empty.log 'Main window: first frame shown' $EMPTY --size $SIZE $WORK/run/empty.log" \
    -n floor "$ONCE floor $WORK/run/machine.log 'Floor ready' $MACHINE $BUILD/install $WORK/run/data/Engine/Pie64/HypervVm.json $WORK/run/machine.log" \
    > /dev/null 2> "$WORK/hyperfine.err" ||
    { cat "$WORK/hyperfine.err" >&2; fail "round $r: a timed start failed (see the line above)"; }
done
$PREPARE || fail "the demo set-up (startup_prepare.sh) failed"
python3 "$HERE/startup_report.py" "$WORK" "$ROUNDS"
