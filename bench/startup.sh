#!/usr/bin/env bash
# Start-up time of the player: from the process start to its "Initialization complete" log line, over
# several runs, each with a fresh system root and data folder (the demo set-up). Prints every run and
# the median in milliseconds. The player runs offscreen and hidden and is stopped with request 2000.
#
#   bench/startup.sh [build folder] [runs]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-11}
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
for f in "$PLAYER" "$TOOLS/lkv-demo-setup" "$TOOLS/lkv-player-stop"; do
  [ -x "$f" ] || { echo "missing $f: build the project first" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/lkv-startup-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=offscreen

times=()
for ((i = 1; i <= RUNS; i++)); do
  export LKV_SYSROOT="$WORK/run$i/sysroot"
  "$TOOLS/lkv-demo-setup" "$WORK/run$i" > /dev/null
  LOG="$WORK/run$i/data/Logs/Player.log"
  t0=$(date +%s%N)
  "$PLAYER" --instance Pie64 --hidden > "$WORK/run$i/output.txt" 2>&1 &
  pid=$!
  until grep -q "Initialization complete" "$LOG" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "run $i: the player ended early" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  "$TOOLS/lkv-player-stop" Pie64 > /dev/null 2>&1
  wait $pid
  ms=$(( (t1 - t0) / 1000 ))
  times+=("$ms")
  printf 'run %2d: %d.%03d ms\n' "$i" $((ms / 1000)) $((ms % 1000))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'median start-up to "Initialization complete" over %d runs: %d.%03d ms\n' "$RUNS" $((median / 1000)) $((median % 1000))
