// The real player's windows follow it whenever they show, on a virtual X display under openbox: a
// window first shown while the player is hidden by the boss key or minimized (the macro manager that
// opens at the end of a scheduled playback, a message dialog from a guest call) stays off the screen
// until the player comes back, then shows above it, and the manager's key works after; the screen
// translation, which closes itself when hidden, is open again after a boss-key pair; a program that
// took the focus while the player was away is not covered by the player's windows coming back.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kmm_player.h"
#include "mns_x11_windows.h"
#include "player_on_display.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "ui_test_support.h"
// After the Qt headers: X11's define names Qt uses.
#include "editor_player.h"

using namespace e2e;
using namespace kmmtest;

namespace {

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct FollowPlayer : EditorPlayer {
  std::string macros = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";

  void startWith(const std::string& scenario) {
    ASSERT_NO_FATAL_FAILURE(start(scenario));
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  static bool above(unsigned long upper, unsigned long lower) { return mnstest::x11IsAbove(upper, lower); }
  // The managed window whose name holds `part`, once there is one; 0 when none comes.
  static unsigned long client(const std::string& part) {
    unsigned long id = 0;
    lkvtest::waitUntil([&] { return (id = mnstest::x11FindClient(part)) != 0; }, kWaitMs);
    return id;
  }
  void key(const std::string& combination) { xdotool({"key", combination}); }
  void activate(unsigned long window) { xdotool({"windowactivate", "--sync", std::to_string(window)}); }
  // The screen once it has settled (a window just mapped shows what lies below it until it has drawn
  // its first frame), saved for a look.
  void shot(const std::string& name) {
    QImage last = screen();
    for (int i = 0, same = 0; i < 100 && same < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      QImage now = screen();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    EXPECT_FALSE(lkvtest::uiSaveScreenshot(last, QString::fromStdString(name)).empty());
  }
  // "One", a tap, played once by a schedule at `atMs` (wall clock), the manager opening at its end.
  void scheduleOne(int64_t atMs) {
    std::filesystem::create_directories(macros);
    lkvtest::writeFile(macros + "/One.json", R"({"Events":[
      {"EventType":"MouseDown","X":20,"Y":20,"Delta":0,"Timestamp":0},
      {"EventType":"MouseUp","X":20,"Y":20,"Delta":0,"Timestamp":100}]})");
    lkvtest::writeFile(macros + "/MetaData.json", R"({"Macros": [{"Name": "One", "CreationTime": "20240101T100000",
      "LoopType": "TillLoopNumber", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
      "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60}],
      "Organization": [{"Name": "One", "ID": 0, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}],
      "NextMacroId": 1, "TabIndex": 0})");
    lkvtest::writeFile(macros + "/Pie64_scheduleMacro.json",
                       R"([{"ScheduleMacroId": 7, "MacroName": "One", "MSecsFromEpochUTCStartTime": ")" +
                           std::to_string(atMs) + R"(", "MSecsRepeatTime": "0"}])");
  }
};

// How long after the test's start the schedule plays: time for the player to start and go away first.
constexpr int64_t kScheduleDelayMs = 20000 * lkvtest::kSanitizerSlowdown;

// The player goes away (boss key or minimize), the schedule plays "One" and the guest asks for the
// launcher introduction (a message dialog): both windows are first shown while the player is away, and
// come back above it, the dialog (the newer, which the user has not seen) above the manager.
void windowsFirstShownWhileAway(bool minimize) {
  lkvtest::uiTestApp();
  FollowPlayer p;
  p.clickFocuses = true;
  const int64_t playAt = wallMs() + kScheduleDelayMs;
  p.scheduleOne(playAt);
  p.extraConf = "lkv.show_lvx_launch_intro_popup=\"1\"\n";
  ASSERT_NO_FATAL_FAILURE(p.startWith(R"({"steps": [{"wait_file": ")" + p.setup.dataDir +
                                      R"(/lvx", "timeout_ms": 600000}, {"call": 29, "args": []}]})"));
  const unsigned long main = p.windowNamed("^Pie64 shown$");
  ASSERT_NE(main, 0u);
  if (minimize) {
    ASSERT_TRUE(XIconifyWindow(p.display, main, DefaultScreen(p.display)));
    XFlush(p.display);
  } else {
    ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
  }
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main); }, kWaitMs));
  ASSERT_LT(wallMs(), playAt) << "the player went away after the schedule's time: the test cannot tell";
  p.release("lvx");

  // The manager shown (and put away at once) while the player is away, the dialog the guest asked for
  // kept for the player's return (or, asked as the player went, shown and put away at once): neither is
  // on the screen.
  const std::string log = p.setup.logPath();
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        const std::string text = lkvtest::readFile(log);
        return text.find("fOpenLaunchLvxWindow asked while the player is") != std::string::npos ||
               text.find("launchLvxWindow shown while the player is away") != std::string::npos;
      },
      kWaitMs))
      << lkvtest::readFile(log);
  ASSERT_TRUE(waitForText(log, "ScheduleMacro: executing id: 7", kScheduleDelayMs + kWaitMs)) << lkvtest::readFile(log);
  ASSERT_TRUE(waitForText(log, "iMacroManagerWindow shown while the player is away", kWaitMs)) << lkvtest::readFile(log);
  EXPECT_EQ(mnstest::x11FindClient("macro manager"), 0u) << "the manager is on the screen without its player";
  EXPECT_EQ(mnstest::x11FindClient("Meet Larkvale X"), 0u) << "the dialog is on the screen without its player";

  // The player comes back: both show above it.
  if (minimize) p.activate(main);
  else ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
  const unsigned long manager = p.client("macro manager"), dialog = p.client("Meet Larkvale X");
  ASSERT_NE(manager, 0u) << lkvtest::readFile(log);
  ASSERT_NE(dialog, 0u) << lkvtest::readFile(log);
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        return p.viewable(main) && p.viewable(manager) && p.viewable(dialog) && FollowPlayer::above(manager, main) &&
               FollowPlayer::above(dialog, manager);
      },
      kWaitMs))
      << "player " << p.viewable(main) << ", manager " << p.viewable(manager) << ", dialog " << p.viewable(dialog)
      << ", the dialog above the manager " << FollowPlayer::above(dialog, manager);
  p.shot(minimize ? "follow_after_minimize" : "follow_dialog_after_boss_key");

  // The manager's key works: closed, Ctrl+Shift+7 opens it again.
  ASSERT_TRUE(mnstest::x11RequestClose(dialog));
  ASSERT_TRUE(mnstest::x11RequestClose(manager));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return mnstest::x11FindClient("macro manager") == 0; }, kWaitMs));
  p.activate(main);
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+7"));
  const unsigned long again = p.client("macro manager");
  EXPECT_TRUE(lkvtest::waitUntil([&] { return p.viewable(again) && FollowPlayer::above(again, main); }, kWaitMs))
      << "Ctrl+Shift+7 opened no manager";
}

TEST(PlayerFollow, WindowsFirstShownWhileThePlayerIsHiddenComeBackAboveIt) { windowsFirstShownWhileAway(false); }

TEST(PlayerFollow, WindowsFirstShownWhileThePlayerIsMinimizedComeBackAboveIt) { windowsFirstShownWhileAway(true); }

// The screen translation closes itself when hidden: after a boss-key pair it is open again, above the
// player. Then Settings is open when the player hides and another program takes the focus as the
// player comes back: nothing of the player comes over that program until the user activates the
// player, and then Settings comes back above it.
TEST(PlayerFollow, TheTranslationReopensAndAProgramWithTheFocusStaysInFront) {
  lkvtest::uiTestApp();
  FollowPlayer p;
  p.clickFocuses = true;
  ASSERT_NO_FATAL_FAILURE(p.startWith(std::string()));
  const unsigned long main = p.windowNamed("^Pie64 shown$");
  ASSERT_NE(main, 0u);
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+l"));
  const unsigned long first = p.client("Screen translation");
  ASSERT_NE(first, 0u) << lkvtest::readFile(p.setup.logPath());
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main) && mnstest::x11FindClient("Screen translation") == 0; },
                                 kWaitMs));
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
  const unsigned long translation = p.client("Screen translation");
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] { return p.viewable(main) && p.viewable(translation) && FollowPlayer::above(translation, main); }, kWaitMs))
      << "the screen translation did not come back with the player";
  p.shot("follow_translation_after_boss_key");
  ASSERT_TRUE(mnstest::x11RequestClose(translation));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return mnstest::x11FindClient("Screen translation") == 0; }, kWaitMs));

  p.activate(main);
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+i"));
  const unsigned long settings = p.client("Settings");
  ASSERT_NE(settings, 0u);
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main) && !p.viewable(settings); }, kWaitMs));
  QWindow other;
  other.setTitle(QStringLiteral("Another program"));
  other.setGeometry(QGuiApplication::primaryScreen()->geometry().center().x() - 300, 200, 600, 400);
  other.show();
  const unsigned long otherId = p.client("Another program");
  ASSERT_NE(otherId, 0u);
  // The player comes back and the other program takes the focus at once.
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return p.viewable(main); }, kWaitMs));
  p.activate(otherId);
  const std::string log = p.setup.logPath();
  // Either the player had the focus first (its windows came back at once), or it waited for it.
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        return p.viewable(settings) || lkvtest::readFile(log).find("another program has the focus") != std::string::npos;
      },
      kWaitMs));
  // The program the user chose stays in front (the player may have been raised as it came back, and
  // goes below that program again).
  EXPECT_TRUE(lkvtest::waitUntil([&] { return FollowPlayer::above(otherId, main); }, kWaitMs))
      << "the player came over the program that took the focus\n"
      << lkvtest::readFile(log);
  if (!p.viewable(settings)) {
    EXPECT_TRUE(FollowPlayer::above(otherId, settings) || !p.viewable(settings));
    p.activate(main);
    EXPECT_TRUE(lkvtest::waitUntil([&] { return p.viewable(settings) && FollowPlayer::above(settings, main); }, kWaitMs))
        << "Settings did not come back when the player was activated";
  }
}

}  // namespace
