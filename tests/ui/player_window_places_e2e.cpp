// Where the real player's windows are, on a virtual X display under openbox and xcompmgr: a file
// dialog (the player's own, or the chooser an app in the guest asks for) opens over the window that
// asked for it, goes away with the player and comes back where it was after a boss-key pair or a
// minimize; the key-mapping editor lies over the main window again after the window manager moved or
// resized the main window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <functional>
#include <csignal>
#include <ostream>
#include <string>
#include <utility>
#include <thread>

#include "kmm_player.h"
#include "mns_x11_windows.h"
#include "player_on_display.h"
#include "player_probe.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
// After the Qt headers: X11's define names Qt uses.
#include "editor_player.h"

using namespace e2e;
using namespace kmmtest;

namespace {

struct PlacesPlayer : EditorPlayer {
  std::string probe = setup.dataDir + "/probe.jsonl";

  // How many times the guest has been let ask for a file chooser.
  int chooserAsks = 0;

  void startPlaces(const std::string& scenario = std::string()) {
    clickFocuses = true;
    compositor = startProgram("/usr/bin/xcompmgr", {}, setup.dataDir + "/xcompmgr.txt");
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start(scenario));
    unsetenv("LKV_UI_PROBE");
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(waitForText(setup.logPath(), "kmmApplyActiveScheme: package " + std::string(kLauncher), kWaitMs));
  }
  // The guest asks for a file chooser (an app's "open a file") twice, each time once let.
  std::string chooserScenario() const {
    std::string steps;
    for (int n = 1; n <= 2; ++n)
      steps += std::string(n > 1 ? ", " : "") + R"({"wait_file": ")" + setup.dataDir + "/chooser" + std::to_string(n) +
               R"(", "timeout_ms": 600000}, {"call": 16, "args": ["*/*", false]})";
    return R"({"steps": [)" + steps + "]}";
  }
  // One macro, "One" (a tap), in the player's macro folder before it starts.
  void writeOneMacro() const {
    const std::string folder = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";
    std::filesystem::create_directories(folder);
    lkvtest::writeFile(folder + "/One.json", R"({"Events":[
      {"EventType":"MouseDown","X":20,"Y":20,"Delta":0,"Timestamp":0},
      {"EventType":"MouseUp","X":20,"Y":20,"Delta":0,"Timestamp":100}]})");
    lkvtest::writeFile(folder + "/MetaData.json", R"({"Macros": [{"Name": "One", "CreationTime": "20240101T100000",
      "LoopType": "TillLoopNumber", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
      "DoNotShowWindowOnFinish": true, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60}],
      "Organization": [{"Name": "One", "ID": 0, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}],
      "NextMacroId": 1, "TabIndex": 0})");
  }
  // A user's click on a point the layout probe gave: the pointer rests there a moment first, so the
  // window sees it arrive.
  void pointerClick(Point at) {
    xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    xdotool({"click", "1"});
  }
  unsigned long mainWindow() { return windowNamed("^Pie64 shown$"); }
  void key(const std::string& combination) { xdotool({"key", combination}); }
  void activate(unsigned long window) { xdotool({"windowactivate", "--sync", std::to_string(window)}); }
  // The window manager moves (and, with a size, resizes) the window as a drag of its title bar or edge
  // does: a _NET_MOVERESIZE_WINDOW request from a pager.
  void moveResize(unsigned long window, int x, int y, int w = 0, int h = 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    // North-west gravity; x and y, and width and height when given; from a pager (source 2).
    event.xclient.data.l[0] = 1 | (1 << 8) | (1 << 9) | (w ? (1 << 10) | (1 << 11) : 0) | (2 << 12);
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = w;
    event.xclient.data.l[4] = h;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
  }
  // The player stopped by `stop` and started again on the same configuration, as a user's restart
  // does; its window shown again.
  void restart(const std::function<void(PlacesPlayer&)>& stop) {
    const std::string log = setup.logPath();
    const size_t before = lkvtest::readFile(log).size();
    ASSERT_NO_FATAL_FAILURE(stop(*this));
    ASSERT_NE(player.wait(4 * kWaitMs), -1) << "the player did not stop";
    player.pid = -1;
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    player = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", LKV_PLAYER, "--instance", "Pie64"},
                          output());
    unsetenv("LKV_UI_PROBE");
    ASSERT_TRUE(lkvtest::waitUntil(
        [&] { return lkvtest::readFile(log).find("Initialization complete", before) != std::string::npos; },
        kDisplayWaitMs))
        << lkvtest::readFile(log).substr(before);
    ASSERT_NE(mainWindow(), 0u);
  }
  // SIGTERM: the player stops as its close button stops it.
  void restart() {
    restart([](PlacesPlayer& p) { ASSERT_EQ(::kill(p.player.pid, SIGTERM), 0); });
  }
  // A boss-key pair: the player and its windows go and come back.
  void bossKeyPair(unsigned long main, unsigned long other) {
    key("ctrl+shift+x");
    ASSERT_TRUE(lkvtest::waitUntil([&] { return !viewable(main) && !viewable(other); }, kWaitMs));
    key("ctrl+shift+x");
    ASSERT_TRUE(lkvtest::waitUntil([&] { return viewable(main) && viewable(other); }, kWaitMs));
  }
};

std::string text(const Rect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ") " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

bool same(const Rect& a, const Rect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

struct DialogCase {
  const char* name;
  const char* title;
  // The guest agent's scenario.
  std::function<std::string(const PlacesPlayer&)> scenario;
  // Opens the window that asks for the dialog; that window.
  std::function<unsigned long(PlacesPlayer&)> prepare;
  // Asks for the dialog as a user does in that window.
  std::function<void(PlacesPlayer&, unsigned long)> ask;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

const DialogCase kDialogs[] = {
    {"InstallApk", "^Install APK$", nullptr, [](PlacesPlayer& p) { return p.mainWindow(); },
     [](PlacesPlayer& p, unsigned long opener) {
       p.activate(opener);
       p.key("ctrl+shift+b");
     }},
    {"ImportControlSchemes", "^Import control schemes$", nullptr,
     [](PlacesPlayer& p) {
       p.openEditor();
       return p.windowNamed("Keymap Editor$");
     },
     [](PlacesPlayer& p, unsigned long opener) {
       // Import, below the scheme box.
       const Rect editor = p.settled([&] { return p.geometryOf(opener); });
       p.click(editor.x + editor.w - 260 + 12 + 38, editor.y + 106);
     }},
    // An app in the guest asks the user for a file.
    {"GuestFileChooser", "^Choose File$", [](const PlacesPlayer& p) { return p.chooserScenario(); },
     [](PlacesPlayer& p) { return p.mainWindow(); },
     [](PlacesPlayer& p, unsigned long opener) {
       p.activate(opener);
       p.release("chooser" + std::to_string(++p.chooserAsks));
     }},
    // The macro export's folder: the manager (its key) with one macro, Options, Export macro, the
    // macro's row; the export window's Export asks for the folder.
    {"SelectDestinationFolder", "^Select destination folder$",
     [](const PlacesPlayer& p) {
       p.writeOneMacro();
       return std::string();
     },
     [](PlacesPlayer& p) -> unsigned long {
       p.activate(p.mainWindow());
       p.key("ctrl+shift+7");
       for (const auto& [window, item] : {std::pair{"iMacroManagerWindow", "optionsButton"}, {"optionsMenu", "exportEntry"},
                                          {"macroExportWin", "exportRow0"}}) {
         const auto at = waitItem(p.probe, window, item, true);
         EXPECT_TRUE(at) << item << "\n" << lkvtest::readFile(p.probe);
         if (!at) return 0;
         p.pointerClick(*at);
       }
       return p.windowNamed("^Macro Export Window$");
     },
     [](PlacesPlayer& p, unsigned long) {
       const auto exportButton = waitItem(p.probe, "macroExportWin", "exportButton", true);
       EXPECT_TRUE(exportButton) << lkvtest::readFile(p.probe);
       if (exportButton) p.pointerClick(*exportButton);
     }},
};

class PlayerFileDialogPlace : public ::testing::TestWithParam<DialogCase> {};

// The main window away from the screen's centre: the dialog opens centred on the window that asked for
// it, boss-key pairs leave it where it was, and asked for again after the main window moved, it opens
// over that window's new place.
TEST_P(PlayerFileDialogPlace, OpensOverItsWindowAndComesBackWhereItWas) {
  const DialogCase& c = GetParam();
  lkvtest::uiTestApp();
  PlacesPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startPlaces(c.scenario ? c.scenario(p) : std::string()));
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  p.moveResize(main, 40, 60);
  ASSERT_LT(p.settled([&] { return p.geometryOf(main); }).x, 200);
  const unsigned long opener = c.prepare(p);
  ASSERT_NE(opener, 0u) << lkvtest::readFile(p.setup.logPath());
  const auto openOver = [&](const std::string& step) {
    c.ask(p, opener);
    const unsigned long dialog = p.windowNamed(c.title);
    EXPECT_NE(dialog, 0u) << step << "\n" << lkvtest::readFile(p.setup.logPath());
    const Rect under = p.settled([&] { return p.geometryOf(opener); });
    const Rect opened = p.settled([&] { return p.geometryOf(dialog); });
    // Centred on its window to within a few pixels (the frame's side borders).
    EXPECT_LE(std::abs(opened.x + opened.w / 2 - (under.x + under.w / 2)), 8) << step << ": " << text(opened) << " over " << text(under);
    EXPECT_LE(std::abs(opened.y + opened.h / 2 - (under.y + under.h / 2)), 8) << step << ": " << text(opened) << " over " << text(under);
    return std::make_pair(dialog, opened);
  };
  const auto [dialog, opened] = openOver("opened");
  ASSERT_NE(dialog, 0u);

  for (int pair = 1; pair <= 2; ++pair) {
    ASSERT_NO_FATAL_FAILURE(p.bossKeyPair(main, dialog));
    const Rect back = p.settled([&] { return p.geometryOf(dialog); });
    EXPECT_TRUE(same(back, opened)) << "after boss-key pair " << pair << ": " << text(back) << ", opened at " << text(opened);
  }
  // Minimized and restored as the task list does.
  ASSERT_TRUE(XIconifyWindow(p.display, main, DefaultScreen(p.display)));
  XFlush(p.display);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main) && !p.viewable(dialog); }, kWaitMs));
  p.xdotool({"windowactivate", std::to_string(main)});
  ASSERT_TRUE(lkvtest::waitUntil([&] { return p.viewable(main) && p.viewable(dialog); }, kWaitMs));
  const Rect restored = p.settled([&] { return p.geometryOf(dialog); });
  EXPECT_TRUE(same(restored, opened)) << "after a minimize: " << text(restored) << ", opened at " << text(opened);
  lkvtest::uiSaveScreenshot(p.screen(), QString("window_places_") + c.name);

  // Cancelled, the main window moved, asked for again.
  p.activate(dialog);
  p.key("Escape");
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(dialog); }, kWaitMs));
  const Rect openerBefore = p.settled([&] { return p.geometryOf(opener); });
  p.moveResize(main, 500, 200);
  p.settled([&] { return p.geometryOf(main); });
  // A window that stays where it was when the main window moves (the macro export's) is moved by the
  // user too, so the dialog asked for again has a new place to open over.
  if (same(p.settled([&] { return p.geometryOf(opener); }), openerBefore)) {
    p.moveResize(opener, openerBefore.x + 300, openerBefore.y + 150);
    ASSERT_FALSE(same(p.settled([&] { return p.geometryOf(opener); }), openerBefore)) << text(openerBefore);
  }
  openOver("asked for again after the main window moved");
}

INSTANTIATE_TEST_SUITE_P(Dialogs, PlayerFileDialogPlace, ::testing::ValuesIn(kDialogs),
                         [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// The editor is laid over the main window: its canvas over the picture, its side panel right of it.
// The window manager moves the main window, then resizes it: once the moves have settled, the editor
// lies over the main window as it did when it opened.
TEST(PlayerWindowPlaces, TheEditorFollowsTheMainWindowTheWindowManagerMovesAndResizes) {
  lkvtest::uiTestApp();
  PlacesPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startPlaces());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  p.openEditor();
  const unsigned long editor = p.windowNamed("Keymap Editor$");
  ASSERT_NE(editor, 0u);
  // Both at rest, and the editor where it lies over the main window.
  const auto both = [&] {
    const Rect m = p.geometryOf(main), e = p.geometryOf(editor);
    return Rect{e.x - m.x, e.y - m.y, e.w - m.w, (e.y + e.h) - (m.y + m.h)};
  };
  const auto settledBoth = [&](Rect* m, Rect* e) {
    p.settled([&] {
      *m = p.geometryOf(main);
      *e = p.geometryOf(editor);
      return Rect{m->x + e->x, m->y + e->y, m->w + e->w, m->h + e->h};
    });
  };
  Rect m0, e0;
  settledBoth(&m0, &e0);
  const Rect over = both();
  // The canvas starts at the main window's left edge and ends with its bottom.
  EXPECT_EQ(over.x, 0) << text(e0) << " over " << text(m0);
  EXPECT_EQ(over.h, 0) << text(e0) << " over " << text(m0);

  const auto check = [&](const std::string& step) {
    // The editor follows once the moves have paused, in the player's own time.
    lkvtest::waitUntil([&] { return same(both(), over); }, kWaitMs);
    Rect m, e;
    settledBoth(&m, &e);
    const Rect now = both();
    EXPECT_TRUE(same(now, over)) << step << ": the editor " << text(e) << " over the main window " << text(m)
                                 << "; when it opened " << text(e0) << " over " << text(m0);
    return m;
  };
  // While the editor is open the player is as large as the screen allows beside the side panel, with
  // the game picture's aspect: here it fills the screen, so the editor puts a move or a resize back.
  p.moveResize(main, m0.x + 120, m0.y + 80);
  const Rect moved = check("moved");
  p.moveResize(main, moved.x, moved.y, moved.w - 240, moved.h - 140);
  const Rect resized = check("resized");
  EXPECT_NEAR(double(resized.w - 34) / (resized.h - 34), double(m0.w - 34) / (m0.h - 34), 0.01)
      << "the picture's aspect was lost: " << text(resized) << ", when the editor opened " << text(m0);
  lkvtest::uiSaveScreenshot(p.screen(), "window_places_editor_after_resize");
}

// Another program (here a pager, through the window manager) asks the main window for sizes of other
// shapes: the window takes a size that keeps the game picture's aspect, and the picture is not
// stretched. The same with the key-mapping editor open, which stays where it lies over the main window.
TEST(PlayerWindowPlaces, TheMainWindowKeepsThePicturesAspectAtEverySizeAskedFor) {
  lkvtest::uiTestApp();
  PlacesPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startPlaces());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  const Rect r0 = p.settledRenderArea();
  ASSERT_GT(r0.h, 0);
  const double aspect = double(r0.w) / r0.h;
  struct Ask {
    int w, h;
  };
  const auto askAll = [&](const std::string& when) {
    for (const Ask a : {Ask{900, 560}, Ask{1000, 700}, Ask{1400, 600}, Ask{1000, 1000}}) {
      const Rect m = p.geometryOf(main);
      p.moveResize(main, m.x, m.y, a.w, a.h);
      const Rect r = p.settledRenderArea();
      const Rect now = p.geometryOf(main);
      EXPECT_NEAR(double(r.w) / std::max(r.h, 1), aspect, 0.015)
          << when << ": " << a.w << "x" << a.h << " asked; the picture " << text(r) << " in the window " << text(now)
          << ", at the start " << text(r0);
    }
  };
  askAll("without the editor");
  lkvtest::uiSaveScreenshot(p.screen(), "window_places_aspect_kept");
  p.openEditor();
  const unsigned long editor = p.windowNamed("Keymap Editor$");
  ASSERT_NE(editor, 0u);
  const Rect e0 = p.settled([&] { return p.geometryOf(editor); });
  askAll("with the editor open");
  const Rect e1 = p.settled([&] { return p.geometryOf(editor); });
  EXPECT_TRUE(same(e0, e1)) << "the editor moved from " << text(e0) << " to " << text(e1);
  lkvtest::uiSaveScreenshot(p.screen(), "window_places_aspect_kept_editor");
}

// The sync window opened by its key or its side bar button and clicked at once, as soon as the window
// manager shows it, on its close button: each first click closes it. A window opened by its key comes
// under the pointer that has just closed the one before: the click comes at once after that one, at the
// same place.
TEST(PlayerWindowPlaces, TheFirstClickInAFreshSyncWindowArrives) {
  lkvtest::uiTestApp();
  PlacesPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startPlaces());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  std::string missed;
  for (int round = 1; round <= 7; ++round) {
    p.activate(main);
    if (round % 2) {
      p.key("ctrl+shift+9");
    } else {
      const auto button = waitItem(p.probe, "mainWindow", "sidebar_sync");
      ASSERT_TRUE(button);
      p.click(button->x, button->y);
    }
    const unsigned long sync = p.windowNamed("^Sync operations$");
    ASSERT_NE(sync, 0u) << lkvtest::readFile(p.setup.logPath());
    const auto close = waitItem(p.probe, "syncOperationWindow", "syncCloseButton");
    ASSERT_TRUE(close);
    p.click(close->x, close->y);
    if (!lkvtest::waitUntil([&] { return !p.viewable(sync); }, 3000)) {
      missed += " " + std::to_string(round);
      lkvtest::uiSaveScreenshot(p.screen(), QString("window_places_sync_missed_%1").arg(round));
      p.click(close->x, close->y);
      ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(sync); }, kWaitMs));
    }
  }
  EXPECT_TRUE(missed.empty()) << "the first click did nothing in rounds" << missed;
}

// Where a window is, rounded to the window manager's answer (a move lands within a pixel or two).
bool near(const Rect& a, const Rect& b) { return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2; }

bool onScreen(const Rect& r) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  return r.x >= screen.x() && r.y >= screen.y() && r.x + r.w <= screen.x() + screen.width() &&
         r.y + r.h <= screen.y() + screen.height();
}

// The user moves the main window and restarts the player: it comes back where it was, whichever way
// the player was stopped.
struct StopCase {
  const char* name;
  std::function<void(PlacesPlayer&)> stop;
};

class PlayerMainWindowRestart : public ::testing::TestWithParam<StopCase> {};

TEST_P(PlayerMainWindowRestart, ComesBackWhereItWas) {
  lkvtest::uiTestApp();
  PlacesPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startPlaces());
  unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  const Rect start = p.settled([&] { return p.geometryOf(main); });
  p.moveResize(main, start.x > 400 ? 120 : start.x + 260, 90);
  const Rect moved = p.settled([&] { return p.geometryOf(main); });
  ASSERT_FALSE(near(moved, start)) << "the window manager did not move the window from " << text(start);
  ASSERT_NO_FATAL_FAILURE(p.restart(GetParam().stop));
  main = p.mainWindow();
  const Rect back = p.settled([&] { return p.geometryOf(main); });
  EXPECT_TRUE(near(back, moved) && back.w == moved.w && back.h == moved.h)
      << "left at " << text(moved) << ", back at " << text(back) << "\n"
      << lkvtest::readFile(p.setup.logPath());
}

const StopCase kStops[] = {
    {"BySigterm", [](PlacesPlayer& p) { ASSERT_EQ(::kill(p.player.pid, SIGTERM), 0); }},
    // Its top bar's close, and "Close" in the question that follows.
    {"ByItsCloseButton",
     [](PlacesPlayer& p) {
       // Where the button lies from the window's centre: the probe's line may be from before the move.
       const auto close = waitItem(p.probe, "mainWindow", "topbar_close", true);
       const auto centre = probeItem(p.probe, "mainWindow", "ApplicationWindow");
       ASSERT_TRUE(close && centre) << lkvtest::readFile(p.probe);
       const unsigned long main = p.mainWindow();
       const Rect m = p.geometryOf(main);
       p.activate(main);
       p.pointerClick({m.x + m.w / 2 + close->x - centre->x, m.y + m.h / 2 + close->y - centre->y});
       const auto confirm = waitItem(p.probe, "closeDialog", "dialogButton0", true);
       ASSERT_TRUE(confirm) << lkvtest::readFile(p.setup.logPath());
       p.pointerClick(*confirm);
     }},
    // After a boss-key pair (the player hidden and shown again).
    {"AfterABossKeyPair",
     [](PlacesPlayer& p) {
       const unsigned long main = p.mainWindow();
       ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
       ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main); }, kWaitMs));
       ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+x"));
       ASSERT_NE(p.mainWindow(), 0u);
       ASSERT_EQ(::kill(p.player.pid, SIGTERM), 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Stops, PlayerMainWindowRestart, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A window of the player's that opens where the user last left it: its key in the main window, its
// title, and how a user closes it.
struct LeftCase {
  const char* name;
  const char* key;
  const char* title;
  std::function<void(PlacesPlayer&, unsigned long window)> close;
};

class PlayerWindowLeft : public ::testing::TestWithParam<LeftCase> {};

// Moved over the main window and closed, the window opens there again, also after the main window
// moved and after a restart; left half off the screen, it opens whole on it. The first time it opens
// over the main window.
TEST_P(PlayerWindowLeft, OpensWhereTheUserLastLeftIt) {
  const LeftCase& c = GetParam();
  lkvtest::uiTestApp();
  PlacesPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startPlaces());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  // The main window at the screen's left and smaller: there is room beside it.
  p.moveResize(main, 20, 60, 800, 500);
  const Rect m = p.settled([&] { return p.geometryOf(main); });
  const auto open = [&] {
    p.activate(p.mainWindow());
    p.key(c.key);
    const unsigned long w = p.windowNamed(c.title);
    if (w) p.settled([&] { return p.geometryOf(w); });
    return w;
  };
  const auto close = [&](unsigned long w) {
    p.activate(w);
    ASSERT_NO_FATAL_FAILURE(c.close(p, w));
    ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(w); }, kWaitMs));
  };
  unsigned long window = open();
  ASSERT_NE(window, 0u);
  const Rect first = p.geometryOf(window);
  EXPECT_TRUE(onScreen(first)) << text(first);
  EXPECT_TRUE(first.x < m.x + m.w && m.x < first.x + first.w && first.y < m.y + m.h && m.y < first.y + first.h)
      << "the window at " << text(first) << ", not over the main window " << text(m);
  // Moved by the user over the main window's left part, then closed.
  p.moveResize(window, m.x + 30, m.y + 60);
  const Rect left = p.settled([&] { return p.geometryOf(window); });
  ASSERT_FALSE(near(left, first)) << "the window manager did not move the window";
  const auto reopen = [&](const std::string& when) {
    ASSERT_NO_FATAL_FAILURE(close(window));
    window = open();
    ASSERT_NE(window, 0u);
    const Rect now = p.geometryOf(window);
    EXPECT_TRUE(near(now, left)) << when << ": left at " << text(left) << ", opened at " << text(now);
  };
  ASSERT_NO_FATAL_FAILURE(reopen("closed and opened again"));
  ASSERT_NO_FATAL_FAILURE(reopen("and once more"));
  // The main window moves under where the window was left.
  p.moveResize(main, m.x + 20, m.y + 10);
  p.settled([&] { return p.geometryOf(main); });
  ASSERT_NO_FATAL_FAILURE(reopen("the main window moved"));
  lkvtest::uiSaveScreenshot(p.screen(), QString("window_places_where_left_") + c.name);
  // Restarted with the window open: the stop closes it.
  ASSERT_NO_FATAL_FAILURE(p.restart());
  window = open();
  ASSERT_NE(window, 0u);
  const Rect afterRestart = p.geometryOf(window);
  EXPECT_TRUE(near(afterRestart, left)) << "left at " << text(left) << ", opened after a restart at " << text(afterRestart);
  // Left partly off the screen's right edge: it opens whole on the screen.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  p.moveResize(window, screen.width() - afterRestart.w / 2, afterRestart.y);
  p.settled([&] { return p.geometryOf(window); });
  ASSERT_NO_FATAL_FAILURE(close(window));
  window = open();
  ASSERT_NE(window, 0u);
  const Rect inside = p.geometryOf(window);
  EXPECT_TRUE(onScreen(inside)) << text(inside);
}

const LeftCase kLeft[] = {
    {"MacroManager", "ctrl+shift+7", "macro manager$", [](PlacesPlayer& p, unsigned long) { p.key("Escape"); }},
    {"Settings", "ctrl+shift+i", "^Settings$",
     [](PlacesPlayer& p, unsigned long w) { windowManagerClose(p.display, w); }},
    {"SyncOperations", "ctrl+shift+9", "^Sync operations$", [](PlacesPlayer& p, unsigned long) { p.key("Escape"); }},
};

INSTANTIATE_TEST_SUITE_P(Windows, PlayerWindowLeft, ::testing::ValuesIn(kLeft),
                         [](const ::testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.name); });

}  // namespace
