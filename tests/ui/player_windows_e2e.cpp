// Where the real player's own windows open, on a virtual X display of the size the test runs with
// (LKV_XVFB_SCREEN: the program runs at 1920x1080 and at 1366x768) under openbox: the macro manager
// over the player and centred on it, also when a key opens it; the scheduler over the manager; the
// settings window over the player; the full-screen note at the top centre of the screen; the
// key-mapping editor inside the screen and, without a compositing manager, below the player's top bar.
// Every window is inside the screen and in front of the window it belongs to. Each is saved as a
// screenshot under build/artifacts/ui/ named after the screen size.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kmm_player.h"
#include "player_on_display.h"
#include "player_probe.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "ui_test_support.h"
// After the Qt headers: X11's define names Qt uses.
#include "editor_player.h"

using namespace e2e;
using namespace kmmtest;

namespace {

struct WindowsPlayer : EditorPlayer {
  std::string probe = setup.dataDir + "/probe.jsonl";

  void startOn(bool withCompositor) {
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    startWithCompositor(withCompositor);
    unsetenv("LKV_UI_PROBE");
  }
  static QRect screenRect() { return QGuiApplication::primaryScreen()->geometry(); }
  static std::string sizeText() {
    const QRect s = screenRect();
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
  }
  void shot(const std::string& what) {
    EXPECT_FALSE(lkvtest::uiSaveScreenshot(screen(), QString::fromStdString("windows_" + sizeText() + "_" + what)).empty());
  }
  // What the window manager shows and the player did, for a failure's message: the stacking (bottom
  // first), the active window, and the lines of the player's windows follower (the focus it saw, what it
  // put away and brought back).
  std::string windowsText() {
    std::string out = "stacking:";
    for (unsigned long w : stacking()) out += " " + std::to_string(w);
    out += "; active " + std::to_string(activeWindow()) + "\n";
    std::istringstream in(lkvtest::readFile(setup.logPath()));
    for (std::string line; std::getline(in, line);)
      if (line.find("plrFollowMainWindow") != std::string::npos) out += line + "\n";
    return out;
  }
  // The window manager's stacking order of its clients, bottom first.
  std::vector<unsigned long> stacking() {
    std::vector<unsigned long> out;
    const Atom list = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 4096, False, XA_WINDOW, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      out.assign(ids, ids + items);
    }
    if (data) XFree(data);
    return out;
  }
  // `upper` stands in front of `lower` once the window manager has stacked both.
  bool inFrontOf(unsigned long upper, unsigned long lower) {
    for (int i = 0; i < kWaitMs / 50; ++i) {
      const std::vector<unsigned long> s = stacking();
      const auto u = std::find(s.begin(), s.end(), upper), l = std::find(s.begin(), s.end(), lower);
      if (u != s.end() && l != s.end() && u > l) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The window manager's frame around a window: left, right, top and bottom ("" before it set them).
  std::string frameExtents(unsigned long w) {
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    std::string out;
    for (int i = 0; i < kWaitMs / 50 && out.empty(); ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, w, extents, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
              Success &&
          data && items == 4) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        out = std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + " " + std::to_string(v[3]);
      }
      if (data) XFree(data);
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  unsigned long mainWindow() { return windowNamed("^Pie64 shown$"); }
  Rect settledGeometry(unsigned long w) {
    return settled([&] { return geometryOf(w); });
  }
  void key(const std::string& combo) {
    xdotool({"windowactivate", "--sync", std::to_string(mainWindow())});
    xdotool({"key", combo});
  }
  // A recorded macro with one key, so that the manager's scheduler button is enabled; the manager
  // opens again when the recording stops.
  void recordAMacro() {
    const auto record = waitItem(probe, "iMacroManagerWindow", "recordButton");
    ASSERT_TRUE(record) << lkvtest::readFile(probe);
    click(record->x, record->y);
    ASSERT_TRUE(waitItem(probe, "mainWindow", "topbarMacroStop"));
    xdotool({"windowactivate", "--sync", std::to_string(mainWindow())});
    xdotool({"key", "a"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stop = probeItem(probe, "mainWindow", "topbarMacroStop");
    ASSERT_TRUE(stop);
    click(stop->x, stop->y);
    ASSERT_TRUE(waitItem(probe, "iMacroManagerWindow", "macroRow_Macro (1)")) << lkvtest::readFile(probe);
  }
};

std::string text(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

// Inside the screen and centred on `parent` (within rounding; a window pushed back inside the screen
// is centred as far as the screen lets it be).
void expectPlacedOver(const Rect& window, const Rect& parent, const char* what) {
  const QRect s = WindowsPlayer::screenRect();
  EXPECT_GE(window.x, s.x()) << what << " " << text(window);
  EXPECT_GE(window.y, s.y()) << what << " " << text(window);
  EXPECT_LE(window.x + window.w, s.x() + s.width()) << what << " " << text(window);
  EXPECT_LE(window.y + window.h, s.y() + s.height()) << what << " " << text(window);
  const auto centred = [](int pos, int size, int parentPos, int parentSize, int lo, int hi) {
    const int want = std::max(lo, std::min(parentPos + (parentSize - size) / 2, hi - size));
    return std::abs(pos - want) <= 2;
  };
  EXPECT_TRUE(centred(window.x, window.w, parent.x, parent.w, s.x(), s.x() + s.width()))
      << what << " " << text(window) << " over " << text(parent);
  EXPECT_TRUE(centred(window.y, window.h, parent.y, parent.h, s.y(), s.y() + s.height()))
      << what << " " << text(window) << " over " << text(parent);
}

TEST(PlayerWindows, MacroManagerSchedulerAndSettingsOpenOverTheWindowTheyBelongTo) {
  lkvtest::uiTestApp();
  WindowsPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startOn(true));
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  const Rect player = p.settledGeometry(main);

  // The key opens the manager in front of the player that had the key.
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+7"));
  unsigned long manager = p.windowNamed("macro manager$");
  ASSERT_NE(manager, 0u);
  Rect m = p.settledGeometry(manager);
  expectPlacedOver(m, player, "macro manager");
  EXPECT_TRUE(p.inFrontOf(manager, main)) << "the manager opened behind the player";
  ASSERT_TRUE(waitItem(p.probe, "iMacroManagerWindow", "recordButton"));
  p.shot("macro_manager");

  ASSERT_NO_FATAL_FAILURE(p.recordAMacro());
  manager = p.windowNamed("macro manager$");
  m = p.settledGeometry(manager);
  // Opened again by the recording's stop, at its place, in front of the player.
  expectPlacedOver(m, player, "macro manager after the recording");
  EXPECT_TRUE(p.inFrontOf(manager, main)) << "the manager came back behind the player";
  const auto scheduler = waitItem(p.probe, "iMacroManagerWindow", "schedulerButton", true);
  ASSERT_TRUE(scheduler) << lkvtest::readFile(p.probe);
  p.click(scheduler->x, scheduler->y);
  const unsigned long schedulerWindow = p.windowNamed("^Macro scheduler$");
  ASSERT_NE(schedulerWindow, 0u);
  expectPlacedOver(p.settledGeometry(schedulerWindow), m, "scheduler");
  EXPECT_TRUE(p.inFrontOf(schedulerWindow, manager)) << "the scheduler opened behind the manager";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.shot("macro_scheduler");
  // Closed as a user closes them, with their close buttons (a sanitizer build's probe writes a
  // window's items a while after it shows).
  for (const char* window : {"macroSchedulerWindow", "iMacroManagerWindow"}) {
    const auto close = waitItem(p.probe, window, "closeButton");
    ASSERT_TRUE(close) << window;
    p.click(close->x, close->y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+i"));
  const unsigned long settings = p.windowNamed("^Settings$");
  ASSERT_NE(settings, 0u);
  expectPlacedOver(p.settledGeometry(settings), p.settledGeometry(main), "settings");
  EXPECT_TRUE(p.inFrontOf(settings, main)) << "the settings window opened behind the player";
  EXPECT_EQ(p.frameExtents(settings), "0 0 0 0") << "the settings window has the window manager's frame";
  ASSERT_TRUE(waitItem(p.probe, "", "tab_0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.shot("settings");
}

TEST(PlayerWindows, FullScreenNoteStandsAtTheTopCentreOfTheScreen) {
  lkvtest::uiTestApp();
  WindowsPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startOn(true));
  ASSERT_NO_FATAL_FAILURE(p.key("F11"));
  ASSERT_TRUE(waitItem(p.probe, "fullScreenPopup", "fullScreenExitText")) << lkvtest::readFile(p.probe);
  // The note's window as the probe saw it last.
  QJsonObject note;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(p.probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString() == "fullScreenPopup") note = o;
  }
  const QRect s = WindowsPlayer::screenRect();
  const int centre = note.value("x").toInt() + note.value("w").toInt() / 2;
  EXPECT_LE(std::abs(centre - (s.x() + s.width() / 2)), 1) << "the note's centre " << centre;
  EXPECT_GE(note.value("y").toInt(), s.y());
  EXPECT_LT(note.value("y").toInt(), s.y() + 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  p.shot("fullscreen_note");
}

// The editor with and without a compositing manager: inside the screen; without one its opaque window
// leaves the player's top bar in sight.
TEST(PlayerWindows, KeyMappingEditorFitsTheScreen) {
  for (const bool compositor : {true, false}) {
    SCOPED_TRACE(compositor ? "with a compositor" : "without a compositor");
    lkvtest::uiTestApp();
    WindowsPlayer p;
    ASSERT_NO_FATAL_FAILURE(p.startOn(compositor));
    const Rect editor = p.openEditor();
    const Rect player = p.settledGeometry(p.mainWindow());
    const QRect s = WindowsPlayer::screenRect();
    EXPECT_GE(editor.x, s.x()) << text(editor);
    EXPECT_LE(editor.x + editor.w, s.x() + s.width()) << text(editor);
    EXPECT_LE(editor.y + editor.h, s.y() + s.height()) << text(editor);
    EXPECT_EQ(editor.x, player.x) << text(editor) << " player " << text(player);
    if (!compositor) {
      EXPECT_GE(editor.y, player.y + 33) << "the editor covers the top bar: " << text(editor);
    }
    p.shot(compositor ? "editor" : "editor_no_compositor");
    if (!compositor) continue;
    // The scheme export window: over the editor, centred on it, drawn by itself.
    const auto exportButton = waitItem(p.probe, "controlsEditorWin", "exportButton");
    ASSERT_TRUE(exportButton) << lkvtest::readFile(p.probe);
    p.click(exportButton->x, exportButton->y);
    const unsigned long exportWindow = p.windowNamed("^Export control schemes$");
    ASSERT_NE(exportWindow, 0u);
    expectPlacedOver(p.settledGeometry(exportWindow), editor, "scheme export");
    EXPECT_EQ(p.frameExtents(exportWindow), "0 0 0 0") << "the export window has the window manager's frame";
    ASSERT_TRUE(waitItem(p.probe, "schemesExportWin", "windowCloseButton"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.shot("scheme_export");
  }
}

// The side bar's memory trim (its shortcut here) frees the player's memory and says how much in a
// toast over the player.
TEST(PlayerWindows, TrimMemoryTellsHowMuchItFreed) {
  lkvtest::uiTestApp();
  WindowsPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startOn(true));
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+t"));
  ASSERT_TRUE(waitForText(p.setup.logPath(), "Memory trimmed ", kWaitMs)) << lkvtest::readFile(p.setup.logPath());
  const std::string log = lkvtest::readFile(p.setup.logPath());
  const size_t at = log.find("Memory trimmed ");
  EXPECT_NE(log.find("Trimming memory for process"), std::string::npos);
  // What a trim frees is the pages only the player maps (without swap, those read from files): the
  // program's and libraries' pages that other programs running beside it map too stay, and a
  // sanitizer's shadow comes back as soon as it is touched. So under 1 MB may rightly be freed, and
  // then the toast stays away; from 1 MB on it shows. The figure is what each mapping had resident
  // before and not after: what the player (or another test's player) takes meanwhile, drawing or
  // booting, is not subtracted from it, so it is never negative.
  const int freedMb = std::atoi(log.c_str() + at + 15);
  EXPECT_GE(freedMb, 0) << log.substr(at, 80);
  EXPECT_EQ(log.find("Memory trimmed is below 1 MB! Not showing toast") != std::string::npos, freedMb < 1)
      << log.substr(at, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  p.shot("trim_memory_toast");
}

// A screenshot (its shortcut here) is saved by the guest, moved into the media folder and announced
// by the side bar's notice.
TEST(PlayerWindows, ScreenshotLandsInTheMediaFolderAndItsNoticeShows) {
  lkvtest::uiTestApp();
  WindowsPlayer p;
  const std::string media = p.setup.dataDir + "/media";
  p.extraConf = "lkv.media_folder=\"" + media + "\"\n";
  ASSERT_NO_FATAL_FAILURE(p.startOn(true));
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+s"));
  ASSERT_TRUE(waitItem(p.probe, "screenshotPopup", "popupTitle")) << lkvtest::readFile(p.guestLog);
  EXPECT_TRUE(std::filesystem::exists(media + "/Screenshot_1.png")) << lkvtest::readFile(p.setup.logPath());
  EXPECT_FALSE(std::filesystem::exists(p.setup.dataDir + "/Engine/UserData/SharedFolder/Screenshot_1.png"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  p.shot("screenshot_notice");
}

// The boss key while a field of Settings > Shortcuts has the focus: the player (with its settings
// window) hides, and the next press brings it back with the focus in Settings, where it was. The key
// went unanswered while a field edited (the desktop's grab took it from the field too), also while the
// player was hidden; the focus came back to the main window.
TEST(PlayerWindows, TheBossKeyAnswersWhileAShortcutsFieldHasTheFocus) {
  lkvtest::uiTestApp();
  WindowsPlayer p;
  p.clickFocuses = true;
  ASSERT_NO_FATAL_FAILURE(p.startOn(true));
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  ASSERT_NO_FATAL_FAILURE(p.key("ctrl+shift+i"));
  const unsigned long settings = p.windowNamed("^Settings$");
  ASSERT_NE(settings, 0u);
  const auto tab = waitItem(p.probe, "settingsWindow", "tab_8");
  ASSERT_TRUE(tab) << lkvtest::readFile(p.probe);
  EXPECT_TRUE(userClick(tab->x - 100, tab->y, tab->x, tab->y));
  const auto field = waitItem(p.probe, "settingsWindow", "shortcut_toggle_fullscreen");
  ASSERT_TRUE(field) << lkvtest::readFile(p.probe);
  EXPECT_TRUE(userClick(tab->x, tab->y, field->x, field->y));
  ASSERT_TRUE(p.waitActive(settings));
  const auto viewable = [&](unsigned long w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(p.display, w, &a) && a.map_state == IsViewable;
  };
  const auto press = [&] {
    std::string out;
    ASSERT_EQ(lkvtest::xdoRun({"keydown", "ctrl", "sleep", "0.03", "keydown", "shift", "sleep", "0.03", "keydown", "x",
                               "sleep", "0.08", "keyup", "x", "keyup", "shift", "keyup", "ctrl"},
                              out, kWaitMs),
              0)
        << out;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(press());
    EXPECT_TRUE(lkvtest::waitUntil([&] { return !viewable(main) && !viewable(settings); }, kWaitMs))
        << "player shown " << viewable(main) << ", settings shown " << viewable(settings) << "\n"
        << p.windowsText();
    ASSERT_NO_FATAL_FAILURE(press());
    EXPECT_TRUE(lkvtest::waitUntil([&] { return viewable(main) && viewable(settings); }, kWaitMs))
        << "player shown " << viewable(main) << ", settings shown " << viewable(settings) << "\n"
        << p.windowsText();
    EXPECT_TRUE(p.inFrontOf(settings, main)) << "the settings window came back behind the player\n" << p.windowsText();
    EXPECT_TRUE(p.waitActive(settings)) << "the focus did not come back to Settings (" << settings << ", the player "
                                        << main << ")\n"
                                        << p.windowsText();
    if (HasFailure()) break;
  }
  // Minimized and restored by a click in the task list (the window manager activates the main window):
  // the focus goes on to Settings, where it was.
  ASSERT_TRUE(XIconifyWindow(p.display, main, DefaultScreen(p.display)));
  XFlush(p.display);
  EXPECT_TRUE(lkvtest::waitUntil([&] { return !viewable(main) && !viewable(settings); }, kWaitMs))
      << "minimized: player shown " << viewable(main) << ", settings shown " << viewable(settings) << "\n"
      << p.windowsText();
  std::string out;
  ASSERT_EQ(lkvtest::xdoRun({"windowactivate", "--sync", std::to_string(main)}, out, kWaitMs), 0) << out;
  EXPECT_TRUE(lkvtest::waitUntil([&] { return viewable(main) && viewable(settings); }, kWaitMs))
      << "restored: player shown " << viewable(main) << ", settings shown " << viewable(settings) << "\n"
      << p.windowsText();
  EXPECT_TRUE(p.waitActive(settings)) << "the focus did not come back to Settings (" << settings << ", the player "
                                      << main << ") after the player was restored\n"
                                      << p.windowsText();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.shot("settings_after_boss_key");
}

}  // namespace
