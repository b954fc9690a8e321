#!/usr/bin/env bash
# Boot time of the player: from the process start to "Player state: ready" (the guest agent's default
# scenario reported its first displayed activity), over several runs, each with a fresh system root
# and data folder (the demo set-up). Prints every run and the median in milliseconds. The player runs
# offscreen and hidden and is stopped with request 2000.
#
#   bench/boot_to_ready.sh [build folder] [runs]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-7}
PLAYER="$BUILD/install/KV-Player"
TOOLS="$BUILD/tools"
for f in "$PLAYER" "$TOOLS/lkv-demo-setup" "$TOOLS/lkv-player-stop"; do
  [ -x "$f" ] || { echo "missing $f: build the project first" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/lkv-ready-XXXXXX)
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
  until grep -q "Player state: ready" "$LOG" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "run $i: the player ended before Ready (log: $LOG)" >&2; tail -5 "$LOG" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  "$TOOLS/lkv-player-stop" Pie64 > /dev/null 2>&1
  wait $pid || true
  us=$(( (t1 - t0) / 1000 ))
  times+=("$us")
  printf 'run %2d: %d.%03d ms\n' "$i" $((us / 1000)) $((us % 1000))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'median process start to "Player state: ready" over %d runs: %d.%03d ms\n' "$RUNS" $((median / 1000)) $((median % 1000))
