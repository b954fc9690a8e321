#!/bin/sh
# Runs a UI test program on its own virtual X display (Xvfb) with Qt's xcb platform, where windows
# are really drawn and can be grabbed. Listing the tests of a GoogleTest program needs no display, so
# the build's test discovery runs the program directly.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) QT_QPA_PLATFORM=offscreen exec "$@" ;;
  esac
done
export QT_QPA_PLATFORM=xcb
# The software GL driver rasterises on the drawing thread itself rather than handing each frame to a
# thread per processor: a test's windows are small, and with tests running side by side the hand-over
# cost more processor time than it saved (the pictures are the same).
export LP_NUM_THREADS="${LP_NUM_THREADS:-0}"
# Every test of these programs starts its own server, so what a start costs beyond the server's own
# is paid a few hundred times per run. Xvfb takes a free display number itself and writes it once it
# accepts clients (-displayfd): no number is guessed, two parallel tests never race for one, and
# nothing polls. The server listens on its local socket only, without a cookie (xvfb-run's cookie file
# costs a handful of helper processes per test, and no other user's program shares this machine's
# test displays).
dir=$(mktemp -d "${TMPDIR:-/tmp}/lkv-xvfb.XXXXXX") || exit 1
mkfifo "$dir/display" || exit 1
# LKV_XVFB_SCREEN sets the screen (WIDTHxHEIGHTxDEPTH) for a test that runs at a given size.
# Its output goes to a file, not to the test's: a server still closing must not hold the test's output open.
Xvfb -displayfd 3 -screen 0 "${LKV_XVFB_SCREEN:-1600x1200x24}" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.txt" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# The read ends with the server's first line, or at end of file if the server ended without one.
read -r display <"$dir/display" || display=
if [ -z "$display" ]; then
  echo "lkv_xvfb_run: Xvfb did not start:" >&2
  cat "$dir/xvfb.txt" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
exit $?
