// The commands of the xdotool program that the window tests use, run in the test's own process on
// its display: a test that waited for a window or the focus ran xdotool every 50 ms, and each run (a
// new process that connects to the server and loads its libraries) cost more processor time than the
// player it watched. Same command lines, same output and exit codes as xdotool for this subset:
//   search [--sync] [--onlyvisible] --name <regex>   (breadth first from the root, case-insensitive)
//   windowactivate [--sync] [window]  getactivewindow  getwindowname [window]
//   getwindowgeometry [--shell] [window]  getmouselocation [--shell]
//   mousemove [--sync] [--window <id>] <x> <y>  click <button>  mousedown <button>  mouseup <button>
//   key <combo>...  keydown <key>  keyup <key>  type [--delay <ms>] <text>  sleep <seconds>
// Commands chain as in xdotool; a window argument defaults to the first window a search or
// getactivewindow found ("%1"). An unknown command or option is an error (exit code 1) naming it.
#pragma once

#include <string>
#include <vector>

namespace lkvtest {

// Runs `args` (without the program name) on $DISPLAY; what xdotool would print goes into `output`.
// Returns xdotool's exit code, or -999 when a --sync wait is still unmet after `ms`.
int xdoRun(const std::vector<std::string>& args, std::string& output, int ms);
// The same on a connection of its own, closed at the end, as a separate xdotool run makes it: a button
// pressed here and released by another run comes from two X clients.
int xdoRunAsNewClient(const std::vector<std::string>& args, std::string& output, int ms);
// Waits up to `ms` until a window manager has taken the screen of $DISPLAY (the root names its
// check window): a window mapped or activated before then is neither framed nor focused by it.
bool xdoWaitForWindowManager(int ms);

}  // namespace lkvtest
