#!/usr/bin/env bash
# Time from the player's process start to a line of its log, over several runs, each with a fresh
# system root and data folder (the demo set-up, whose guest agent boots with its default scenario).
# Prints every run and the median in milliseconds. The player runs offscreen and hidden and is
# stopped with request 2000 once its start-up is complete.
#
#   bench/time_to_log_line.sh <log text> [build folder] [runs]
set -euo pipefail
TEXT=$1
BUILD=$(cd "${2:-build}" && pwd)
RUNS=${3:-11}
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
for f in "$PLAYER" "$TOOLS/lkv-demo-setup" "$TOOLS/lkv-player-stop"; do
  [ -x "$f" ] || { echo "missing $f: build the project first" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/lkv-timing-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=offscreen
unset LKV_GUEST_SCENARIO LKV_GUEST_LOG

times=()
for ((i = 1; i <= RUNS; i++)); do
  export LKV_SYSROOT="$WORK/run$i/sysroot"
  "$TOOLS/lkv-demo-setup" "$WORK/run$i" > /dev/null
  LOG="$WORK/run$i/data/Logs/Player.log"
  t0=$(date +%s%N)
  "$PLAYER" --instance Pie64 --hidden > "$WORK/run$i/output.txt" 2>&1 &
  pid=$!
  until grep -q "$TEXT" "$LOG" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "run $i: the player ended before \"$TEXT\"" >&2; tail -5 "$LOG" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  # The player's IPC server listens once its start-up is complete.
  until grep -q "Initialization complete" "$LOG" 2>/dev/null; do sleep 0.002; done
  "$TOOLS/lkv-player-stop" Pie64 > /dev/null 2>&1
  wait $pid || true
  us=$(( (t1 - t0) / 1000 ))
  times+=("$us")
  printf 'run %2d: %d.%03d ms\n' "$i" $((us / 1000)) $((us % 1000))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'median process start to "%s" over %d runs: %d.%03d ms\n' "$TEXT" "$RUNS" $((median / 1000)) $((median % 1000))
