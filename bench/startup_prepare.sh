#!/usr/bin/env bash
# Before each timed start of bench/startup.sh: keeps the last run's logs under <work>/logs and makes a
# fresh system root and data folder in <work>/run (the demo set-up, whose guest agent boots with its
# default scenario).
#   startup_prepare.sh <work folder> <tools folder>
set -euo pipefail
WORK=$1 TOOLS=$2
mkdir -p "$WORK/logs"
for log in "$WORK/run/data/Logs/Player.log" "$WORK/run/empty.log" "$WORK/run/machine.log"; do
  [ -f "$log.start" ] || continue
  n=$(ls "$WORK/logs" | wc -l)
  mkdir "$WORK/logs/$n"
  cp "$log.start" "$WORK/logs/$n/start"
  cp "$log" "$WORK/logs/$n/log" 2>/dev/null || true
done
rm -rf "$WORK/run"
"$TOOLS/lkv-demo-setup" "$WORK/run" > /dev/null
