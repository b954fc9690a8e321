// Clicks on the real player's side bar and pop-ups as a user makes them, on a virtual X display under
// openbox with xdotool's pointer and keys: a tooltip never takes the click meant for the button it
// stands over, and the pop-ups close on Escape and on a click outside, one at a time. Where the items
// and windows are comes from the layout probe (LKV_UI_PROBE); the player's log is the witness of clicks.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QScreen>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.h"
#include "player_on_display.h"
#include "player_probe.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "wait_until.h"

using namespace e2e;

namespace {

constexpr int kClicksWaitMs = 30000 * lkvtest::kSanitizerSlowdown;

void clicksPause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether the window named `window` shows: its newest probe line is not the one of its hiding.
bool windowShown(const std::string& probe, const std::string& window) {
  bool shown = false;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() == window) shown = !o.value("hidden").toBool();
  }
  return shown;
}

// Each probe line as its window and the names of its items, for a failure's message.
std::string probeSummary(const std::string& probe) {
  std::string out;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.isEmpty()) continue;
    out += o.value("window").toString().toStdString() + (o.value("hidden").toBool() ? " hidden:" : ":");
    for (const QJsonValue& v : o.value("items").toArray()) out += " " + v.toObject().value("name").toString().toStdString();
    out += "\n";
  }
  return out;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct ClicksPlayer : PlayerOnDisplay {
  std::string probe = setup.dataDir + "/probe.jsonl";

  void startWithProbe(const std::string& scenario = std::string()) {
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    start(scenario);
    unsetenv("LKV_UI_PROBE");
  }
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(runProgram(all, xdo), 0) << lkvtest::readFile(xdo);
  }
  Point item(const std::string& window, const std::string& name) {
    const std::optional<Point> p = waitItem(probe, window, name, true);
    EXPECT_TRUE(p) << name << ": " << lkvtest::readFile(probe);
    return p.value_or(Point{});
  }
  // The pointer goes to the item and clicks there in one stroke, as a hand that moves and clicks.
  void click(const std::string& window, const std::string& name) {
    const Point p = item(window, name);
    xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
  }
  // Waits until the window manager has given the keyboard focus to the window named `window` (a key
  // pressed before would go to the window that had it): the active window stands where the probe
  // last saw that window.
  bool waitFocused(const std::string& window) {
    return lkvtest::waitUntil(
        [&] {
          int x = -1, y = -1;
          for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("window").toString().toStdString() != window || o.value("hidden").toBool()) continue;
            x = o.value("x").toInt();
            y = o.value("y").toInt();
          }
          if (runProgram({"/usr/bin/xdotool", "getactivewindow", "getwindowgeometry", "--shell"}, xdo) != 0) return false;
          const std::string shell = lkvtest::readFile(xdo);
          return shell.find("X=" + std::to_string(x) + "\n") != std::string::npos &&
                 shell.find("Y=" + std::to_string(y) + "\n") != std::string::npos;
        },
        kClicksWaitMs);
  }
  bool waitShown(const std::string& window, bool shown) {
    return lkvtest::waitUntil([&] { return windowShown(probe, window) == shown; }, kClicksWaitMs);
  }
  void screenshot(const std::string& name) {
    lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QString::fromStdString(name));
  }
};

// A key as a hand types it: down, about 80 ms, up.
void typeKey(ClicksPlayer& p, const std::string& key) {
  p.xdotool({"keydown", key, "sleep", "0.08", "keyup", key});
}

// Shake's tooltip, shown while the pointer rests on it, is not in the way of the next button: a click on
// Set location right after it acts every time.
TEST(PlayerClicks, ASideBarTooltipLeavesTheNextButtonItsClick) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const Point shake = p.item("mainWindow", "sidebar_shake");
  ASSERT_NO_FATAL_FAILURE(p.item("mainWindow", "sidebar_setLocation"));
  const std::string clicked = "Sidebar: SetLocation clicked";
  for (int round = 1; round <= 4; ++round) {
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(shake.x), std::to_string(shake.y)}));
    clicksPause(2000);
    if (round == 1) p.screenshot("player_clicks_shake_tooltip");
    ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "sidebar_setLocation"));
    EXPECT_TRUE(lkvtest::waitUntil(
        [&] { return countOf(lkvtest::readFile(p.setup.logPath()), clicked) == size_t(round); }, kClicksWaitMs))
        << "round " << round << ": " << countOf(lkvtest::readFile(p.setup.logPath()), clicked) << " clicks arrived";
  }
  // The longest tooltips with their shortcut, as a user sees them.
  for (const char* name : {"macro", "mim"}) {
    const Point at = p.item("mainWindow", std::string("sidebar_") + name);
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)}));
    clicksPause(2000);
    p.screenshot(std::string("player_clicks_tooltip_") + name);
  }
}

// The volume, game-controls and top-bar menu pop-ups: Escape closes one, a click into the main window
// closes one, opening another closes the one open, and the click on a pop-up's own button closes it
// without opening it again.
TEST(PlayerClicks, PopUpsCloseOnEscapeAndOnAClickOutsideOneAtATime) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());

  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "sidebar_volume"));
  ASSERT_TRUE(p.waitShown("volumePopup", true)) << lkvtest::readFile(p.probe);
  p.screenshot("player_clicks_volume_popup");
  ASSERT_TRUE(p.waitFocused("volumePopup")) << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.probe);
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "Escape"}));
  EXPECT_TRUE(p.waitShown("volumePopup", false)) << "Escape left the volume pop-up open";

  clicksPause(600);
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "sidebar_gameControl"));
  ASSERT_TRUE(p.waitShown("gameControlsPopup", true)) << lkvtest::readFile(p.probe);
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "topbarTitle"));
  EXPECT_TRUE(p.waitShown("gameControlsPopup", false)) << "a click outside left the controls pop-up open";

  // One at a time: the volume pop-up, then the controls, then the top bar's menu.
  clicksPause(600);
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "sidebar_volume"));
  ASSERT_TRUE(p.waitShown("volumePopup", true));
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "sidebar_gameControl"));
  ASSERT_TRUE(p.waitShown("gameControlsPopup", true));
  EXPECT_TRUE(p.waitShown("volumePopup", false)) << "two pop-ups open at once";
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "topbar_menu"));
  ASSERT_TRUE(p.waitShown("hamburgerMenu", true));
  EXPECT_TRUE(p.waitShown("gameControlsPopup", false)) << "two pop-ups open at once";
  p.screenshot("player_clicks_menu_alone");
  ASSERT_TRUE(p.waitFocused("hamburgerMenu")) << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.probe);
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "Escape"}));
  EXPECT_TRUE(p.waitShown("hamburgerMenu", false)) << "Escape left the menu open";

  // The menu's own button closes it, and it stays closed.
  clicksPause(600);
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "topbar_menu"));
  ASSERT_TRUE(p.waitShown("hamburgerMenu", true));
  clicksPause(300);
  ASSERT_NO_FATAL_FAILURE(p.click("mainWindow", "topbar_menu"));
  EXPECT_TRUE(p.waitShown("hamburgerMenu", false));
  clicksPause(1000);
  EXPECT_FALSE(windowShown(p.probe, "hamburgerMenu")) << "the menu's button opened it again";
}

// Under a window manager that focuses a window on a click (openbox's own default), every click on the
// player's bars reaches its button, the first one after the start too, whether the press and the
// release come from one X client or from two (as a remote-desktop server or an input-sharing tool sends
// them): the focus such a click brings the main window goes on to the game picture after the release,
// not between the press and the release, which lost the press's grab and with it the click.
TEST(PlayerClicks, ClicksOnTheBarsReachTheirButtonsUnderAClickToFocusWindowManager) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  p.clickFocuses = true;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const Point game = p.item("mainWindow", "iGlContainer");
  const struct {
    const char* item;
    const char* logged;
    bool twoClients;
  } clicks[] = {{"sidebar_home", "Sidebar: Home clicked", true},  // the first click after the start
                {"topbar_home", "Topbar: Home clicked", true},
                {"sidebar_back", "Sidebar: Back clicked", false},
                {"topbar_back", "Topbar: Back clicked", true},
                {"sidebar_recent", "Sidebar: RecentApps clicked", true}};
  bool shot = false;
  for (const auto& c : clicks) {
    const Point at = p.item("mainWindow", c.item);
    const size_t before = countOf(lkvtest::readFile(p.setup.logPath()), c.logged);
    ASSERT_TRUE(userClick(game.x, game.y, at.x, at.y, c.twoClients));
    const bool arrived = lkvtest::waitUntil(
        [&] { return countOf(lkvtest::readFile(p.setup.logPath()), c.logged) > before; }, 5000 * lkvtest::kSanitizerSlowdown);
    if (!shot) p.screenshot("player_clicks_click_to_focus");
    shot = true;
    EXPECT_TRUE(arrived) << c.item << (c.twoClients ? " (two clients)" : " (one client)") << ": the click was lost";
  }
}

// Escape closes the window in front, whichever it is (a prompt as its close button does, which is its
// cancel), and in the game window it stays a key of the game.
TEST(PlayerClicks, EscapeClosesTheWindowInFrontAndStaysAGameKeyInTheGame) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  struct Opened {
    const char* window;                // its name in the probe
    std::vector<std::string> shortcut; // the keys that open it; none: the title bar's close button
  };
  const Opened windows[] = {
      {"iMacroManagerWindow", {"ctrl+shift+7"}},
      {"settingsWindow", {"ctrl+shift+i"}},
      {"screenTranslateWindow", {"ctrl+shift+l"}},
      {"closeDialog", {}},
  };
  for (const Opened& w : windows) {
    SCOPED_TRACE(w.window);
    if (w.shortcut.empty()) {
      const Point game = p.item("mainWindow", "iGlContainer");
      const Point close = p.item("mainWindow", "topbar_close");
      ASSERT_TRUE(userClick(game.x, game.y, close.x, close.y));
    } else {
      ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", w.shortcut.front()}));
    }
    ASSERT_TRUE(p.waitShown(w.window, true)) << lkvtest::readFile(p.probe);
    ASSERT_TRUE(p.waitFocused(w.window)) << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.probe);
    p.screenshot(std::string("player_escape_") + w.window);
    ASSERT_NO_FATAL_FAILURE(typeKey(p, "Escape"));
    EXPECT_TRUE(p.waitShown(w.window, false)) << "Escape left it open";
    ASSERT_TRUE(p.waitFocused("mainWindow")) << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.probe);
  }
  // The close prompt answered as its cancel: the player runs on.
  EXPECT_FALSE(has(p.setup.logPath(), "plrStopPlayer")) << lkvtest::readFile(p.setup.logPath());

  // In the game window Escape is the game's: the guest receives its press and release.
  const auto escapes = [&p] {
    size_t n = 0;
    for (const boost::json::object& input : guestRecords(p.guestLog, "inp"))
      n += input.at("type") == "scancode" && (input.at("code") == 0x01 || input.at("code") == 0x81);
    return n;
  };
  const size_t before = escapes();
  ASSERT_NO_FATAL_FAILURE(typeKey(p, "Escape"));
  EXPECT_TRUE(lkvtest::waitUntil([&] { return escapes() == before + 2; }, kClicksWaitMs)) << lkvtest::readFile(p.guestLog);
  p.screenshot("player_escape_game");
}

// Settings -> Advanced as a user saves it: the ADB switch clicked and saved, then another tab clicked
// before the guest has answered. The save left nothing unsaved, so the tab changes without a question;
// the guest's answer then has the player store the switch in the configuration file.
TEST(PlayerClicks, AfterASaveTheSettingsChangeTabWithoutAskingAndTheGuestsAnswerStoresIt) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  const std::string answer = p.setup.dataDir + "/guest-answers-adb";
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe(R"({"steps": [{"wait_file": ")" + answer +
                                           R"(", "timeout_ms": 600000}, {"call": 41, "args": [0]}]})"));
  const Point game = p.item("mainWindow", "iGlContainer");
  const Point menu = p.item("mainWindow", "topbar_menu");
  ASSERT_TRUE(userClick(game.x, game.y, menu.x, menu.y));
  const Point entry = p.item("hamburgerMenu", "menu_settings");
  ASSERT_TRUE(userClick(menu.x, menu.y, entry.x, entry.y));
  ASSERT_TRUE(p.waitShown("settingsWindow", true)) << lkvtest::readFile(p.probe);
  const Point advanced = p.item("settingsWindow", "tab_10");
  ASSERT_TRUE(userClick(entry.x, entry.y, advanced.x, advanced.y));
  const Point adb = p.item("settingsWindow", "adbSwitch");
  ASSERT_TRUE(userClick(advanced.x, advanced.y, adb.x, adb.y));
  // Save is enabled once the switch has changed.
  const Point save = p.item("settingsWindow", "saveButton");
  ASSERT_TRUE(userClick(adb.x, adb.y, save.x, save.y));
  const auto adbCalls = [&p] {
    size_t n = 0;
    for (const boost::json::object& call : guestRecords(p.guestLog, "gcall")) n += call.at("opcode") == 1014;
    return n;
  };
  ASSERT_TRUE(lkvtest::waitUntil([&] { return adbCalls() == 1; }, kClicksWaitMs)) << lkvtest::readFile(p.guestLog);
  EXPECT_FALSE(has(p.setup.confPath(), "lkv.enable_adb_access=\"1\"")) << "stored before the guest took it";

  const Point games = p.item("settingsWindow", "tab_3");
  ASSERT_TRUE(userClick(save.x, save.y, games.x, games.y));
  // Either the game settings page shows or a question came up.
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] { return probeItem(p.probe, "settingsWindow", "gameSettings") || windowShown(p.probe, "settingsQuestion"); },
      kClicksWaitMs))
      << probeSummary(p.probe);
  p.screenshot("player_settings_tab_after_save");
  EXPECT_FALSE(windowShown(p.probe, "settingsQuestion")) << "asked to discard changes after a save";
  EXPECT_TRUE(probeItem(p.probe, "settingsWindow", "gameSettings")) << "the game settings tab did not show";

  lkvtest::writeFile(answer, "");
  EXPECT_TRUE(lkvtest::waitUntil([&] { return has(p.setup.confPath(), "lkv.enable_adb_access=\"1\""); }, kClicksWaitMs))
      << lkvtest::readFile(p.setup.confPath()) << lkvtest::readFile(p.guestLog);
}

// The screen translation lays its message out without a layout warning, waiting and after it failed
// (the test's cloud never answers). While it is open the player's shortcuts rest: the settings shortcut
// typed then opens nothing, and opens the settings once the translation is closed.
TEST(PlayerClicks, TheScreenTranslationShowsItsMessageWithoutALayoutWarning) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "ctrl+shift+l"}));
  ASSERT_TRUE(waitItem(p.probe, "screenTranslateWindow", "screenTranslateMessage")) << lkvtest::readFile(p.probe);
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] { return lkvtest::readFile(p.setup.logPath()).find("translate/postimage") != std::string::npos; }, kClicksWaitMs));
  clicksPause(500);
  p.screenshot("player_screen_translation_failed");
  EXPECT_EQ(lkvtest::readFile(p.setup.logPath()).find("Qt Quick Layouts"), std::string::npos)
      << lkvtest::readFile(p.setup.logPath());

  ASSERT_TRUE(p.waitFocused("screenTranslateWindow")) << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.probe);
  ASSERT_NO_FATAL_FAILURE(typeKey(p, "ctrl+shift+i"));
  // Escape, typed after it, is handled after it: once the translation has closed, the shortcut had its turn.
  ASSERT_NO_FATAL_FAILURE(typeKey(p, "Escape"));
  ASSERT_TRUE(p.waitShown("screenTranslateWindow", false));
  ASSERT_TRUE(p.waitFocused("mainWindow")) << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.probe);
  EXPECT_EQ(lkvtest::readFile(p.probe).find("\"window\":\"settingsWindow\""), std::string::npos)
      << "a shortcut acted while the screen translation was open";
  ASSERT_NO_FATAL_FAILURE(typeKey(p, "ctrl+shift+i"));
  EXPECT_TRUE(p.waitShown("settingsWindow", true)) << "the shortcuts stayed off after the translation closed";
}

// The cloud's home layout lists the quest app: the top bar shows "Reward Center" and "Play & Win", each
// opening the quest app in the guest. The menu offers Quick Launch while its feature is on, which starts
// and arranges the instances (this one alone: its window takes a third of the screen at its corner), and
// the fixed-window-size switch, stored at once and reported.
TEST(PlayerClicks, TheTopBarsQuestButtonsAndMenuEntriesDoWhatTheySay) {
  lkvtest::uiTestApp();
  lkvtest::FakeCloud cloud(true);
  cloud.answer("POST", "/game_deck/get_default_home_layout", 200,
               R"({"layout":{"items":[{"app_package":"com.example.game"},{"app_package":"com.larkvale.quest"}]}})");
  ClicksPlayer p;
  p.cloudUrl = cloud.url();
  setenv("LKV_CLOUD_CA_FILE", cloud.caFile().c_str(), 1);
  p.extraConf = "lkv.feature.quicklaunch=\"1\"\n";
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const Point game = p.item("mainWindow", "iGlContainer");
  constexpr int kLaunchActivity = 1010;
  const auto questLaunches = [&p] {
    std::vector<boost::json::array> out;
    for (const boost::json::array& call : guestCalls(p.guestLog, kLaunchActivity))
      if (call.size() == 3 && call[0] == "com.larkvale.quest") out.push_back(call);
    return out;
  };

  ASSERT_TRUE(waitItem(p.probe, "mainWindow", "topbar_rewardCenter")) << "no quest buttons: " << lkvtest::readFile(p.probe);
  // The bar lays itself out again as the buttons come: the click goes where the button stays.
  std::optional<Point> reward;
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        const std::optional<Point> a = probeItem(p.probe, "mainWindow", "topbar_rewardCenter");
        clicksPause(300);
        const std::optional<Point> b = probeItem(p.probe, "mainWindow", "topbar_rewardCenter");
        reward = b;
        return a && b && a->x == b->x && a->y == b->y;
      },
      kClicksWaitMs));
  p.screenshot("player_topbar_quest_buttons");
  ASSERT_TRUE(userClick(game.x, game.y, reward->x, reward->y));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return questLaunches().size() == 1; }, kClicksWaitMs))
      << lkvtest::readFile(p.guestLog) << lkvtest::readFile(p.setup.logPath());
  EXPECT_EQ(questLaunches()[0], (boost::json::array{"com.larkvale.quest", "com.larkvale.quest.QuestActivity",
                                                    R"({"QUERY_STRING":"source=rewards_topbar&section=reward_center&quest_tab="})"}));
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        for (const boost::json::object& r : cloud.requestsTo("/game_deck/miscellaneousstats"))
          if (std::string(r.at("body").as_string()).find("event_type=zu5_rewards_center_topbar_icon_clicked") != std::string::npos)
            return true;
        return false;
      },
      kClicksWaitMs));
  const Point play = p.item("mainWindow", "topbar_playAndWin");
  ASSERT_TRUE(userClick(game.x, game.y, play.x, play.y));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return questLaunches().size() == 2; }, kClicksWaitMs)) << lkvtest::readFile(p.guestLog);
  EXPECT_EQ(questLaunches()[1], (boost::json::array{"com.larkvale.quest", "com.larkvale.quest.QuestActivity", ""}));

  // The fixed window size: in the configuration file at once, and reported.
  const Point menu = p.item("mainWindow", "topbar_menu");
  ASSERT_TRUE(userClick(game.x, game.y, menu.x, menu.y));
  ASSERT_TRUE(p.waitShown("hamburgerMenu", true)) << lkvtest::readFile(p.probe);
  // Longer than a tooltip's delay, with the pointer resting on the menu's button.
  clicksPause(1500);
  p.screenshot("player_topbar_menu");
  const Point fixedSize = p.item("hamburgerMenu", "menu_fixedWindowSize");
  ASSERT_TRUE(userClick(menu.x, menu.y, fixedSize.x, fixedSize.y));
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] { return lkvtest::readFile(p.setup.confPath()).find("lkv.fixed_window_size=\"1\"") != std::string::npos; },
      kClicksWaitMs))
      << lkvtest::readFile(p.setup.confPath());
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        for (const boost::json::object& r : cloud.requestsTo("/game_deck/setting_stats")) {
          const std::string body(r.at("body").as_string());
          if (body.find("event_type=hamburger_menu") != std::string::npos &&
              body.find("sub_event_type=fixed_window_size") != std::string::npos &&
              body.find("arg1=toggle_on") != std::string::npos)
            return true;
        }
        return false;
      },
      kClicksWaitMs));

  // Quick Launch: the instances are started and arranged (this one alone: its window goes to the first
  // place of the arrangement, the screen's corner, in another size).
  const auto mainGeometry = [&p] {
    QRect g;
    for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(p.probe)).split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("window").toString() != "mainWindow" || o.value("hidden").toBool()) continue;
      g = QRect(o.value("x").toInt(), o.value("y").toInt(), o.value("w").toInt(), o.value("h").toInt());
    }
    return g;
  };
  const QRect before = mainGeometry();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const Point quick = p.item("hamburgerMenu", "menu_quickLaunch");
  ASSERT_TRUE(userClick(fixedSize.x, fixedSize.y, quick.x, quick.y));
  const auto arranged = [&] {
    const QRect now = mainGeometry();
    return std::abs(now.x() - screen.x()) <= 2 && std::abs(now.y() - screen.y()) <= 2 && now.size() != before.size();
  };
  EXPECT_TRUE(lkvtest::waitUntil(arranged, 3 * kClicksWaitMs))
      << "before " << before.x() << "," << before.y() << " " << before.width() << "x" << before.height() << "\n"
      << lkvtest::readFile(p.setup.logPath());
  // The render window follows the new size a moment later.
  clicksPause(1000);
  p.screenshot("player_quick_launch_arranged");
}

// The close button right after the start, pressed and released by two X clients under a window manager
// that focuses on a click: the prompt comes, and its Close stops the player with no X error (the focus
// the main window got back from the prompt was handed on to a render window no longer shown).
TEST(PlayerClicks, TheFirstClickOnCloseAsksAndTheStopMakesNoXError) {
  lkvtest::uiTestApp();
  ClicksPlayer p;
  p.clickFocuses = true;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const Point game = p.item("mainWindow", "iGlContainer");
  const Point close = p.item("mainWindow", "topbar_close");
  ASSERT_TRUE(userClick(game.x, game.y, close.x, close.y, true));
  ASSERT_TRUE(p.waitShown("closeDialog", true)) << "the first click on the close button was lost";
  const Point confirm = p.item("closeDialog", "dialogButton0");
  clicksPause(300);
  p.screenshot("player_clicks_close_prompt");
  ASSERT_TRUE(userClick(game.x, game.y, confirm.x, confirm.y));
  // The stop ends the process, and its last line is the log's last: nothing it did after that line
  // logged anything (how soon the process is gone after it is the kernel's and the machine's).
  EXPECT_EQ(exitCodeOf(p.player.wait(kClicksWaitMs)), 0);
  const std::string log = lkvtest::readFile(p.setup.logPath());
  const size_t lastLine = log.rfind("Player state : Exiting");
  ASSERT_NE(lastLine, std::string::npos) << "no last line before the end\n" << log;
  EXPECT_EQ(log.find('\n', lastLine), log.size() - 1) << "lines after the last one:\n" << log.substr(lastLine);
  EXPECT_EQ(log.find("SetInputFocus"), std::string::npos) << log;
  // Nor does the release of the click that closed the prompt, or the hide at the stop, ask the server
  // about a frame the window manager is taking down.
  EXPECT_EQ(log.find("TranslateCoords"), std::string::npos) << log;
}

}  // namespace
