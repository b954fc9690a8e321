#!/usr/bin/env bash
# Installs what is missing, builds, prepares a demo data folder and system root under build/demo/
# and starts the player on the simulated machine.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
cmake --build "$BUILD_DIR" -j "$(nproc)"

DEMO="$PWD/$BUILD_DIR/demo"
export LKV_SYSROOT="$DEMO/sysroot"
mkdir -p "$LKV_SYSROOT" "$DEMO/data"

PLAYER="$PWD/$BUILD_DIR/install/KV-Player"
if [ ! -x "$PLAYER" ]; then
  echo "The player program is not built yet; the base layer and its tests are:"
  echo "  system root: $LKV_SYSROOT"
  echo "  data folder: $DEMO/data"
  echo "  run ./test.sh to test what exists."
  exit 0
fi

if [ -x "$PWD/$BUILD_DIR/tools/lkv-demo-setup" ]; then
  "$PWD/$BUILD_DIR/tools/lkv-demo-setup" "$DEMO"
fi

LOG="$DEMO/data/Logs/Player.log"
echo "Log: $LOG"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x900x24" "$PLAYER" "$@"
fi
exec "$PLAYER" "$@"
