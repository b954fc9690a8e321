#!/usr/bin/env bash
# Installs what is missing, builds, prepares a demo data folder and system root under build/demo/
# and starts the player on the simulated machine.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
# Only the player, the stand-ins it needs and the demo tools: the test programs are ./test.sh's.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target lkv-demo

DEMO="$PWD/$BUILD_DIR/demo"
export LKV_SYSROOT="${LKV_SYSROOT:-$DEMO/sysroot}"
mkdir -p "$LKV_SYSROOT" "$DEMO/data"

PLAYER="$PWD/$BUILD_DIR/install/KV-Player"
TOOLS="$PWD/$BUILD_DIR/tools"
if [ ! -x "$PLAYER" ]; then
  echo "The player program is not built; run ./test.sh to test what exists."
  exit 1
fi

# Registry values, the configuration with the instance Pie64, its folder and machine description.
"$TOOLS/lkv-demo-setup" "$DEMO"

LOG="$DEMO/data/Logs/Player.log"
SHOT="$PWD/$BUILD_DIR/screenshots/player.png"
mkdir -p "$(dirname "$SHOT")"
INSTANCE=Pie64
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = "--instance" ]; then j=$((i + 1)); INSTANCE="${!j}"; fi
done
START_LINE=$(( $( [ -f "$LOG" ] && wc -l < "$LOG" || echo 0 ) + 1 ))

show_states() {
  echo "Log: $LOG"
  echo "State changes seen:"
  tail -n +"$START_LINE" "$LOG" 2>/dev/null \
    | grep -oE '[A-Za-z0-9_]* ?\[(Initializing|StartingKernel|StartingAndroid|Ready|Stopping)\] [EWIDV]: ' \
    | sed -E 's/ [EWIDV]: $//' | uniq | sed 's/^/  /' || true
  tail -n +"$START_LINE" "$LOG" 2>/dev/null | grep -o "Player state : Exiting.*" | sed 's/^/  /' || true
}

if [ -n "${DISPLAY:-}" ]; then
  set +e
  "$PLAYER" "$@"
  rc=$?
  set -e
  show_states
  exit $rc
fi

# No display: run on a virtual one, keep a picture of the window, then stop the player cleanly.
export LKV_DEMO_PLAYER="$PLAYER" LKV_DEMO_TOOLS="$TOOLS" LKV_DEMO_LOG="$LOG" LKV_DEMO_SHOT="$SHOT"
export LKV_DEMO_INSTANCE="$INSTANCE" LKV_DEMO_START_LINE="$START_LINE" LKV_DEMO_SECONDS="${LKV_DEMO_SECONDS:-5}"
set +e
# The virtual screen's logical pixels are its pixels: Qt would otherwise scale the window by Xvfb's
# 100 dots per inch against its own 96.
export QT_FONT_DPI=96
xvfb-run -a -s "-screen 0 1600x900x24" bash -c '
  "$LKV_DEMO_PLAYER" "$@" &
  pid=$!
  for _ in $(seq 1 300); do
    tail -n +"$LKV_DEMO_START_LINE" "$LKV_DEMO_LOG" 2>/dev/null | grep -q "Initialization complete" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  "$LKV_DEMO_TOOLS/lkv-screenshot" "$LKV_DEMO_SHOT" && echo "Screenshot: $LKV_DEMO_SHOT"
  sleep "$LKV_DEMO_SECONDS"
  if ! "$LKV_DEMO_TOOLS/lkv-player-stop" "$LKV_DEMO_INSTANCE"; then
    echo "The player did not stop on request; ending it." >&2
    kill $pid 2>/dev/null
  fi
  wait $pid
' run-player "$@"
rc=$?
set -e
show_states
exit $rc
