// The player's windows form a tree on a virtual X display under openbox (click to focus) and
// xcompmgr: each window stays above the window that opened it (and the key overlay below it), with the
// focus when it opens, through a click in the opener, a boss-key pair, a minimize, full screen and
// back, and a close, which gives the focus back to the opener. A window
// the player opens by itself (the macro manager at the end of a scheduled playback) takes no focus from
// another program and does not come over it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kmm_player.h"
#include "plr/windows/plr_window_tree.h"
#include "mns_x11_windows.h"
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

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct TreePlayer : EditorPlayer {
  std::string probe = setup.dataDir + "/probe.jsonl";
  std::string macros = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";
  // The guest agent's scenario (its calls wait for files the test releases).
  std::string scenario;

  void startTree() {
    clickFocuses = true;
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    compositor = startProgram("/usr/bin/xcompmgr", {}, setup.dataDir + "/xcompmgr.txt");
    start(scenario);
    unsetenv("LKV_UI_PROBE");
    if (::testing::Test::HasFatalFailure()) return;
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(waitForText(setup.logPath(), "kmmApplyActiveScheme: package " + std::string(kLauncher), kWaitMs));
  }
  // The guest asks for something once the test writes the file `gate`: a guest call and its arguments.
  void guestCallAfter(const std::string& gate, int call, const std::string& args) {
    scenario = R"({"steps": [{"wait_file": ")" + setup.dataDir + "/" + gate + R"(", "timeout_ms": 600000}, {"call": )" +
               std::to_string(call) + R"(, "args": )" + args + "}]}";
  }
  unsigned long mainWindow() { return windowNamed("^Pie64 shown$"); }
  static bool above(unsigned long upper, unsigned long lower) { return mnstest::x11IsAbove(upper, lower); }
  static std::string stackingText() {
    std::string s;
    for (const mnstest::X11Client& c : mnstest::x11ClientsBottomToTop()) s += "[" + c.name + "] ";
    return s;
  }
  static unsigned long client(const std::string& part) {
    unsigned long id = 0;
    lkvtest::waitUntil([&] { return (id = mnstest::x11FindClient(part)) != 0; }, kWaitMs);
    return id;
  }
  // The names of the window manager's clients, for a failure's message.
  static std::string nameOf(unsigned long window) {
    for (const mnstest::X11Client& c : mnstest::x11ClientsBottomToTop())
      if (c.id == window) return c.name;
    return std::to_string(window);
  }
  // The lines of the player's log that hold `part`.
  std::string logLines(const std::string& part) {
    std::string out, line;
    std::istringstream in(lkvtest::readFile(setup.logPath()));
    while (std::getline(in, line))
      if (line.find(part) != std::string::npos) out += line + "\n";
    return out;
  }
  void key(const std::string& combination) { xdotool({"key", combination}); }
  void activate(unsigned long window) { xdotool({"windowactivate", "--sync", std::to_string(window)}); }
  // The macro manager opened by its key in the main window.
  unsigned long openManager() {
    activate(mainWindow());
    key("ctrl+shift+7");
    return windowNamed("macro manager$");
  }
  // One macro in the list (the scheduler's button is enabled then), `lastMs` long, played once by a
  // schedule at `atMs` (wall clock; 0: no schedule), the manager opening at its end.
  void writeMacro(int64_t atMs, int lastMs = 100) {
    std::filesystem::create_directories(macros);
    lkvtest::writeFile(macros + "/One.json", R"({"Events":[
      {"EventType":"MouseDown","X":20,"Y":20,"Delta":0,"Timestamp":0},
      {"EventType":"MouseUp","X":20,"Y":20,"Delta":0,"Timestamp":)" + std::to_string(lastMs) + "}]}");
    lkvtest::writeFile(macros + "/MetaData.json", R"({"Macros": [{"Name": "One", "CreationTime": "20240101T100000",
      "LoopType": "TillLoopNumber", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
      "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60}],
      "Organization": [{"Name": "One", "ID": 0, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}],
      "NextMacroId": 1, "TabIndex": 0})");
    if (atMs)
      lkvtest::writeFile(macros + "/Pie64_scheduleMacro.json",
                         R"([{"ScheduleMacroId": 7, "MacroName": "One", "MSecsFromEpochUTCStartTime": ")" +
                             std::to_string(atMs) + R"(", "MSecsRepeatTime": "0"}])");
  }
};

// The two windows of a pair, and where a click in the opener lands clear of the opened window.
struct Opened {
  unsigned long opener = 0, opened = 0;
  int clickX = 0, clickY = 0;
};

// One more end of the opened window, tried in the same player after the row's first close: the window
// is opened again from its opener (`reopen` gives the new window), shows above it with the focus, and
// is closed by `close`.
struct Reclose {
  PlrWindowEnd closedBy;
  std::function<unsigned long(TreePlayer&, const Opened&)> reopen;
  std::function<void(TreePlayer&, const Opened&)> close;
};

struct PairCase {
  const char* name;
  // The opened window's name in the player's list of windows, and the end the row closes it by.
  const char* window;
  PlrWindowEnd closedBy;
  // Makes the scheme or the macros the pair needs before the player starts.
  std::function<void(TreePlayer&)> prepare;
  std::function<Opened(TreePlayer&)> open;
  // Full screen and back by the player's key: not while the editor holds the player's shortcuts or a
  // modal window blocks the player.
  bool fullScreen;
  // The key overlay's window is to stay below the opened window.
  bool overlay;

  // Closes the opened window as a user does.
  std::function<void(TreePlayer&, const Opened&)> close;
  // The window's other ends, each tried after the one before.
  std::vector<Reclose> more = {};
  // A window that closes as the player goes and is opened anew as it comes back: the new window (not
  // the one before), found after each away. Unset for a window that is hidden and shown again.
  std::function<unsigned long(TreePlayer&, unsigned long before)> openedAgain = {};
};

// A window the main window opens by its key; the click in the opener lands on the player's top bar, left
// of the opened window.
Opened openFromPlayer(TreePlayer& p, const char* key, const char* title) {
  Opened o;
  o.opener = p.mainWindow();
  p.activate(o.opener);
  p.key(key);
  o.opened = p.windowNamed(title);
  const Rect m = p.geometryOf(o.opener);
  o.clickX = m.x + 60;
  o.clickY = m.y + 14;
  return o;
}

// Where a click in the opener lands clear of the opened window: the opener's title bar left of its
// buttons, or its left edge when the opened window (centred on it) covers that.
void clickClearOfOpened(TreePlayer& p, Opened& o) {
  const Rect m = p.geometryOf(o.opener), w = p.geometryOf(o.opened);
  const bool titleCovered = w.x <= m.x + 40 && m.x + 40 < w.x + w.w && w.y <= m.y + 12 && m.y + 12 < w.y + w.h;
  o.clickX = titleCovered ? m.x + 6 : m.x + 40;
  o.clickY = titleCovered ? m.y + m.h / 2 : m.y + 12;
}

// The macro manager opened by its key, and the window its button opens.
Opened openFromManager(TreePlayer& p, const std::string& button, const std::string& title) {
  Opened o;
  p.activate(p.mainWindow());
  p.key("ctrl+shift+7");
  o.opener = p.windowNamed("macro manager$");
  const auto at = waitItem(p.probe, "iMacroManagerWindow", button, true);
  EXPECT_TRUE(at) << lkvtest::readFile(p.probe);
  if (!at) return o;
  p.click(at->x, at->y);
  o.opened = p.windowNamed(title);
  clickClearOfOpened(p, o);
  return o;
}

// The import's file dialog as a user opens it with macros in the list: the manager's options menu, then
// "Import macro".
Opened openImportFromMenu(TreePlayer& p) {
  Opened o = openFromManager(p, "optionsButton", "macro manager$");
  const auto entry = waitItem(p.probe, "optionsMenu", "importEntry", true);
  EXPECT_TRUE(entry) << lkvtest::readFile(p.probe);
  if (!entry) return {};
  p.click(entry->x, entry->y);
  o.opened = p.windowNamed("^Select files$");
  return o;
}

void clickItem(TreePlayer& p, const std::string& window, const std::string& item) {
  const auto at = waitItem(p.probe, window, item);
  ASSERT_TRUE(at) << item << "\n" << lkvtest::readFile(p.probe);
  p.click(at->x, at->y);
}

// An item of a window that a click just opened: read from the probe's lines written since `since` (its
// size before the click), not from those of a window of the same name closed before.
std::optional<Point> waitFreshItem(TreePlayer& p, size_t since, const std::string& window, const std::string& item) {
  const std::string fresh = p.probe + ".fresh";
  std::optional<Point> at;
  lkvtest::waitUntil(
      [&] {
        const std::string all = lkvtest::readFile(p.probe);
        if (all.size() <= since) return false;
        lkvtest::writeFile(fresh, all.substr(since));
        return bool(at = probeItem(fresh, window, item, true));
      },
      kWaitMs);
  return at;
}

// The window an item of an open window opens (that window the opener).
Opened openFromWindow(TreePlayer& p, unsigned long opener, const std::string& openerName, const std::string& item,
                     const std::string& title) {
  Opened o;
  o.opener = opener;
  p.activate(opener);
  const auto at = waitItem(p.probe, openerName, item, true);
  EXPECT_TRUE(at) << item << "\n" << lkvtest::readFile(p.probe);
  if (!at) return o;
  p.click(at->x, at->y);
  o.opened = p.windowNamed(title);
  if (o.opened) clickClearOfOpened(p, o);
  return o;
}

// A window the macro manager's options menu opens by its entry; the manager opened by its key first
// unless it is open.
Opened openFromOptionsMenu(TreePlayer& p, const std::string& entry, const std::string& title) {
  Opened o;
  o.opener = mnstest::x11FindClient("macro manager");
  if (!o.opener || !p.viewable(o.opener)) {
    p.activate(p.mainWindow());
    p.key("ctrl+shift+7");
    o.opener = p.windowNamed("macro manager$");
  }
  p.activate(o.opener);
  // The options button does not open the menu again within 400 ms of its closing (the click that closed
  // it would open it again): a user's next click comes later than that.
  int64_t menuClosedMs = 0;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(p.probe)).split('\n')) {
    const QJsonObject l = QJsonDocument::fromJson(line).object();
    if (l.value("window").toString() == "optionsMenu" && l.value("hidden").toBool())
      menuClosedMs = int64_t(l.value("ms").toDouble());
  }
  if (const int64_t wait = menuClosedMs + 500 - wallMs(); menuClosedMs && wait > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  const auto options = waitItem(p.probe, "iMacroManagerWindow", "optionsButton", true);
  EXPECT_TRUE(options) << lkvtest::readFile(p.probe);
  if (!options) return o;
  const size_t since = lkvtest::readFile(p.probe).size();
  p.click(options->x, options->y);
  const auto at = waitFreshItem(p, since, "optionsMenu", entry);
  EXPECT_TRUE(at) << entry << "\n" << lkvtest::readFile(p.probe);
  if (!at) return o;
  p.click(at->x, at->y);
  o.opened = p.windowNamed(title);
  if (o.opened) clickClearOfOpened(p, o);
  return o;
}

// A macro file to import whose name is the name of the macro in the list: the import asks about it.
std::string clashingImportFile(TreePlayer& p) { return p.setup.dataDir + "/to-import/One.json"; }
void writeMacroAndClashingImport(TreePlayer& p) {
  p.writeMacro(0);
  std::filesystem::create_directories(p.setup.dataDir + "/to-import");
  lkvtest::writeFile(clashingImportFile(p), R"({"MacroSchemaVersion": 3, "CreationTime": "20240102T030405",
    "LoopType": "TillLoopNumber", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
    "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Events": []})");
}

// The import window as a user opens it: "Import macro" in the options menu, the clashing file typed into
// the file dialog and accepted (Return, again when the name completer's list took the first).
Opened openImportWindow(TreePlayer& p) {
  Opened o = openFromOptionsMenu(p, "importEntry", "^Select files$");
  const unsigned long dialog = o.opened;
  EXPECT_NE(dialog, 0u);
  if (!dialog) return {};
  p.activate(dialog);
  p.key("ctrl+a");
  p.xdotool({"type", "--delay", "30", clashingImportFile(p)});
  for (int press = 0; press < 3 && p.viewable(dialog); ++press) {
    p.activate(dialog);
    p.key("Return");
    lkvtest::waitUntil([&] { return !p.viewable(dialog); }, 3000 * lkvtest::kSanitizerSlowdown);
  }
  o.opened = p.windowNamed("^Macro Import Window$");
  if (o.opened) clickClearOfOpened(p, o);
  return o;
}

// The export window's folder chooser, opened by "Export" with the one macro chosen; it opens centred on
// the export window and covers it, so it is moved aside (as a user drags it) for the click in its opener.
Opened openExportFolderDialog(TreePlayer& p) {
  const Opened exportWindow = openFromOptionsMenu(p, "exportEntry", "^Macro Export Window$");
  if (!exportWindow.opened) return {};
  Opened o;
  o.opener = exportWindow.opened;
  clickItem(p, "macroExportWin", "exportRow0");
  o.opened = openFromWindow(p, o.opener, "macroExportWin", "exportButton", "^Select destination folder$").opened;
  if (!o.opened) return o;
  const Rect e = p.geometryOf(o.opener), d = p.geometryOf(o.opened);
  const int screenW = QGuiApplication::primaryScreen()->geometry().width();
  const int x = e.x + e.w + 20 + d.w <= screenW ? e.x + e.w + 20 : std::max(0, e.x - d.w - 20);
  p.xdotool({"windowmove", std::to_string(o.opened), std::to_string(x), std::to_string(d.y)});
  EXPECT_TRUE(lkvtest::waitUntil([&] { return std::abs(p.geometryOf(o.opened).x - x) <= 20; }, kWaitMs))
      << "the folder dialog at " << p.geometryOf(o.opened).x << ", not moved to " << x;
  // The export window's title, clear of its close button.
  o.clickX = e.x + 40;
  o.clickY = e.y + 30;
  return o;
}

// The window opened again by `reopen` and closed by Escape, then once more and closed by the window
// manager.
std::vector<Reclose> byEscapeThenClose(const std::function<unsigned long(TreePlayer&, const Opened&)>& reopen) {
  return {{PlrWindowEnd::Escape, reopen, [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
          {PlrWindowEnd::Close, reopen, [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }}};
}

// A file dialog's "Cancel", at its lower right corner.
void cancelFileDialog(TreePlayer& p, const Opened& o) {
  const Rect d = p.geometryOf(o.opened);
  p.click(d.x + d.w - 50, d.y + d.h - 22);
}

constexpr char kOverlayScheme[] = R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A", "ShowOnOverlay": true}])";

// A scheme of one Tap, and its settings window opened from the editor by the Tap's settings button.
void writeOneTap(TreePlayer& p) {
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, R"([{"Type": "Tap", "X": 30, "Y": 40, "Key": "A"}])", true);
}
Opened openControlSettings(TreePlayer& p) {
  Opened o;
  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(30), canvas.py(40), 30) > 20; });
  std::filesystem::remove(p.probe);
  for (int step = 0; step <= 5; ++step)
    p.xdotool({"mousemove", std::to_string(canvas.px(30) + 30 - 6 * step), std::to_string(canvas.py(40) + 30 - 6 * step)});
  const auto button = waitItem(p.probe, "controlsEditorWin", "settingsButton");
  EXPECT_TRUE(button) << lkvtest::readFile(p.probe);
  if (!button) return o;
  p.click(button->x, button->y);
  o.opener = p.windowNamed("Keymap Editor$");
  o.opened = p.windowNamed("^Control settings$");
  // The side panel's empty band under the palette's title: a click there does nothing but focus.
  o.clickX = editor.x + editor.w - 130;
  o.clickY = editor.y + 150;
  return o;
}

// The key-mapping editor opened by its key. It lies over the whole player, clear where the game and
// the player's bar show through: the click in the opener, on the player's top bar, reaches the editor,
// which does nothing with it.
Opened openEditorFromPlayer(TreePlayer& p) {
  Opened o;
  o.opener = p.mainWindow();
  p.openEditor();
  o.opened = p.windowNamed("Keymap Editor$");
  // Where the editor has put the player.
  const Rect m = p.geometryOf(o.opener);
  o.clickX = m.x + 60;
  o.clickY = m.y + 14;
  return o;
}

// A window the editor opens over itself (`open` opens it once the editor is open and gives it); the
// click in the editor lands in its side panel's empty band above Reset and Save.
Opened overTheEditor(TreePlayer& p, const std::function<unsigned long(TreePlayer&)>& open) {
  Opened o;
  const Rect editor = p.openEditor();
  o.opener = p.windowNamed("Keymap Editor$");
  o.opened = open(p);
  o.clickX = editor.x + editor.w - 130;
  o.clickY = editor.y + editor.h - 80;
  return o;
}

unsigned long openSchemesExport(TreePlayer& p) {
  clickItem(p, "controlsEditorWin", "exportButton");
  return ::testing::Test::HasFatalFailure() ? 0 : p.windowNamed("^Export control schemes$");
}

// A scheme file to import, written before the player starts.
std::string schemesToImport(TreePlayer& p) { return p.setup.dataDir + "/exchange/Shared.cfg"; }
void writeSchemesToImport(TreePlayer& p) {
  std::filesystem::create_directories(p.setup.dataDir + "/exchange");
  lkvtest::writeFile(schemesToImport(p), R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [
    {"Name": "Shared", "BuiltIn": false, "Selected": true,
     "GameControls": [{"Type": "Tap", "X": 60, "Y": 60, "Key": "B"}]}]})");
}
// The scheme box's Import opens the file chooser (titled as the import window is); the file typed into
// it and accepted opens the import window.
unsigned long openSchemesImport(TreePlayer& p) {
  clickItem(p, "controlsEditorWin", "importButton");
  if (::testing::Test::HasFatalFailure()) return 0;
  const unsigned long chooser = p.windowNamed("^Import control schemes$");
  if (!chooser) return 0;
  p.activate(chooser);
  p.key("ctrl+a");
  p.xdotool({"type", "--delay", "30", schemesToImport(p)});
  // Return accepts the name (or first closes the name completer's list).
  for (int press = 0; press < 3 && p.viewable(chooser); ++press) {
    p.activate(chooser);
    p.key("Return");
    lkvtest::waitUntil([&] { return !p.viewable(chooser); }, 3000 * lkvtest::kSanitizerSlowdown);
  }
  if (p.viewable(chooser)) return 0;
  return p.windowNamed("^Import control schemes$");
}

// Where the window was when the probe first saw it shown.
std::optional<Point> firstProbeLine(const std::string& probe, const std::string& window) {
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() == window && !o.value("hidden").toBool())
      return Point{o.value("x").toInt(), o.value("y").toInt()};
  }
  return std::nullopt;
}

// A scheme of one Script, and its script editor opened from the Script's settings window: the settings
// window closes and the editor steps aside, and the script editor stands beside the game picture, over
// the main window (the click in it lands on the player's top bar).
void writeOneScript(TreePlayer& p) {
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher,
                           R"([{"Type": "Script", "X": 30, "Y": 40, "Key": "A", "Commands": ["tap 50 50"]}])", true);
}
Opened openScriptEditor(TreePlayer& p) {
  const unsigned long settings = openControlSettings(p).opened;
  if (!settings) return {};
  // The settings window shows first where it stays: a click aimed at it lands on it.
  const Rect at = p.settled([&] { return p.geometryOf(settings); });
  const auto first = firstProbeLine(p.probe, "controlSettingsWin");
  EXPECT_TRUE(first && first->x == at.x && first->y == at.y)
      << "the settings window showed first at " << (first ? first->x : -1) << "," << (first ? first->y : -1)
      << ", then moved to " << at.x << "," << at.y;
  clickItem(p, "controlSettingsWin", "editScriptButton");
  if (::testing::Test::HasFatalFailure()) return {};
  Opened o;
  o.opener = p.mainWindow();
  o.opened = p.windowNamed("^Script$");
  // The editor's other windows close as it opens: none stays behind, blocked by it.
  EXPECT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(settings); }, kWaitMs)) << "the settings window stayed open";
  const Rect m = p.geometryOf(o.opener);
  o.clickX = m.x + 60;
  o.clickY = m.y + 14;
  return o;
}
// The script editor closed by `close`: the editor is back with the focus; closed in turn by its button,
// it gives the focus to the main window, where the row looks for it.
using CloseBy = std::function<void(TreePlayer&, const Opened&)>;
CloseBy scriptEditorClosedBy(CloseBy close) {
  return [close](TreePlayer& p, const Opened& o) {
    ASSERT_NO_FATAL_FAILURE(close(p, o));
    const unsigned long editor = p.windowNamed("Keymap Editor$");
    ASSERT_NE(editor, 0u) << "the editor did not come back";
    EXPECT_TRUE(p.waitActive(editor)) << "the script editor closed: the focus is on "
                                      << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                      << p.logLines("plrFollowMainWindow");
    clickItem(p, "controlsEditorWin", "closeButton");
  };
}

unsigned long openScreenTranslation(TreePlayer& p) {
  return openFromPlayer(p, "ctrl+shift+l", "^Screen translation$").opened;
}
// The screen translation opened anew as the player came back: one on the screen other than `before`
// (which the window manager may show again with the player for a moment before it closes).
unsigned long screenTranslationOpenedAgain(TreePlayer& p, unsigned long before) {
  unsigned long found = 0;
  lkvtest::waitUntil(
      [&] {
        for (const mnstest::X11Client& c : mnstest::x11ClientsBottomToTop())
          if (c.name == "Screen translation" && c.id != before && p.viewable(c.id)) found = c.id;
        return found != 0;
      },
      kWaitMs);
  return found;
}

// A message dialog: a macro's settings changed and then closed ask whether to drop the changes; the
// prompt opens over the settings window.
unsigned long askToDiscard(TreePlayer& p) {
  clickItem(p, "iMacroSettingsWindow", "settingsCloseButton");
  return ::testing::Test::HasFatalFailure() ? 0 : p.windowNamed("macro recorder$");
}
Opened openDiscardPrompt(TreePlayer& p) {
  Opened o = openFromManager(p, "settingsButton", "^Macro Settings Window$");
  if (!o.opened) return {};
  clickItem(p, "iMacroSettingsWindow", "loopForever");
  o.opener = o.opened;
  o.opened = askToDiscard(p);
  if (o.opened) clickClearOfOpened(p, o);
  return o;
}

// The launcher product's introduction, which the guest asks for once the test releases it; shown once
// per configuration, so each of its ends has its own player.
void letTheGuestAskForTheIntro(TreePlayer& p) {
  p.extraConf = "lkv.show_lvx_launch_intro_popup=\"1\"\n";
  p.guestCallAfter("intro", 29, "[]");
}
constexpr char kIntroTitle[] = "^Meet Larkvale X$";
Opened openLaunchIntro(TreePlayer& p) {
  Opened o;
  o.opener = p.mainWindow();
  p.activate(o.opener);
  p.release("intro");
  o.opened = p.windowNamed(kIntroTitle);
  if (o.opened) clickClearOfOpened(p, o);
  return o;
}

const PairCase kPairs[] = {
    // A message dialog over the window that asked: "No" keeps the settings open.
    {"MacroSettingsAndDiscardPrompt", "discardPrompt", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     openDiscardPrompt, false, false, [](TreePlayer& p, const Opened&) { clickItem(p, "discardPrompt", "dialogButton1"); },
     byEscapeThenClose([](TreePlayer& p, const Opened&) { return askToDiscard(p); })},
    {"PlayerAndLaunchIntro", "launchLvxWindow", PlrWindowEnd::Button, letTheGuestAskForTheIntro, openLaunchIntro, false,
     false, [](TreePlayer& p, const Opened&) { clickItem(p, "launchLvxWindow", "dialogButton1"); }},
    {"PlayerAndLaunchIntroByEscape", "launchLvxWindow", PlrWindowEnd::Escape, letTheGuestAskForTheIntro,
     openLaunchIntro, false, false, [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
    {"PlayerAndLaunchIntroClosedByTheWindowManager", "launchLvxWindow", PlrWindowEnd::Close, letTheGuestAskForTheIntro,
     openLaunchIntro, false, false,
     [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"EditorAndControlSettings", "controlSettingsWin", PlrWindowEnd::Close, writeOneTap, openControlSettings, false, false,
     [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"EditorAndControlSettingsClosedByItsX", "controlSettingsWin", PlrWindowEnd::Button, writeOneTap, openControlSettings,
     false, false, [](TreePlayer& p, const Opened&) { clickItem(p, "controlSettingsWin", "windowCloseButton"); }},
    // The key-mapping editor, its other windows, and the screen translation.
    {"PlayerAndEditor", "controlsEditorWin", PlrWindowEnd::Button, [](TreePlayer&) {}, openEditorFromPlayer, false,
     false,
     [](TreePlayer& p, const Opened&) { clickItem(p, "controlsEditorWin", "closeButton"); },
     {{PlrWindowEnd::Close, [](TreePlayer& p, const Opened&) { return openEditorFromPlayer(p).opened; },
       [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }}}},
    {"EditorAndSchemesExport", "schemesExportWin", PlrWindowEnd::Button, writeOneTap,
     [](TreePlayer& p) { return overTheEditor(p, openSchemesExport); }, false, false,
     [](TreePlayer& p, const Opened&) { clickItem(p, "schemesExportWin", "windowCloseButton"); },
     {{PlrWindowEnd::Escape, [](TreePlayer& p, const Opened&) { return openSchemesExport(p); },
       [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
      {PlrWindowEnd::Close, [](TreePlayer& p, const Opened&) { return openSchemesExport(p); },
       [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }}}},
    {"EditorAndSchemesImport", "schemesImportWin", PlrWindowEnd::Button, writeSchemesToImport,
     [](TreePlayer& p) { return overTheEditor(p, openSchemesImport); }, false, false,
     [](TreePlayer& p, const Opened&) { clickItem(p, "schemesImportWin", "windowCloseButton"); },
     {{PlrWindowEnd::Escape, [](TreePlayer& p, const Opened&) { return openSchemesImport(p); },
       [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
      {PlrWindowEnd::Close, [](TreePlayer& p, const Opened&) { return openSchemesImport(p); },
       [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }}}},
    {"EditorAndScriptEditor", "scriptEditor", PlrWindowEnd::Button, writeOneScript, openScriptEditor, false, false,
     scriptEditorClosedBy([](TreePlayer& p, const Opened&) { clickItem(p, "scriptEditor", "cancelButton"); }),
     {{PlrWindowEnd::Escape, [](TreePlayer& p, const Opened&) { return openScriptEditor(p).opened; },
       scriptEditorClosedBy([](TreePlayer& p, const Opened&) { p.key("Escape"); })},
      {PlrWindowEnd::Close, [](TreePlayer& p, const Opened&) { return openScriptEditor(p).opened; },
       scriptEditorClosedBy([](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); })}}},
    // It lies over the game picture, above the key overlay's chips; it closes as the player goes and
    // opens again as the player comes back.
    {"PlayerAndScreenTranslation", "screenTranslateWindow", PlrWindowEnd::Button,
     [](TreePlayer& p) { lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, kOverlayScheme, true); },
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+l", "^Screen translation$"); }, false, true,
     [](TreePlayer& p, const Opened&) { clickItem(p, "screenTranslateWindow", "screenTranslateClose"); },
     {{PlrWindowEnd::Escape, [](TreePlayer& p, const Opened&) { return openScreenTranslation(p); },
       [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
      {PlrWindowEnd::Close, [](TreePlayer& p, const Opened&) { return openScreenTranslation(p); },
       [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }}},
     screenTranslationOpenedAgain},
    {"ManagerAndSchedulerClosedByTheWindowManager", "macroSchedulerWindow", PlrWindowEnd::Close,
     [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "schedulerButton", "^Macro scheduler$"); }, false, false,
     [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"ManagerAndMergeWindowByEscape", "mergeMacroWin", PlrWindowEnd::Escape, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "mergeButton", "Merge macromanager$"); }, false, false,
     [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
    {"ManagerAndScheduler", "macroSchedulerWindow", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "schedulerButton", "^Macro scheduler$"); }, false, false,
     [](TreePlayer& p, const Opened&) { clickItem(p, "macroSchedulerWindow", "closeButton"); }},
    {"ManagerAndSchedulerByEscape", "macroSchedulerWindow", PlrWindowEnd::Escape, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "schedulerButton", "^Macro scheduler$"); }, false, false,
     [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
    {"ManagerAndMergeWindowClosedByTheWindowManager", "mergeMacroWin", PlrWindowEnd::Close,
     [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "mergeButton", "Merge macromanager$"); }, false, false,
     [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"ManagerAndMergeWindowClosedByItsX", "mergeMacroWin", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "mergeButton", "Merge macromanager$"); }, false, false,
     [](TreePlayer& p, const Opened&) { clickItem(p, "mergeMacroWin", "mergeClose"); }},
    {"ManagerAndMergeWindowClosedByMerge", "mergeMacroWin", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "mergeButton", "Merge macromanager$"); }, false, false,
     [](TreePlayer& p, const Opened&) {
       // The one macro as a step of the new merged macro, which makes "Merge" take the click.
       clickItem(p, "mergeMacroWin", "available_One");
       ASSERT_TRUE(waitItem(p.probe, "mergeMacroWin", "mergeSubmit", true)) << lkvtest::readFile(p.probe);
       clickItem(p, "mergeMacroWin", "mergeSubmit");
     }},
    // The import's file dialog, from the empty list's import button: "Cancel" and Escape (after the row's
    // boss-key pair and restore) give the focus back to the manager, not to the game.
    {"ManagerAndImportFilesCancelled", "importFileDialog", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     openImportFromMenu, false, false,
     [](TreePlayer& p, const Opened& o) {
       // The dialog's "Cancel", at its lower right corner.
       const Rect d = p.geometryOf(o.opened);
       p.click(d.x + d.w - 50, d.y + d.h - 22);
     }},
    {"ManagerAndImportFilesByEscape", "importFileDialog", PlrWindowEnd::Escape, [](TreePlayer&) {},
     [](TreePlayer& p) { return openFromManager(p, "emptyImportButton", "^Select files$"); }, false, false,
     [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
    // A macro's settings, changed and closed: "Discard changes" closes the question and the settings
    // together, and the focus goes back to the manager.
    {"ManagerAndMacroSettingsDiscarded", "iMacroSettingsWindow", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "settingsButton", "^Macro Settings Window$"); }, false, false,
     [](TreePlayer& p, const Opened&) {
       clickItem(p, "iMacroSettingsWindow", "loopForever");
       clickItem(p, "iMacroSettingsWindow", "settingsCloseButton");
       clickItem(p, "discardPrompt", "dialogButton0");
     }},
    {"ManagerAndMacroSettingsByEscape", "iMacroSettingsWindow", PlrWindowEnd::Escape, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "settingsButton", "^Macro Settings Window$"); }, false, false,
     [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
    {"ManagerAndMacroSettingsClosedByTheWindowManager", "iMacroSettingsWindow", PlrWindowEnd::Close,
     [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromManager(p, "settingsButton", "^Macro Settings Window$"); }, false, false,
     [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    // The macro manager's other windows and the sync window.
    {"PlayerAndSyncWindowOverTheKeyOverlay", "syncOperationWindow", PlrWindowEnd::Button,
     [](TreePlayer& p) { lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, kOverlayScheme, true); },
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+9", "^Sync operations$"); }, true, true,
     [](TreePlayer& p, const Opened&) { clickItem(p, "syncOperationWindow", "syncCloseButton"); },
     byEscapeThenClose(
         [](TreePlayer& p, const Opened&) { return openFromPlayer(p, "ctrl+shift+9", "^Sync operations$").opened; })},
    {"SchedulerAndNewSchedule", "createMacroScheduleWindow", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) {
       const Opened scheduler = openFromManager(p, "schedulerButton", "^Macro scheduler$");
       if (!scheduler.opened) return Opened{};
       return openFromWindow(p, scheduler.opened, "macroSchedulerWindow", "scheduleLabel", "^New macro schedule$");
     },
     false, false, [](TreePlayer& p, const Opened&) { clickItem(p, "createMacroScheduleWindow", "closeButton"); },
     byEscapeThenClose([](TreePlayer& p, const Opened& o) {
       return openFromWindow(p, o.opener, "macroSchedulerWindow", "scheduleLabel", "^New macro schedule$").opened;
     })},
    // The import window, shown for a file named as a macro in the list.
    {"ManagerAndImportWindow", "macroImportWin", PlrWindowEnd::Button, writeMacroAndClashingImport, openImportWindow,
     false, false, [](TreePlayer& p, const Opened&) { clickItem(p, "macroImportWin", "importClose"); },
     byEscapeThenClose([](TreePlayer& p, const Opened&) { return openImportWindow(p).opened; })},
    {"ManagerAndImportFilesClosedByTheWindowManager", "importFileDialog", PlrWindowEnd::Close,
     [](TreePlayer& p) { p.writeMacro(0); },
     openImportFromMenu, false, false, [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"ManagerAndExportWindow", "macroExportWin", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     [](TreePlayer& p) { return openFromOptionsMenu(p, "exportEntry", "^Macro Export Window$"); }, false, false,
     [](TreePlayer& p, const Opened&) { clickItem(p, "macroExportWin", "exportClose"); },
     byEscapeThenClose([](TreePlayer& p, const Opened&) {
       return openFromOptionsMenu(p, "exportEntry", "^Macro Export Window$").opened;
     })},
    {"ExportWindowAndFolderDialog", "exportFolderDialog", PlrWindowEnd::Button, [](TreePlayer& p) { p.writeMacro(0); },
     openExportFolderDialog, false, false, cancelFileDialog,
     byEscapeThenClose([](TreePlayer& p, const Opened& o) {
       return openFromWindow(p, o.opener, "macroExportWin", "exportButton", "^Select destination folder$").opened;
     })},
    {"PlayerAndSettings", "settingsWindow", PlrWindowEnd::Button, [](TreePlayer&) {},
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+i", "^Settings$"); },
     false, false, [](TreePlayer& p, const Opened&) { clickItem(p, "settingsWindow", "windowCloseButton"); }},
    {"PlayerAndSettingsClosedByTheWindowManager", "settingsWindow", PlrWindowEnd::Close, [](TreePlayer&) {},
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+i", "^Settings$"); },
     false, false, [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"PlayerAndManagerByEscape", "iMacroManagerWindow", PlrWindowEnd::Escape, [](TreePlayer&) {},
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+7", "macro manager$"); },
     false, false, [](TreePlayer& p, const Opened&) { p.key("Escape"); }},
    {"PlayerAndManagerClosedByTheWindowManager", "iMacroManagerWindow", PlrWindowEnd::Close, [](TreePlayer&) {},
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+7", "macro manager$"); },
     false, false, [](TreePlayer& p, const Opened& o) { windowManagerClose(p.display, o.opened); }},
    {"PlayerAndManagerOverTheKeyOverlay", "iMacroManagerWindow", PlrWindowEnd::Button,
     [](TreePlayer& p) { lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, kOverlayScheme, true); },
     [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+7", "macro manager$"); },
     true, true,
     [](TreePlayer& p, const Opened&) {
       const auto close = waitItem(p.probe, "iMacroManagerWindow", "closeButton");
       ASSERT_TRUE(close);
       p.click(close->x, close->y);
     }},
};

const char* endName(PlrWindowEnd end) {
  switch (end) {
    case PlrWindowEnd::Button: return "its button";
    case PlrWindowEnd::Escape: return "Escape";
    case PlrWindowEnd::Close: return "the window manager's close";
    case PlrWindowEnd::BossKeyPair: return "a boss-key pair";
    case PlrWindowEnd::FullScreen: return "full screen and back";
    case PlrWindowEnd::Restore: return "a minimize and restore";
    case PlrWindowEnd::ByItself: return "itself";
  }
  return "?";
}

class PlayerWindowTree : public ::testing::TestWithParam<PairCase> {};

TEST_P(PlayerWindowTree, TheOpenedWindowStaysAboveItsOpener) {
  const PairCase& c = GetParam();
  lkvtest::uiTestApp();
  TreePlayer p;
  c.prepare(p);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  Opened o = c.open(p);
  ASSERT_NE(o.opener, 0u) << lkvtest::readFile(p.setup.logPath());
  ASSERT_NE(o.opened, 0u) << lkvtest::readFile(p.setup.logPath());
  const unsigned long overlay = c.overlay ? p.client("Keymap Overlay") : 0;
  if (c.overlay) {
    ASSERT_NE(overlay, 0u);
  }
  // The opened window above its opener (and above the overlay), both on the screen.
  const auto stacked = [&](const std::string& step) {
    EXPECT_TRUE(lkvtest::waitUntil(
        [&] {
          return p.viewable(o.opener) && p.viewable(o.opened) && TreePlayer::above(o.opened, o.opener) &&
                 (!overlay || (TreePlayer::above(o.opened, overlay) && TreePlayer::above(overlay, main)));
        },
        kWaitMs))
        << step << ": " << TreePlayer::stackingText() << "\n"
        << p.logLines("plrFollowMainWindow");
  };
  const auto focused = [&](unsigned long window, const std::string& step) {
    EXPECT_TRUE(p.waitActive(window)) << step << ": the focus is on " << TreePlayer::nameOf(p.activeWindow()) << ", not "
                                      << TreePlayer::nameOf(window) << "\n"
                                      << p.logLines("plrFollowMainWindow");
  };
  stacked("opened");
  focused(o.opened, "opened");

  // A click in the opener: the opened window stays above it.
  EXPECT_TRUE(userClick(o.clickX + 20, o.clickY + 20, o.clickX, o.clickY));
  // The window manager has restacked by the time the focus moved; a later restack would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stacked("a click in the opener");

  // A boss-key pair: both come back, the opened one above, the focus where it was (in the opened window).
  p.activate(o.opened);
  p.key("ctrl+shift+x");
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main) && !p.viewable(o.opened); }, kWaitMs))
      << "hidden: " << TreePlayer::stackingText() << "\n"
      << p.logLines("plrFollowMainWindow");
  p.key("ctrl+shift+x");
  if (c.openedAgain) o.opened = c.openedAgain(p, o.opened);
  stacked("a boss-key pair");
  focused(o.opened, "a boss-key pair");

  // Minimized and restored as the task list does.
  ASSERT_TRUE(XIconifyWindow(p.display, main, DefaultScreen(p.display)));
  XFlush(p.display);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(main) && !p.viewable(o.opened); }, kWaitMs))
      << "minimized: the player shown " << p.viewable(main) << ", the opened window shown " << p.viewable(o.opened)
      << ", the focus on " << TreePlayer::nameOf(p.activeWindow()) << "; " << TreePlayer::stackingText() << "\n"
      << p.logLines("plrFollowMainWindow");
  // Not waited for: a modal window of the player takes the focus the activation gives the main window.
  p.xdotool({"windowactivate", std::to_string(main)});
  if (c.openedAgain) o.opened = c.openedAgain(p, o.opened);
  stacked("a minimize");
  focused(o.opened, "a minimize");

  if (c.fullScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const auto fullScreen = [&] {
      const Rect r = p.geometryOf(main);
      return r.w == screen.width() && r.h == screen.height();
    };
    p.activate(main);
    p.key("F11");
    ASSERT_TRUE(lkvtest::waitUntil(fullScreen, kWaitMs));
    stacked("full screen");
    // Back by the key pressed in the opened window: the focus stays there.
    p.activate(o.opened);
    p.key("F11");
    ASSERT_TRUE(lkvtest::waitUntil([&] { return !fullScreen(); }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stacked("full screen and back");
    focused(o.opened, "full screen and back by the key in the opened window");
    // And into full screen by the key in the opened window.
    p.key("F11");
    ASSERT_TRUE(lkvtest::waitUntil(fullScreen, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stacked("full screen by the key in the opened window");
    focused(o.opened, "full screen by the key in the opened window");
    p.key("F11");
    ASSERT_TRUE(lkvtest::waitUntil([&] { return !fullScreen(); }, kWaitMs));
  }
  // The windows just shown again are drawn a moment after they are mapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  lkvtest::uiSaveScreenshot(p.screen(), QString("window_tree_") + c.name);

  // Closed as a user closes it, the opener stays and has the focus back.
  p.activate(o.opened);
  ASSERT_NO_FATAL_FAILURE(c.close(p, o));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(o.opened); }, kWaitMs));
  EXPECT_TRUE(p.viewable(o.opener));
  focused(o.opener, "closed");

  // Opened again and closed each other way.
  for (const Reclose& r : c.more) {
    const std::string end = endName(r.closedBy);
    Opened again = o;
    again.opened = r.reopen(p, o);
    ASSERT_NE(again.opened, 0u) << "opened again for " << end << "\n" << lkvtest::readFile(p.setup.logPath());
    EXPECT_TRUE(lkvtest::waitUntil(
        [&] { return p.viewable(again.opener) && p.viewable(again.opened) && TreePlayer::above(again.opened, again.opener); },
        kWaitMs))
        << "opened again for " << end << ": " << TreePlayer::stackingText();
    focused(again.opened, "opened again for " + end);
    ASSERT_NO_FATAL_FAILURE(r.close(p, again));
    ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(again.opened); }, kWaitMs)) << "closed by " << end;
    EXPECT_TRUE(p.viewable(again.opener));
    focused(again.opener, "closed by " + end);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, PlayerWindowTree, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });


// Whether a row shows the window through the end: every row takes its window through a boss-key pair
// and a minimize, full screen when it says so, and closes it by one end; the key overlay is checked
// below the opened window in the rows that show it.
bool rowCovers(const PairCase& c, const std::string& window, PlrWindowEnd end) {
  const bool away = end == PlrWindowEnd::BossKeyPair || end == PlrWindowEnd::Restore;
  const bool fullScreen = end == PlrWindowEnd::FullScreen && c.fullScreen;
  if (window == c.window)
    return away || fullScreen || end == c.closedBy ||
           std::any_of(c.more.begin(), c.more.end(), [end](const Reclose& r) { return r.closedBy == end; });
  return c.overlay && window == "keymapOverlay" && (away || fullScreen);
}

// Another program has the focus when the schedule plays and the manager opens at its end: the manager
// shows, the other program keeps the focus and stays in front of it.
TEST(PlayerWindowTreeFocus, AWindowThePlayerOpensByItselfTakesNoFocusFromAnotherProgram) {
  lkvtest::uiTestApp();
  TreePlayer p;
  const int64_t playAt = wallMs() + 20000 * lkvtest::kSanitizerSlowdown;
  p.writeMacro(playAt);
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, kOverlayScheme, true);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  const unsigned long overlay = TreePlayer::client("Keymap Overlay");
  ASSERT_NE(overlay, 0u);
  QWindow other;
  other.setTitle(QStringLiteral("Another program"));
  other.setGeometry(QGuiApplication::primaryScreen()->geometry().center().x() - 300, 200, 600, 400);
  other.show();
  const unsigned long otherId = TreePlayer::client("Another program");
  ASSERT_NE(otherId, 0u);
  p.activate(otherId);
  ASSERT_LT(wallMs(), playAt) << "the player started after the schedule's time: the test cannot tell";
  const std::string log = p.setup.logPath();
  ASSERT_TRUE(waitForText(log, "ScheduleMacro: executing id: 7", 2 * kWaitMs)) << lkvtest::readFile(log);
  const unsigned long manager = TreePlayer::client("macro manager");
  ASSERT_NE(manager, 0u) << lkvtest::readFile(log);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return p.viewable(manager); }, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(p.activeWindow(), otherId) << "the manager took the focus from the other program\n"
                                       << p.logLines("plrFollowMainWindow");
  // The window manager maps it at the top; the player lowers it once it is told of the map, which a
  // slow build may take longer than the wait above to handle.
  EXPECT_TRUE(lkvtest::waitUntil([&] { return TreePlayer::above(otherId, manager); }, kWaitMs))
      << TreePlayer::stackingText() << "\n"
      << p.logLines("plrFollowMainWindow");
  // The key overlay lies directly above the main window, under the manager, and under the other program.
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        return TreePlayer::above(otherId, overlay) && TreePlayer::above(manager, overlay) &&
               TreePlayer::above(overlay, main);
      },
      kWaitMs))
      << TreePlayer::stackingText() << "\n"
      << p.logLines("plrFollowMainWindow");
  lkvtest::uiSaveScreenshot(p.screen(), "window_tree_manager_behind_another_program");
  // The user comes to the player: the manager is above it.
  p.activate(main);
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        return TreePlayer::above(manager, main) && TreePlayer::above(manager, overlay) &&
               TreePlayer::above(overlay, main);
      },
      kWaitMs))
      << TreePlayer::stackingText();
}

// Another program's window, in a corner of the screen clear of the given windows (the player's, which a
// click is to reach); its window manager's id.
unsigned long showAnotherProgram(TreePlayer& p, QWindow& other, std::initializer_list<unsigned long> clearOf) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QRect taken;
  for (const unsigned long w : clearOf) {
    const Rect r = p.geometryOf(w);
    taken = taken.united(QRect(r.x, r.y, r.w, r.h));
  }
  QRect place(0, 0, 300, 200);
  for (const QPoint corner : {screen.bottomLeft() - QPoint(0, 200), screen.bottomRight() - QPoint(300, 200),
                              screen.topRight() - QPoint(300, 0), screen.topLeft()}) {
    place.moveTopLeft(corner);
    if (!place.intersects(taken)) break;
  }
  other.setTitle(QStringLiteral("Another program"));
  other.setGeometry(place);
  other.show();
  return TreePlayer::client("Another program");
}

// A window closed by a click in it while another program is active: the click activates the player as
// it would any program's window, and the focus goes to the window's opener, which comes above that
// program.
struct ClickCloseCase {
  const char* name;
  std::function<void(TreePlayer&)> prepare;
  std::function<Opened(TreePlayer&)> open;
  // The window and the item whose click closes it.
  const char* window;
  const char* item;
};

class PlayerWindowTreeClickClose : public ::testing::TestWithParam<ClickCloseCase> {};

TEST_P(PlayerWindowTreeClickClose, AClickActivatesThePlayerAndTheOpenerGetsTheFocus) {
  const ClickCloseCase& c = GetParam();
  lkvtest::uiTestApp();
  TreePlayer p;
  c.prepare(p);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const Opened o = c.open(p);
  ASSERT_NE(o.opened, 0u);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return p.viewable(o.opened); }, kWaitMs));
  const auto at = waitItem(p.probe, c.window, c.item, true);
  ASSERT_TRUE(at) << lkvtest::readFile(p.probe);
  QWindow other;
  const unsigned long otherId = showAnotherProgram(p, other, {p.mainWindow(), o.opener, o.opened});
  ASSERT_NE(otherId, 0u);
  p.activate(otherId);
  p.click(at->x, at->y);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(o.opened); }, kWaitMs));
  EXPECT_TRUE(p.waitActive(o.opener)) << "the focus is on " << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                      << p.logLines("plrFollowMainWindow");
  EXPECT_TRUE(lkvtest::waitUntil([&] { return TreePlayer::above(o.opener, otherId); }, kWaitMs))
      << TreePlayer::stackingText();
}

const ClickCloseCase kClickCloses[] = {
    {"SettingsByItsX", [](TreePlayer&) {}, [](TreePlayer& p) { return openFromPlayer(p, "ctrl+shift+i", "^Settings$"); },
     "settingsWindow", "windowCloseButton"},
    {"EditorByItsX", [](TreePlayer&) {}, openEditorFromPlayer, "controlsEditorWin", "closeButton"},
    {"ManagerByPlay", [](TreePlayer& p) { p.writeMacro(0, 3000); },
     [](TreePlayer& p) {
       Opened o;
       o.opener = p.mainWindow();
       o.opened = p.openManager();
       return o;
     },
     "iMacroManagerWindow", "playButton"},
};

INSTANTIATE_TEST_SUITE_P(Closes, PlayerWindowTreeClickClose, ::testing::ValuesIn(kClickCloses),
                         [](const ::testing::TestParamInfo<ClickCloseCase>& info) { return std::string(info.param.name); });

// The user plays a macro by a click on the manager's Play while another program is active, and works in
// that program while it plays: neither the playback nor its end, which opens the manager again, takes
// the focus from that program or comes over it.
TEST(PlayerWindowTreeFocus, APlaybacksEndTakesNoFocusFromTheProgramTheUserIsIn) {
  lkvtest::uiTestApp();
  TreePlayer p;
  p.writeMacro(0, 3000);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  const unsigned long manager = p.openManager();
  ASSERT_NE(manager, 0u);
  const auto play = waitItem(p.probe, "iMacroManagerWindow", "playButton", true);
  ASSERT_TRUE(play) << lkvtest::readFile(p.probe);
  QWindow other;
  const unsigned long otherId = showAnotherProgram(p, other, {main, manager});
  ASSERT_NE(otherId, 0u);
  p.activate(otherId);
  const std::string log = p.setup.logPath();
  const size_t logBefore = lkvtest::readFile(log).size();
  p.click(play->x, play->y);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(manager); }, kWaitMs));
  // The click activated the player, and the closed manager gives the focus to the main window (or the
  // player leaves it where the window manager put it); once the player is done with it, the user goes
  // back to the other program while the macro plays.
  lkvtest::waitUntil(
      [&] {
        return p.activeWindow() == main ||
               lkvtest::readFile(log).find("it stays there", logBefore) != std::string::npos;
      },
      kWaitMs);
  p.activate(otherId);
  std::string takenBy;
  const auto stillThere = [&] {
    const unsigned long active = p.activeWindow();
    if (active != otherId && takenBy.empty()) takenBy = TreePlayer::nameOf(active) + " " + TreePlayer::stackingText();
    return true;
  };
  const auto ended = [&] {
    stillThere();
    return lkvtest::readFile(log).find("playback thread stopped") != std::string::npos;
  };
  ASSERT_TRUE(lkvtest::waitUntil(ended, 4 * kWaitMs)) << lkvtest::readFile(log);
  unsigned long again = 0;
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        stillThere();
        again = mnstest::x11FindClient("macro manager");
        return again && p.viewable(again);
      },
      kWaitMs))
      << "the manager did not open at the playback's end";
  // The window manager and the player settle a while after the map.
  lkvtest::waitUntil([&] { stillThere(); return false; }, 1500);
  EXPECT_TRUE(takenBy.empty()) << "the focus went to " << takenBy << "\n" << p.logLines("plrFollowMainWindow");
  EXPECT_EQ(p.activeWindow(), otherId) << TreePlayer::nameOf(p.activeWindow());
  EXPECT_TRUE(TreePlayer::above(otherId, again) && TreePlayer::above(otherId, main))
      << TreePlayer::stackingText() << "\n" << p.logLines("plrFollowMainWindow");
  lkvtest::uiSaveScreenshot(p.screen(), "window_tree_playback_end_behind_another_program");
}

// The key-mapping editor opened from the main window while the macro manager is open: closed, it gives
// the focus back to the main window that opened it, not to the manager.
TEST(PlayerWindowTreeFocus, TheEditorClosedGivesTheFocusToTheMainWindowNotTheManager) {
  lkvtest::uiTestApp();
  TreePlayer p;
  p.writeMacro(0);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  const unsigned long manager = p.openManager();
  ASSERT_NE(manager, 0u);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return p.viewable(manager); }, kWaitMs));
  p.openEditor();
  const unsigned long editor = p.windowNamed("Keymap Editor$");
  ASSERT_NE(editor, 0u);
  EXPECT_TRUE(p.waitActive(editor)) << "the focus is on " << TreePlayer::nameOf(p.activeWindow());
  ASSERT_NO_FATAL_FAILURE(clickItem(p, "controlsEditorWin", "closeButton"));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(editor); }, kWaitMs));
  EXPECT_TRUE(p.waitActive(main)) << "the focus is on " << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                  << p.logLines("plrFollowMainWindow");
  // And has it still a while later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(p.waitActive(main)) << "the focus is on " << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                  << p.logLines("plrFollowMainWindow");
}

// A control's settings window opens beside its control, also after the user switched to another scheme
// in the editor.
TEST(PlayerWindowTreePlaces, AControlsSettingsOpenBesideItsControlAfterASchemeSwitch) {
  lkvtest::uiTestApp();
  TreePlayer p;
  const std::string folder = p.setup.dataDir + "/Engine/UserData/InputMapper/";
  const auto scheme = [](const char* name, bool selected, int x) {
    return std::string(R"({"Name": ")") + name + R"(", "BuiltIn": false, "Selected": )" + (selected ? "true" : "false") +
           R"(, "GameControls": [{"Type": "Tap", "X": )" + std::to_string(x) + R"(, "Y": 40, "Key": "A"}]})";
  };
  const std::string file = R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [)" +
                           scheme("First", true, 30) + ", " + scheme("Second", false, 55) + "]}";
  std::filesystem::create_directories(folder + "UserFiles");
  lkvtest::writeFile(folder + kLauncher + ".cfg", file);
  lkvtest::writeFile(folder + "UserFiles/" + kLauncher + ".cfg", file);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  const auto clickNamed = [&](const char* name) {
    const auto at = waitItem(p.probe, "", name, true);
    ASSERT_TRUE(at) << name << ": " << lkvtest::readFile(p.probe);
    p.click(at->x, at->y);
  };
  // The pointer onto a Tap at x %: its settings button shows at its corner, and a click opens its
  // settings.
  const auto openSettingsOf = [&](int x) {
    p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(x), canvas.py(40), 30) > 20; });
    std::filesystem::remove(p.probe);
    for (int step = 0; step <= 5; ++step)
      p.xdotool({"mousemove", std::to_string(canvas.px(x) + 30 - 6 * step), std::to_string(canvas.py(40) + 30 - 6 * step)});
    const auto button = waitItem(p.probe, "controlsEditorWin", "settingsButton");
    ASSERT_TRUE(button) << lkvtest::readFile(p.probe);
    p.click(button->x, button->y);
  };
  // The first scheme's Tap's settings, left open; the switch closes them.
  ASSERT_NO_FATAL_FAILURE(openSettingsOf(30));
  const unsigned long first = p.windowNamed("^Control settings$");
  ASSERT_NE(first, 0u);
  ASSERT_NO_FATAL_FAILURE(clickNamed("schemeBox"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("schemeEntry1"));
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(first); }, kWaitMs));
  ASSERT_NO_FATAL_FAILURE(openSettingsOf(55));
  const unsigned long settings = p.windowNamed("^Control settings$");
  ASSERT_NE(settings, 0u);
  const int cx = canvas.px(55), cy = canvas.py(40);
  Rect r;
  const auto beside = [&] {
    r = p.geometryOf(settings);
    const bool right = r.x > cx && r.x - cx < 150, left = r.x + r.w <= cx && cx - (r.x + r.w) < 150;
    return (right || left) && std::abs(r.y - cy) < 120;
  };
  EXPECT_TRUE(lkvtest::waitUntil(beside, kWaitMs))
      << "the settings window at " << r.x << "," << r.y << " " << r.w << "x" << r.h << "; the control at " << cx << ","
      << cy << "; the editor at " << editor.x << "," << editor.y << " " << editor.w << "x" << editor.h << "\n"
      << p.logLines("plrFollowMainWindow");
}

// A macro exported from the manager: the export window closes when the file is written, and the focus
// goes back to the manager that opened it, not to the game.
TEST(PlayerWindowTreeFocus, ASuccessfulExportGivesTheFocusBackToTheManager) {
  lkvtest::uiTestApp();
  TreePlayer p;
  p.writeMacro(0);
  const std::string dest = p.setup.dataDir + "/exported";
  std::filesystem::create_directories(dest);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const Opened o = openFromManager(p, "optionsButton", "macro manager$");
  const unsigned long manager = o.opener;
  ASSERT_NE(manager, 0u);
  ASSERT_NO_FATAL_FAILURE(clickItem(p, "optionsMenu", "exportEntry"));
  ASSERT_NO_FATAL_FAILURE(clickItem(p, "macroExportWin", "exportRow0"));
  const auto button = waitItem(p.probe, "macroExportWin", "exportButton", true);
  ASSERT_TRUE(button) << lkvtest::readFile(p.probe);
  p.click(button->x, button->y);
  const unsigned long exportWindow = p.windowNamed("^Macro Export Window$");
  const unsigned long dialog = p.windowNamed("^Select destination folder$");
  ASSERT_NE(dialog, 0u);
  // The folder typed into the dialog; Return accepts it (or first closes the name completer's list).
  p.activate(dialog);
  p.key("ctrl+a");
  p.xdotool({"type", "--delay", "30", dest});
  const auto written = [&] { return std::filesystem::exists(dest + "/One.json"); };
  for (int press = 0; press < 3 && !written(); ++press) {
    if (p.viewable(dialog)) p.activate(dialog);
    p.key("Return");
    lkvtest::waitUntil(written, 3000 * lkvtest::kSanitizerSlowdown);
  }
  ASSERT_TRUE(written());
  ASSERT_TRUE(lkvtest::waitUntil([&] { return !p.viewable(exportWindow); }, kWaitMs));
  EXPECT_TRUE(p.waitActive(manager)) << "the focus is on " << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                     << p.logLines("plrFollowMainWindow");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(p.waitActive(manager)) << "the focus is on " << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                     << p.logLines("plrFollowMainWindow");
}

// A window the guest opens (the player's own doing, not the user's) while another program has the
// focus: it shows, the other program keeps the focus and stays above the player's windows; the user
// then comes to the player and finds the window above it.
struct ByItselfCase {
  const char* name;
  const char* window;  // its name in the player's list of windows
  std::function<void(TreePlayer&)> prepare;
  const char* gate;   // the file whose writing lets the guest ask
  const char* title;  // part of the window's title
  // A modal window: once the user comes to the player, it blocks the main window and has the focus.
  bool modal;
};

class PlayerWindowTreeByItself : public ::testing::TestWithParam<ByItselfCase> {};

TEST_P(PlayerWindowTreeByItself, ItTakesNoFocusFromAnotherProgramAndShowsAboveThePlayerWhenTheUserComes) {
  const ByItselfCase& c = GetParam();
  lkvtest::uiTestApp();
  TreePlayer p;
  c.prepare(p);
  ASSERT_NO_FATAL_FAILURE(p.startTree());
  const unsigned long main = p.mainWindow();
  ASSERT_NE(main, 0u);
  QWindow other;
  const unsigned long otherId = showAnotherProgram(p, other, {main});
  ASSERT_NE(otherId, 0u);
  p.activate(otherId);
  p.release(c.gate);
  std::string takenBy;
  const auto watch = [&] {
    const unsigned long active = p.activeWindow();
    if (active != otherId && takenBy.empty()) takenBy = TreePlayer::nameOf(active) + " " + TreePlayer::stackingText();
  };
  unsigned long opened = 0;
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        watch();
        opened = mnstest::x11FindClient(c.title);
        return opened && p.viewable(opened);
      },
      2 * kWaitMs))
      << c.title << " did not show\n"
      << lkvtest::readFile(p.setup.logPath());
  // The window manager and the player settle a while after the map.
  lkvtest::waitUntil([&] { watch(); return false; }, 1500);
  EXPECT_TRUE(takenBy.empty()) << "the focus went to " << takenBy << "\n" << p.logLines("plrFollowMainWindow");
  EXPECT_TRUE(TreePlayer::above(otherId, opened) && TreePlayer::above(otherId, main))
      << TreePlayer::stackingText() << "\n"
      << p.logLines("plrFollowMainWindow");
  lkvtest::uiSaveScreenshot(p.screen(), QString("window_tree_by_itself_") + c.name);
  p.xdotool({"windowactivate", std::to_string(main)});
  EXPECT_TRUE(lkvtest::waitUntil([&] { return p.viewable(opened) && TreePlayer::above(opened, main); }, kWaitMs))
      << TreePlayer::stackingText();
  if (c.modal)
    EXPECT_TRUE(p.waitActive(opened)) << "the main window took the focus past its modal window: "
                                      << TreePlayer::nameOf(p.activeWindow()) << "\n"
                                      << p.logLines("plrFollowMainWindow");
}

// An app's notification with the bar's tag, as the guest sends it.
constexpr char kBarNotification[] =
    R"(["{\"packageName\":\"com.a.game\",\"promotionId\":\"p7\",\"tag\":[\"notification_bar\"],)"
    R"(\"contentTitle\":\"Daily reward\",\"contentText\":\"Collect 5 gems\",\"clickActionTitle\":\"Claim\"}"])";

const ByItselfCase kByItself[] = {
    {"LaunchIntroAskedByTheGuest", "launchLvxWindow", letTheGuestAskForTheIntro, "intro", "Meet Larkvale X", true},
    {"NotificationBarFromTheGuest", "notificationBar",
     [](TreePlayer& p) { p.guestCallAfter("bar", 44, kBarNotification); }, "bar", "Notification", false},
};

INSTANTIATE_TEST_SUITE_P(Windows, PlayerWindowTreeByItself, ::testing::ValuesIn(kByItself),
                         [](const ::testing::TestParamInfo<ByItselfCase>& info) { return std::string(info.param.name); });

// The window types the interface defines: every QML file whose root object is a window (a Window, or a
// type that is one, found through the files themselves), and the file and folder choosers declared
// inside the files. A type named in the list but made nowhere is named too (as "?").
std::set<std::string> interfaceWindowTypes() {
  std::map<std::string, std::string> rootOf;  // file's type -> its root object's type
  std::set<std::string> types;
  const std::regex object(R"(^\s*(?:[A-Za-z]+\.)?([A-Z][A-Za-z0-9_]*)\s*\{)");
  const std::set<std::string> choosers = {"FileDialog", "FolderDialog", "UiFolderDialog"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(LKV_QML_DIR)) {
    if (entry.path().extension() != ".qml") continue;
    std::istringstream in(lkvtest::readFile(entry.path().string()));
    std::string line, root;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, object)) continue;
      if (root.empty()) root = m[1];
      else if (choosers.count(m[1])) types.insert(m[1]);
    }
    rootOf[entry.path().stem().string()] = root;
  }
  // The window types the interface's own code makes, and Qt's.
  std::set<std::string> windows = {"Window", "ApplicationWindow", "UiDialogWindow", "UiToolTipWindow", "UiLaunchAppWindow"};
  for (bool more = true; more;) {
    more = false;
    for (const auto& [type, root] : rootOf)
      if (!windows.count(type) && windows.count(root)) more = windows.insert(type).second;
  }
  for (const auto& [type, root] : rootOf)
    if (windows.count(type)) types.insert(type);
  return types;
}

// Windows whose ways to end no row of a display test drives yet; each says why. A window that gets
// rows leaves this list (the test below fails while it is in both).
const std::map<std::string, std::string> kNotDrivenYet = {
    {"scriptPickSurface", "shown only while a point is picked in the script editor"},
    {"exitPromotionsWindow", "needs the cloud's exit promotions"},
    {"lvxOption", "needs an app image preference from the guest"},
    {"flePopup", "needs a store request from a peer"},
    {"adsWindow", "needs the cloud's ads (its following of the picture: the ads' own display test)"},
    {"onboardingWindow", "needs the cloud's onboarding data and a detected game screen"},
    {"windowedPopup", "closes by itself"},
    {"sidebarPopup", "closes by itself"},
    {"fullScreenPopup", "closes by itself"},
    {"fullScreenBlurb", "closes by itself"},
    {"errorBubble", "closes by itself"},
    {"helpPopup", "closes by itself"},
    {"toast", "closes by itself"},
    {"toolTip", "closes by itself"},
    {"loadingScreen", "ends with its work"},
    {"loadingPopup", "ends with its work"},
    {"dataDiskProgress", "ends with its work"},
    {"overlay", "ends with its work"},
    {"notificationBar", "its close and away: the follow test's reopening windows; opened by itself: a row below"},
};

// The rows come from the interface's own windows: a window type the interface defines without a row in
// the player's list fails, as does a row for a type the interface no longer has.
TEST(PlayerWindowTreeRows, EveryWindowTheInterfaceDefinesHasARow) {
  const std::set<std::string> types = interfaceWindowTypes();
  ASSERT_GT(types.size(), 10u) << "the interface's files were not found under " << LKV_QML_DIR;
  for (const std::string& type : types) {
    // The main window is the tree's root.
    if (type == "plr") continue;
    const bool row = std::any_of(std::begin(kPlrWindowTree), std::end(kPlrWindowTree),
                                 [&](const PlrTreeWindow& w) { return type == w.type; });
    EXPECT_TRUE(row) << "the window " << type << " has no row in the player's list of windows";
  }
  for (const PlrTreeWindow& w : kPlrWindowTree) EXPECT_TRUE(types.count(w.type)) << w.type << " is no window of the interface";
}

// Whether the window meets the moment while another program has the focus in some row.
bool otherProgramRow(const std::string& window, PlrOtherProgram moment) {
  if (moment == kPlrOpensByItself)
    // The manager at a scheduled playback's end: PlayerWindowTreeFocus.AWindowThePlayerOpensByItself...
    return window == "iMacroManagerWindow" || std::any_of(std::begin(kByItself), std::end(kByItself),
                                                          [&](const ByItselfCase& c) { return window == c.window; });
  return std::any_of(std::begin(kClickCloses), std::end(kClickCloses),
                     [&](const ClickCloseCase& c) { return window == c.window; });
}

// Every window of the player, every way it ends and every moment it meets while another program has
// the focus has a row; a window, an end or a moment added to the list without one fails here.
TEST(PlayerWindowTreeRows, EveryWindowOfThePlayerAndEveryWayItEndsHasARow) {
  for (const PlrTreeWindow& w : kPlrWindowTree) {
    bool missing = false;
    for (int e = 0; e <= int(PlrWindowEnd::Last); ++e) {
      const auto end = PlrWindowEnd(e);
      if (!(w.ends & plrWindowEndBit(end))) continue;
      if (std::any_of(std::begin(kPairs), std::end(kPairs), [&](const PairCase& c) { return rowCovers(c, w.name, end); }))
        continue;
      missing = true;
      EXPECT_TRUE(kNotDrivenYet.count(w.name)) << "no row shows " << w.name << " (opened from " << w.opener
                                               << ") ended by " << endName(end);
    }
    for (const PlrOtherProgram moment : {kPlrOpensByItself, kPlrClosesByAClick}) {
      if (!(w.otherProgram & moment) || otherProgramRow(w.name, moment)) continue;
      missing = true;
      EXPECT_TRUE(kNotDrivenYet.count(w.name))
          << "no row shows " << w.name << (moment == kPlrOpensByItself ? " opened by the player" : " closed by a click")
          << " while another program has the focus";
    }
    if (!missing) EXPECT_FALSE(kNotDrivenYet.count(w.name)) << w.name << " has its rows: out of the list of windows not driven";
  }
  // Each row's window and end are the player's.
  for (const PairCase& c : kPairs) {
    const auto listed = std::find_if(std::begin(kPlrWindowTree), std::end(kPlrWindowTree),
                                     [&](const PlrTreeWindow& w) { return c.window == std::string(w.name); });
    ASSERT_NE(listed, std::end(kPlrWindowTree)) << c.name << ": " << c.window << " is not in the player's list";
    EXPECT_TRUE(listed->ends & plrWindowEndBit(c.closedBy)) << c.name << ": " << c.window << " does not end by "
                                                            << endName(c.closedBy);
    for (const Reclose& r : c.more)
      EXPECT_TRUE(listed->ends & plrWindowEndBit(r.closedBy)) << c.name << ": " << c.window << " does not end by "
                                                              << endName(r.closedBy);
  }
}

}  // namespace
