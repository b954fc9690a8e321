// The real player on a test's virtual X display under openbox, for UI tests that type keys into it
// with xdotool. Needs LKV_PLAYER (lkv_use_player).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "xdo.h"

namespace e2e {

// Window-manager key bindings would take keys such as Alt+F4 before the player sees them: this one
// has none.
inline constexpr const char* kOpenboxRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

// The same with the press binding of openbox's own default configuration: a click on a window gives it
// the focus (and raises it) before the window manager lets the press go on to the window.
inline constexpr const char* kOpenboxClickFocusRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard>
  <mouse><context name="Client">
    <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
  </context></mouse>
</openbox_config>
)";

inline constexpr int kDisplayWaitMs = 30000 * lkvtest::kSanitizerSlowdown;

// Runs a program to its end; its exit code. One still running after ms is killed (-999). xdotool's
// commands run in this process (tests/support/xdo.h), their output appended to `output` as the
// program's would be.
inline int runProgram(const std::vector<std::string>& args, const std::string& output, int ms = kDisplayWaitMs) {
  if (args.front() == "/usr/bin/xdotool") {
    std::string text;
    const int rc = lkvtest::xdoRun(std::vector<std::string>(args.begin() + 1, args.end()), text, ms);
    std::ofstream(output, std::ios::app) << text;
    return rc;
  }
  Child c = startProgram(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), output);
  const int status = c.wait(ms);
  c.kill();
  return exitCodeOf(status);
}

// `xdotool search` with these arguments (and any commands chained after them): its exit code, with the
// output of the last try alone in `output`. xdotool's walk over the windows stops with BadWindow when a
// window it reads is destroyed meanwhile (the player makes and drops windows as it starts, dialogs come
// and go): such a search is made again. Finding nothing or a time-out is returned as it is.
inline int xdotoolSearch(const std::vector<std::string>& args, const std::string& output, int ms = kDisplayWaitMs) {
  std::vector<std::string> command{"/usr/bin/xdotool", "search"};
  command.insert(command.end(), args.begin(), args.end());
  int rc = -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::filesystem::remove(output);
    rc = runProgram(command, output, ms);
    if (rc == 0 || lkvtest::readFile(output).find("BadWindow") == std::string::npos) break;
  }
  return rc;
}

// A user's click on a control: the pointer comes from (fromX, fromY), a point of the game picture, to
// (x, y) in six steps, rests there a moment, and the left button goes down and about 80 ms later up.
// With twoClients the press and the release come from two X clients, as a remote-desktop server or an
// input-sharing tool sends them. False when an xdotool command failed.
inline bool userClick(int fromX, int fromY, int x, int y, bool twoClients = false) {
  std::string out;
  bool ok = true;
  for (int step = 1; step <= 6; ++step) {
    ok &= lkvtest::xdoRun({"mousemove", std::to_string(fromX + (x - fromX) * step / 6),
                           std::to_string(fromY + (y - fromY) * step / 6), "sleep", "0.025"},
                          out, kDisplayWaitMs) == 0;
  }
  ok &= lkvtest::xdoRun({"sleep", "0.15"}, out, kDisplayWaitMs) == 0;
  if (!twoClients) return ok && lkvtest::xdoRun({"mousedown", "1", "sleep", "0.08", "mouseup", "1"}, out, kDisplayWaitMs) == 0;
  ok &= lkvtest::xdoRunAsNewClient({"mousedown", "1"}, out, kDisplayWaitMs) == 0;
  ok &= lkvtest::xdoRun({"sleep", "0.08"}, out, kDisplayWaitMs) == 0;
  return ok && lkvtest::xdoRunAsNewClient({"mouseup", "1"}, out, kDisplayWaitMs) == 0;
}

// The player of instance Pie64 with its guest agent recording to guestLog; its window has the focus,
// as a click on it would give.
struct PlayerOnDisplay {
  PlayerSetup setup = makePlayerSetup();
  std::string guestLog = setup.dataDir + "/guest.jsonl";
  std::string xdo = setup.dataDir + "/xdotool.txt";
  Child wm, player;
  // The cloud the player asks (with LKV_CLOUD_CA_FILE for its certificate); empty: none.
  std::string cloudUrl;
  std::string extraConf;  // configuration lines added to the instance's configuration file
  std::vector<std::string> instances{"Pie64"};  // the configuration's instances
  bool clickFocuses = false;  // the window manager focuses a window on a click (kOpenboxClickFocusRc)
  bool hidden = false;        // started with --hidden: its window is first drawn when something shows it
  bool altF4Closes = false;   // the window manager closes the active window on Alt+F4, as its default does
  bool untilReady = true;     // the start waits for the guest's first app (false: a guest that never boots)

  // scenario: the guest agent's scenario file's text, empty for none.
  void start(const std::string& scenario = std::string()) {
    if (cloudUrl.empty()) {
      writeConf(setup, instances);
    } else {
      writeConf(setup, instances, cloudUrl);
    }
    if (!extraConf.empty()) lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + extraConf);
    writeMachine(setup, "Pie64");
    const std::string rc = setup.dataDir + "/openbox-rc.xml";
    std::string rcText = clickFocuses ? kOpenboxClickFocusRc : kOpenboxRc;
    if (altF4Closes)
      rcText.replace(rcText.find("<keyboard></keyboard>"), 21,
                     R"(<keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>)");
    lkvtest::writeFile(rc, rcText);
    wm = startProgram("/usr/bin/openbox", {"--config-file", rc, "--sm-disable"}, setup.dataDir + "/openbox.txt");
    // A window mapped before the window manager runs is taken over unfocused, and an activation sent
    // meanwhile is lost: the player starts once openbox has the screen.
    ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(kDisplayWaitMs)) << lkvtest::readFile(setup.dataDir + "/openbox.txt");
    setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
    std::vector<std::string> args{"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96"};
    if (!scenario.empty()) {
      const std::string path = setup.dataDir + "/scenario.json";
      lkvtest::writeFile(path, scenario);
      args.push_back("LKV_GUEST_SCENARIO=" + path);
    }
    args.insert(args.end(), {LKV_PLAYER, "--instance", "Pie64"});
    if (hidden) args.push_back("--hidden");
    player = startProgram("/usr/bin/env", args, output());
    // The player's own output beside its log: a sanitizer report or a crash ends it before it is ready.
    if (untilReady) {
      ASSERT_TRUE(waitForText(setup.logPath(), "Player state: ready", kDisplayWaitMs))
          << lkvtest::readFile(setup.logPath()) << lkvtest::readFile(output());
    }
    // Activated once the window manager has framed it (it is then viewable): a request for a window it
    // does not manage yet is dropped.
    if (!hidden) {
      ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, xdo,
                              2 * kDisplayWaitMs),
                0)
          << lkvtest::readFile(xdo) << lkvtest::readFile(setup.logPath());
    }
    // The guest's machine runs on a thread of its own and can be ready, and the window shown, before the
    // main thread has armed the shortcuts and the boss key: the start ends with them.
    ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kDisplayWaitMs)) << lkvtest::readFile(setup.logPath());
  }
  std::string output() const { return setup.dataDir + "/player-output.txt"; }
  ~PlayerOnDisplay() {
    player.kill();
    wm.kill();
  }
};

}  // namespace e2e
