#!/usr/bin/env bash
# Installs what is missing, builds, prepares a demo data folder and system root under build/demo/
# and starts the player on the simulated machine.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
# Configured once: afterwards the build itself runs CMake again when a CMakeLists.txt changes.
if [ ! -f "$BUILD_DIR/build.ninja" ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$BUILD_TYPE" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
fi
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

INSTANCE=Pie64
SETUP_ARGS=()
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = "--instance" ]; then j=$((i + 1)); INSTANCE="${!j:-}"; SETUP_ARGS=(--instance "$INSTANCE"); fi
done

# Registry values, the configuration with the instance Pie64 (and the instance named by --instance),
# their folders and machine descriptions.
"$TOOLS/lkv-demo-setup" "$DEMO" "${SETUP_ARGS[@]}"

LOG="$DEMO/data/Logs/Player.log"
# What the simulated guest's agent received from the player (one JSON object a line).
export LKV_GUEST_LOG="${LKV_GUEST_LOG:-$DEMO/data/Logs/Guest.jsonl}"
SHOT="$PWD/$BUILD_DIR/screenshots/player.png"
mkdir -p "$(dirname "$SHOT")"
START_LINE=$(( $( [ -f "$LOG" ] && wc -l < "$LOG" || echo 0 ) + 1 ))

# The lines of this run's instance (and those from before a player knows its instance): players of other
# instances write to the same log.
own_lines() {
  tail -n +"$START_LINE" "$LOG" 2>/dev/null | grep -E "( ${INSTANCE} |  )\[[A-Za-z]+\] [EWIDV]: " || true
}

show_states() {
  echo "Log: $LOG"
  echo "Guest agent's log: $LKV_GUEST_LOG"
  echo "State changes seen:"
  own_lines | grep -oE '[A-Za-z0-9_]* ?\[(Initializing|StartingKernel|StartingAndroid|Ready|Stopping)\] [EWIDV]: ' \
    | sed -E 's/ [EWIDV]: $//' | uniq | sed 's/^/  /' || true
  own_lines | grep -o "Player state : Exiting.*" | sed 's/^/  /' || true
}

# Says why the player ended when it did not end cleanly, with the last warnings and errors it logged.
explain_exit() {
  local rc=$1
  [ "$rc" -eq 0 ] && return 0
  case "$rc" in
    114) echo "The player exited with code 114: a player of instance $INSTANCE is already running or starting" \
              "(it was handed the command), or an installer is running." ;;
    137 | 143) echo "The player was ended by a signal (exit status $rc)." ;;
    *) echo "The player exited with code $rc (Linux keeps the last 8 bits; the log's Exiting line has the full code)." ;;
  esac
  local lines
  lines=$(own_lines | grep -E '\] [EW]: ' | tail -n 3 | sed -E 's/^.*\] ([EW]): /  \1: /' || true)
  [ -n "$lines" ] && echo "Last warnings and errors of the log:" && echo "$lines"
  return 0
}

if [ -n "${DISPLAY:-}" ]; then
  set +e
  "$PLAYER" "$@"
  rc=$?
  set -e
  show_states
  explain_exit $rc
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
explain_exit $rc
exit $rc
