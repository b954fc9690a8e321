#!/usr/bin/env bash
# Start-up time of the player: process start to "Initialization complete".
#   bench/startup.sh [build folder] [runs]
exec "$(dirname "$0")/time_to_log_line.sh" "Initialization complete" "${1:-build}" "${2:-11}"
