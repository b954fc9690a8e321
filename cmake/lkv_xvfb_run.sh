#!/bin/sh
# Runs a UI test program on its own virtual X display (xvfb-run) with Qt's xcb platform, where windows
# are really drawn and can be grabbed. Listing the tests of a GoogleTest program needs no display, so
# the build's test discovery runs the program directly.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) QT_QPA_PLATFORM=offscreen exec "$@" ;;
  esac
done
export QT_QPA_PLATFORM=xcb
# Parallel tests each look for a free display; starting the search at a number taken from the process
# id keeps two of them from racing for the same one.
exec xvfb-run -a -n $(( $$ % 5000 + 100 )) -s "-screen 0 1600x1200x24 -nolisten tcp" "$@"
