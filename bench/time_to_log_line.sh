#!/usr/bin/env bash
# Time from the player's process start to a line of its log, on a virtual X display (Xvfb, Qt's xcb
# platform), over several hyperfine runs, each after a fresh demo set-up (its guest agent boots with its
# default scenario). Prints hyperfine's figure (which includes ending the player) and the start-to-line
# times taken from the run's own clock stamps. Waiting for the line costs no polling (tail -F, one grep).
#
#   bench/time_to_log_line.sh <log text> [build folder] [runs]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TEXT=$1
BUILD=$(cd "${2:-build}" && pwd)
RUNS=${3:-11}
fail() {
  echo "time_to_log_line: FAILED ($*)"
  exit 1
}
[ -d "${TMPDIR:-/tmp}" ] && [ -w "${TMPDIR:-/tmp}" ] || fail "no usable temporary folder ${TMPDIR:-/tmp}"
if [ -z "${LKV_STARTUP_ON_DISPLAY:-}" ]; then
  export LKV_STARTUP_ON_DISPLAY=1
  exec "$HERE/../cmake/lkv_xvfb_run.sh" "$0" "$TEXT" "$BUILD" "$RUNS"
fi
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
for f in "$PLAYER" "$TOOLS/lkv-demo-setup"; do
  [ -x "$f" ] || fail "missing $f: build the project first"
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lkv-timing-XXXXXX") || fail "no temporary folder under ${TMPDIR:-/tmp}"
trap 'rm -rf "$WORK"' EXIT
export LKV_SYSROOT="$WORK/run/sysroot" QT_FONT_DPI=96
unset LKV_GUEST_SCENARIO LKV_GUEST_LOG
LOG="$WORK/run/data/Logs/Player.log"
hyperfine --shell=none --runs "$RUNS" --prepare "$HERE/startup_prepare.sh $WORK $TOOLS" \
  -n "start to \"$TEXT\"" "bash $HERE/startup_once.sh player $LOG '$TEXT' $PLAYER --instance Pie64"
"$HERE/startup_prepare.sh" "$WORK" "$TOOLS"
python3 - "$WORK" "$TEXT" <<'PY'
import datetime, os, statistics, sys
work, text = sys.argv[1], sys.argv[2]
times = []
for run in sorted(os.listdir(os.path.join(work, "logs")), key=int):
    folder = os.path.join(work, "logs", run)
    start = float(open(os.path.join(folder, "start")).read().split()[1])
    for line in open(os.path.join(folder, "log"), errors="replace"):
        if text in line:
            at = datetime.datetime.strptime(line[:28], "%Y-%m-%d %H:%M:%S.%f%z").timestamp()
            times.append((at - start) * 1000.0)
            break
for i, ms in enumerate(times, 1):
    print(f"run {i:2d}: {ms:.1f} ms")
print(f'median process start to "{text}" over {len(times)} runs: {statistics.median(times):.1f} ms')
PY
