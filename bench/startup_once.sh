#!/usr/bin/env bash
# One timed start (bench/startup.sh runs it under hyperfine): starts a program in its own process group,
# returns as soon as its log file has a line holding the text, then ends the program's whole group.
# Waiting costs no polling: tail follows the log with inotify and one grep reads it.
#   startup_once.sh <label> <log file> <text> <program> [args...]
# Writes "<label> <wall-clock start in seconds>" and then the time the line was seen to <log file>.start:
# the figures without the end of the program, which hyperfine's include.
set -uo pipefail
LABEL=$1 LOG=$2 TEXT=$3
shift 3
# tail follows an existing file with inotify; a missing one only by polling each second.
: >> "$LOG"
printf '%s %s\n' "$LABEL" "$EPOCHREALTIME" > "$LOG.start"
set -m
"$@" > "$LOG.output" 2>&1 &
pid=$!
set +m
# tail ends by itself within a second of the program (--pid); grep ends at the first matching line or
# when tail ends without one.
# A program that runs on without the line is given up after LKV_START_TIMEOUT seconds (default 120).
LIMIT=${LKV_START_TIMEOUT:-120}
timeout "$LIMIT" grep -m1 -q -F -- "$TEXT" < <(exec tail -F -n +1 --pid="$pid" "$LOG" 2>/dev/null)
found=$?
seen=$EPOCHREALTIME
running=0
kill -0 "$pid" 2>/dev/null && running=1
kill -KILL -- "-$pid" 2>/dev/null
wait "$pid" 2>/dev/null
status=$?
if [ "$found" -ne 0 ]; then
  if [ "$found" -eq 124 ] || [ "$running" -eq 1 ]; then
    echo "$LABEL: FAILED (no \"$TEXT\" in $LOG within $LIMIT s; the program was still running)" >&2
  else
    echo "$LABEL: FAILED (the program ended with status $status before \"$TEXT\" in $LOG)" >&2
  fi
  exit 1
fi
printf '%s\n' "$seen" >> "$LOG.start"
