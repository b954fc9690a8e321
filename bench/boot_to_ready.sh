#!/usr/bin/env bash
# Boot time of the player: process start to "Player state: ready" (the guest agent's default scenario
# reported its first displayed activity), on a virtual X display. bench/startup.sh times it beside the
# window's first frame and the floors.
#   bench/boot_to_ready.sh [build folder] [runs]
exec "$(dirname "$0")/time_to_log_line.sh" "Player state: ready" "${1:-build}" "${2:-7}"
