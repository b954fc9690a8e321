// The key-mapping editor in the real player on a virtual X display with a window manager and a
// compositing manager, used as a new user would: opened with Ctrl+Shift+A, a Tap dragged from the
// palette onto the game picture, a key pressed, saved, closed and used; a moved Tap closed without
// saving; without a compositing manager the canvas shows a still picture of the game. Screenshots go
// to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <boost/json.hpp>

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kmm_player.h"
#include "player_on_display.h"
#include "player_probe.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "wait_until.h"
// After the Qt headers: X11's define names Qt uses.
#include "editor_player.h"

namespace json = boost::json;
using namespace e2e;
using namespace kmmtest;

namespace {

TEST(PlayerEditor, ANewUserPlacesATapSavesItAndPlaysWithIt) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  const std::string userCopy = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";

  Rect editor = p.openEditor();
  ASSERT_GT(editor.w, 260);
  Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  // "Tap spot" onto 30 %, 40 % of the game picture; Q is its key.
  const QPoint tile = paletteTile(editor, 0);
  ASSERT_NO_FATAL_FAILURE(p.drag(tile.x(), tile.y(), canvas.px(30), canvas.py(40)));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "q"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const QImage tapShot = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(30), canvas.py(40), 34) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(tapShot, "kmm_editor_tap").empty());

  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme \"Custom\": 1 controls installed", 1))
      << lkvtest::readFile(p.setup.logPath());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_saved").empty());
  const std::vector<SavedTap> taps = savedTaps(userCopy);
  ASSERT_EQ(taps.size(), 1u);
  const SavedTap& tap = taps[0];
  EXPECT_EQ(tap.key, "Q");
  EXPECT_NEAR(tap.x, 30, 1.5);
  EXPECT_NEAR(tap.y, 40, 1.5);

  // Closed with nothing unsaved: no question. Q in the game is one finger at (30 %, 40 %).
  const QPoint close = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());
  p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))});
  std::vector<Input> got = p.type("q", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  ASSERT_TRUE(got[0].touch && got[0].points.size() == 1) << describe(got);
  EXPECT_NEAR(double(got[0].points[0][1]), 9830, 328) << describe(got);
  EXPECT_NEAR(double(got[0].points[0][2]), 13107, 328) << describe(got);
  EXPECT_TRUE(got[1].touch && got[1].points.empty()) << describe(got);

  // Moved, then closed: the editor asks; Discard leaves the file as it was.
  const std::string before = lkvtest::readFile(userCopy);
  editor = p.openEditor();
  canvas = p.settledRenderArea();
  // The item is taken by its ring once it shows.
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(30), canvas.py(40), 34) > 20; });
  ASSERT_NO_FATAL_FAILURE(p.drag(canvas.px(30), canvas.py(40) + 14, canvas.px(60), canvas.py(70)));
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  const unsigned long prompt = p.windowNamed("^Unsaved changes$");
  ASSERT_NE(prompt, 0u) << lkvtest::readFile(p.setup.logPath());
  const Rect dialog = p.geometryOf(prompt);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_close_prompt").empty());
  // Discard, the first of the two buttons at the dialog's foot.
  ASSERT_NO_FATAL_FAILURE(p.click(dialog.x + dialog.w - 230, dialog.y + dialog.h - 49));
  ASSERT_TRUE(p.editorGone());
  EXPECT_EQ(lkvtest::readFile(userCopy), before);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// The boss key pressed while a fresh Tap waits for its key hides the player and shows it again: the
// Tap still waits (its keys are the desktop's grab's, not the Tap's), and the next key pressed, Q, is
// its key. The same for a Swipe's direction waiting for its key.
TEST(PlayerEditor, TheBossKeyLeavesATapWaitingForItsKey) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  unsetenv("LKV_UI_PROBE");
  // The widest key field the editor's newest probe line shows: an empty one or one of a single letter
  // is 28 pixels wide, a combination's text makes it wider.
  const auto widestKeyField = [&] {
    int widest = 0;
    for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("window").toString() != QLatin1String("controlsEditorWin")) continue;
      widest = 0;
      for (const QJsonValue& v : o.value("items").toArray())
        if (v.toObject().value("name").toString() == QLatin1String("keyField"))
          widest = std::max(widest, v.toObject().value("w").toInt());
    }
    return widest;
  };
  const std::string userCopy = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";
  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  const unsigned long editorWindow = p.windowNamed("Keymap Editor$");
  ASSERT_NE(editorWindow, 0u);
  // Ctrl+Shift+X pressed twice, Ctrl and Shift let go only once the player has gone and then come
  // back with the focus where it was (their releases reach the editor); then a key.
  const auto bossKeyTwiceThen = [&](const char* key) {
    for (const bool shown : {false, true}) {
      ASSERT_NO_FATAL_FAILURE(p.xdotool({"keydown", "ctrl", "sleep", "0.06", "keydown", "shift", "sleep", "0.06",
                                         "keydown", "x", "sleep", "0.08", "keyup", "x"}));
      ASSERT_TRUE(lkvtest::waitUntil([&] { return p.viewable(editorWindow) == shown; }, kWaitMs))
          << (shown ? "the editor did not come back" : "the boss key did not hide the editor");
      if (shown) ASSERT_TRUE(p.waitActive(editorWindow)) << "the editor did not get the focus back";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_NO_FATAL_FAILURE(p.xdotool({"keyup", "shift", "sleep", "0.04", "keyup", "ctrl"}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(widestKeyField(), 28) << "the boss key was bound: " << lkvtest::readFile(probe);
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", key}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  const QPoint tap = paletteTile(editor, 0);
  ASSERT_NO_FATAL_FAILURE(p.drag(tap.x(), tap.y(), canvas.px(30), canvas.py(40)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(bossKeyTwiceThen("q"));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_tap_after_boss_key").empty());
  // A Swipe at (60 %, 40 %): its up field, 46 pixels above the start, waits for its key.
  const QPoint swipe = paletteTile(editor, 6);
  ASSERT_NO_FATAL_FAILURE(p.drag(swipe.x(), swipe.y(), canvas.px(60), canvas.py(40)));
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(60), canvas.py(40), 12) > 20; });
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(60), canvas.py(40) - 46));
  ASSERT_NO_FATAL_FAILURE(bossKeyTwiceThen("y"));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_keys_after_boss_key").empty());

  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme \"Custom\"", 1))
      << lkvtest::readFile(p.setup.logPath());
  const std::vector<SavedTap> taps = savedTaps(userCopy);
  ASSERT_EQ(taps.size(), 1u) << lkvtest::readFile(userCopy);
  EXPECT_EQ(taps[0].key, "Q") << "the boss key was taken for the Tap's key";
  std::vector<std::string> swipeKeys;
  const json::value saved = json::parse(lkvtest::readFile(userCopy));
  for (const json::value& scheme : saved.at("ControlSchemes").as_array())
    for (const json::value& control : scheme.at("GameControls").as_array())
      if (control.at("Type") == "Swipe" && control.at("Y2").to_number<double>() < control.at("Y1").to_number<double>())
        swipeKeys.push_back(json::value_to<std::string>(control.at("Key")));
  EXPECT_EQ(swipeKeys, std::vector<std::string>{"Y"}) << "the Swipe's up direction: " << lkvtest::readFile(userCopy);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// The editor shows the game through itself: a tool window open under it (the macro manager opened
// first) would show through and look like the window on top while the editor took its clicks (a click
// on the manager's x made a Tap). It steps aside while the editor is open, comes back in front when the
// editor closes, and its x then closes it.
TEST(PlayerEditor, AToolWindowUnderTheEditorStepsAsideAndComesBackInFront) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  unsetenv("LKV_UI_PROBE");
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "ctrl+shift+7"}));
  const unsigned long manager = p.windowNamed("macro manager$");
  ASSERT_NE(manager, 0u) << lkvtest::readFile(p.setup.logPath());
  const auto close = waitItem(probe, "iMacroManagerWindow", "closeButton");
  ASSERT_TRUE(close) << lkvtest::readFile(probe);
  const auto viewable = [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(p.display, manager, &a) && a.map_state == IsViewable;
  };

  const Rect editor = p.openEditor();
  const bool aside = lkvtest::waitUntil([&] { return !viewable(); }, 5000 * lkvtest::kSanitizerSlowdown);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_over_manager").empty());
  EXPECT_TRUE(aside) << "the manager shows through the editor, which takes its clicks";

  const QPoint editorClose = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(editorClose.x(), editorClose.y()));
  ASSERT_TRUE(p.editorGone());
  ASSERT_TRUE(lkvtest::waitUntil(viewable, kWaitMs)) << "the manager never came back";
  const Rect canvas = p.settledRenderArea();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the manager draws its first frame
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_manager_after_editor").empty());
  ASSERT_TRUE(userClick(canvas.px(50), canvas.py(50), close->x, close->y));
  EXPECT_TRUE(lkvtest::waitUntil([&] { return !viewable(); }, kWaitMs)) << "the manager's x took no click";
  EXPECT_EQ(lkvtest::readFile(p.setup.logPath()).find("scheme \"Custom\""), std::string::npos)
      << "a click on the manager made a Tap";
}

// The game picture keeps its aspect whatever the player window is made while the editor is open (the
// window manager's resize of it), and again once the editor has closed.
TEST(PlayerEditor, AResizeWhileEditingKeepsThePicturesAspect) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  const Rect before = p.settledRenderArea();
  ASSERT_GT(before.h, 0);
  const double aspect = double(before.w) / before.h;
  p.openEditor();
  const Rect opened = p.settledRenderArea();
  ASSERT_GT(opened.h, 0);
  EXPECT_NEAR(double(opened.w) / opened.h, aspect, 0.01 * aspect);
  const unsigned long main = p.windowNamed("^Pie64 shown$");
  ASSERT_NE(main, 0u);
  // As the window manager's resize asks it of the window.
  XResizeWindow(p.display, main, 900, 560);
  XFlush(p.display);
  // The resize shows first; the editor lays the player out again once it has settled.
  lkvtest::waitUntil([&] { const Rect r = p.renderArea(); return r.w != opened.w || r.h != opened.h; }, 5000);
  const Rect during = p.settledRenderArea();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_after_resize").empty());
  ASSERT_GT(during.h, 0);
  EXPECT_NEAR(double(during.w) / during.h, aspect, 0.01 * aspect) << during.w << "x" << during.h;

  const unsigned long editorWindow = p.windowNamed("Keymap Editor$");
  ASSERT_NE(editorWindow, 0u);
  const QPoint close = closeButton(p.settled([&] { return p.geometryOf(editorWindow); }));
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());
  lkvtest::waitUntil([&] { const Rect r = p.renderArea(); return r.w != during.w || r.h != during.h; }, 5000);
  const Rect after = p.settledRenderArea();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_closed_after_resize").empty());
  ASSERT_GT(after.h, 0);
  EXPECT_NEAR(double(after.w) / after.h, aspect, 0.01 * aspect) << after.w << "x" << after.h;
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

TEST(PlayerEditor, EachControlOfASchemeStandsWhereTheSchemePutsIt) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher,
                           R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"},
                               {"Type": "TapRepeat", "X": 50, "Y": 30, "Key": "R"},
                               {"Type": "Script", "X": 80, "Y": 30, "Key": "F", "Commands": ["tap 10 10"]},
                               {"Type": "Scroll", "X": 30, "Y": 75},
                               {"Type": "EdgeScroll", "X": 70, "Y": 75}])",
                           true);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  p.openEditor();
  const Rect canvas = p.settledRenderArea();
  const struct {
    const char* what;
    double x, y;
    bool item;
  } points[] = {{"Tap", 20, 30, true},    {"TapRepeat", 50, 30, true},  {"Script", 80, 30, true},
                {"Scroll", 30, 75, true}, {"EdgeScroll", 70, 75, true}, {"nothing", 50, 75, false}};
  // The items are drawn over the game's picture a frame or more after the editor's panel.
  const QImage shot = p.screenWhen([&](const QImage& s) {
    return std::all_of(std::begin(points), std::end(points),
                       [&](const auto& point) { return !point.item || accentPixels(s, canvas.px(point.x), canvas.py(point.y), 34) > 20; });
  });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_single").empty());
  for (const auto& point : points) {
    const int n = accentPixels(shot, canvas.px(point.x), canvas.py(point.y), 34);
    if (point.item) {
      EXPECT_GT(n, 20) << point.what;
    } else {
      EXPECT_EQ(n, 0) << point.what;
    }
  }
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

TEST(PlayerEditor, WithoutACompositorTheCanvasShowsTheGameStillAndAClickMakesATap) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor(false));
  // The launcher's red square stands left of the middle; the panel is painted, not black.
  QImage shot;
  Rect canvas;
  const auto shown = [&] {
    shot = p.screen();
    const QColor red = shot.pixelColor(canvas.px(20), canvas.py(45));
    return red.red() > 180 && red.green() < 120 && red.blue() < 100;
  };
  // The still picture is taken when the editor opens: the game has drawn its first frame by then.
  canvas = p.settledRenderArea();
  for (int i = 0; i < 200 && !shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(shown()) << "the game's picture never showed";
  p.openEditor();
  canvas = p.settledRenderArea();
  for (int i = 0; i < 100 && !shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shown()) << shot.pixelColor(canvas.px(20), canvas.py(45)).name().toStdString();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_still").empty());

  // A click on the picture makes a Tap there; left without a key (the next click) it goes again. A
  // last stray click's Tap, still waiting for its key when Save is clicked, is not saved.
  const Rect editor = p.settled([&] { return p.geometryOf(p.windowNamed("Keymap Editor$")); });
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(50), canvas.py(80)));
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(70), canvas.py(85)));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "e"}));
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(30), canvas.py(85)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme \"Custom\": 1 controls installed", 1))
      << lkvtest::readFile(p.setup.logPath());
  const std::vector<SavedTap> taps =
      savedTaps(p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg");
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].key, "E");
  EXPECT_NEAR(taps[0].x, 70, 1.5);
  EXPECT_NEAR(taps[0].y, 85, 1.5);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// A scheme with every control type the editor shows: gamepad bindings beside the keyboard ones, four
// Swipes from one start, a Pan with both further points, MOBA pads with cancel areas and a hero, and
// free looks of both device types.
constexpr char kEveryType[] = R"([
  {"Type": "Tap", "X": 8, "Y": 12, "Key": "A", "Key_alt1": "GamepadA"},
  {"Type": "TapRepeat", "X": 22, "Y": 12, "Key": "R", "Key_alt1": "GamepadB"},
  {"Type": "Script", "X": 36, "Y": 12, "Key": "F", "Commands": ["tap 10 10"]},
  {"Type": "Scroll", "X": 50, "Y": 12},
  {"Type": "EdgeScroll", "X": 62, "Y": 12},
  {"Type": "Zoom", "X1": 76, "Y1": 12, "X2": 90, "Y2": 22, "KeyIn": "Z", "KeyOut": "X", "KeyIn_alt1": "GamepadRightShoulder"},
  {"Type": "Dpad", "X": 14, "Y": 48, "XRadius": 8, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D",
   "KeyUp_alt1": "GamepadDpadUp", "KeyDown_alt1": "GamepadDpadDown", "KeyLeft_alt1": "GamepadDpadLeft",
   "KeyRight_alt1": "GamepadDpadRight"},
  {"Type": "Rotate", "X": 36, "Y": 40, "XRadius": 6, "KeyClock": "E", "KeyAntiClock": "Q"},
  {"Type": "Tilt", "X": 58, "Y": 42, "Radius": 6, "KeyUp": "Up", "KeyDown": "Down", "KeyLeft": "Left", "KeyRight": "Right"},
  {"Type": "FreeLook", "X": 84, "Y": 45, "DeviceType": 0, "KeyUp": "T", "KeyDown": "G", "KeyLeft": "H", "KeyRight": "J"},
  {"Type": "FreeLook", "X": 93, "Y": 72, "DeviceType": 1, "Key": "V"},
  {"Type": "Swipe", "X1": 36, "Y1": 75, "X2": 36, "Y2": 65, "Key": "Up"},
  {"Type": "Swipe", "X1": 36, "Y1": 75, "X2": 36, "Y2": 85, "Key": "Down"},
  {"Type": "Swipe", "X1": 36, "Y1": 75, "X2": 26, "Y2": 75, "Key": "Left"},
  {"Type": "Swipe", "X1": 36, "Y1": 75, "X2": 46, "Y2": 75, "Key": "Right"},
  {"Type": "Pan", "X": 58, "Y": 70, "LookAroundX": 50, "LookAroundY": 90, "LButtonX": 70, "LButtonY": 88,
   "IsLookAroundEnabled": true, "IsShootOnClickEnabled": true, "KeyLookAround": "Alt"},
  {"Type": "MOBADpad", "X": 12, "Y": 82, "IsCancelSkillEnabled": true, "CancelX": 22, "CancelY": 62, "KeyCancel": "C"},
  {"Type": "MOBASkill", "X": 80, "Y": 80, "OriginX": 72, "OriginY": 58, "CancelX": 92, "CancelY": 92,
   "IsCancelSkillEnabled": true, "KeyActivate": "K", "KeyActivate_alt1": "GamepadY", "KeyCancel": "Space"}
])";

// The control settings panel draws its own title bar over its rows.
constexpr int kPanelTitleBar = 44;

TEST(PlayerEditor, EveryTypeShowsOnBothTabsAndADpadChangedInItsPanelPlays) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, kEveryType, true);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  const std::string userCopy = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";
  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  // Each item stands on its scheme's point, over the game's picture: a small item's face covers the
  // point, a ring item's circle (as wide as its radius in percent of the width) goes round it, looked
  // for within that radius.
  const struct {
    const char* what;
    double x, y, ring;
  } points[] = {{"Tap", 8, 12, 0},         {"TapRepeat", 22, 12, 0},      {"Script", 36, 12, 0},
                {"Scroll", 50, 12, 0},     {"EdgeScroll", 62, 12, 0},     {"Zoom", 76, 12, 0},
                {"Zoom's second", 90, 22, 0}, {"Dpad", 14, 48, 8},        {"Rotate", 36, 40, 6},
                {"Tilt", 58, 42, 6},       {"FreeLook keys", 84, 45, 0},  {"FreeLook mouse", 93, 72, 0},
                {"Swipe", 36, 75, 0},      {"Pan", 58, 70, 0},            {"look-around", 50, 90, 0},
                {"shoot", 70, 88, 0},      {"MOBA D-pad", 12, 82, 6},     {"its cancel area", 22, 62, 0},
                {"MOBA skill", 80, 80, 8}, {"its hero", 72, 58, 0},       {"its cancel area", 92, 92, 0}};
  const auto shownAt = [&](const QImage& s, const auto& point) {
    const int half = point.ring > 0 ? int(canvas.w * point.ring / 100) + 4 : 30;
    return accentPixels(s, canvas.px(point.x), canvas.py(point.y), half);
  };
  // The items are drawn over the game's picture a frame or more after the editor's panel.
  const QImage keyboard = p.screenWhen([&](const QImage& s) {
    return std::all_of(std::begin(points), std::end(points), [&](const auto& point) { return shownAt(s, point) > 20; });
  });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(keyboard, "kmm_editor_all_keyboard").empty());
  for (const auto& point : points) EXPECT_GT(shownAt(keyboard, point), 20) << point.what;

  const QPoint gamepad = bindingTab(keyboard, editor, true), keys = bindingTab(keyboard, editor, false);
  ASSERT_GT(gamepad.y(), 0) << "no keyboard tab shown as selected";
  ASSERT_NO_FATAL_FAILURE(p.click(gamepad.x(), gamepad.y()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_all_gamepad").empty());
  ASSERT_NO_FATAL_FAILURE(p.click(keys.x(), keys.y()));

  // The D-pad's up key: its field above the point on the ring of radius 8, as wide as 8 % of the
  // picture's width (as the key overlay draws it), given I.
  const int cx = canvas.px(14), cy = canvas.py(48);
  const int ring = std::max(22, int(canvas.w * 8 / 200));
  ASSERT_NO_FATAL_FAILURE(p.click(cx, cy - ring));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "i"}));
  // Its settings button, at the item's top left while the pointer is over it.
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(cx + 4), std::to_string(cy + 4)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(p.click(cx - ring - 24 + 2, cy - ring - 24 + 2));
  const unsigned long panel = p.windowNamed("^Control settings$");
  ASSERT_NE(panel, 0u) << lkvtest::readFile(p.setup.logPath());
  const Rect settings = p.settled([&] { return p.geometryOf(panel); });
  // The radius, the first row (under the panel's own title bar): its value field typed over with 15.
  ASSERT_NO_FATAL_FAILURE(p.click(settings.x + 299, settings.y + kPanelTitleBar + 26));
  ASSERT_TRUE(p.waitActive(panel));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "ctrl+a"}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"type", "15"}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "Return"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_dpad_panel").empty());

  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme", 2))
      << lkvtest::readFile(p.setup.logPath());
  const json::value saved = json::parse(lkvtest::readFile(userCopy));
  const json::object* dpad = nullptr;
  for (const json::value& scheme : saved.at("ControlSchemes").as_array())
    for (const json::value& control : scheme.at("GameControls").as_array())
      if (control.at("Type") == "Dpad") dpad = &control.as_object();
  ASSERT_NE(dpad, nullptr);
  EXPECT_EQ(dpad->at("KeyUp"), "I");
  EXPECT_EQ(dpad->at("KeyDown"), "S");
  EXPECT_EQ(dpad->at("XRadius").to_number<double>(), 15.0);
  // Its ring, now 15 % of the width across, still shows whole with its key fields at 14 %: the D-pad
  // stays where it stood.
  const double dpadX = dpad->at("X").to_number<double>();
  EXPECT_EQ(dpadX, 14.0);
  EXPECT_EQ(dpad->at("Y").to_number<double>(), 48.0);

  // I held in the game: the finger goes from the centre up 15 % of the width, made round by the
  // guest screen's 1280 x 720.
  const QPoint close = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());
  p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))});
  const size_t seen = inputs(p.guestLog).size();
  const double targetY = 48 - 15.0 * 1280 / 720;
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"keydown", "i"}));
  // The held key's frames lengthen the log each look reads: looks are spaced by what the last one took.
  std::vector<Input> got;
  const bool reached = lkvtest::waitUntil(
      [&] {
        got = inputs(p.guestLog);
        got.erase(got.begin(), got.begin() + long(std::min(seen, got.size())));
        return std::any_of(got.begin(), got.end(), [&](const Input& in) { return touchAt(in, dpadX, targetY); });
      },
      kWaitMs);
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"keyup", "i"}));
  EXPECT_TRUE(reached) << describe(got);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(touchAt(got.front(), dpadX, 48)) << "the finger starts on the centre: " << describe(got);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}


// A Swipe group, a MOBA D-pad without a hero point, a MOBA skill aimed from its hero and a Tap.
constexpr char kSettingsScheme[] = R"([
  {"Type": "Swipe", "X1": 36, "Y1": 40, "X2": 36, "Y2": 30, "Key": "U"},
  {"Type": "Swipe", "X1": 36, "Y1": 40, "X2": 36, "Y2": 50, "Key": "J"},
  {"Type": "Swipe", "X1": 36, "Y1": 40, "X2": 26, "Y2": 40, "Key": "H"},
  {"Type": "Swipe", "X1": 36, "Y1": 40, "X2": 46, "Y2": 40, "Key": "K"},
  {"Type": "MOBADpad", "X": 12, "Y": 82, "OriginX": -1, "OriginY": -1},
  {"Type": "MOBASkill", "X": 80, "Y": 80, "OriginX": 72, "OriginY": 58, "KeyActivate": "Q"},
  {"Type": "Tap", "X": 60, "Y": 20, "Key": "T"}
])";

// The controls of the user's copy by type, in file order.
std::vector<json::object> savedControls(const std::string& path, const char* type) {
  std::vector<json::object> out;
  const json::value saved = json::parse(lkvtest::readFile(path));
  for (const json::value& scheme : saved.at("ControlSchemes").as_array())
    for (const json::value& control : scheme.at("GameControls").as_array())
      if (control.at("Type") == type) out.push_back(control.as_object());
  return out;
}

// The screen rectangle of a named item in the newest probe line of a window that shows it.
QRect probeRect(const std::string& probe, const std::string& window, const std::string& item) {
  QRect found;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    for (const QJsonValue& v : o.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString().toStdString() == item)
        found = QRect(i.value("x").toInt(), i.value("y").toInt(), i.value("w").toInt(), i.value("h").toInt());
    }
  }
  return found;
}

// Each of a Swipe's four key fields takes a key after a click on it (the lower directions' fields were
// once out of reach of a click: only the topmost layer of the item was looked into), and each direction
// then plays its swipe in the game with its new key.
TEST(PlayerEditor, EachOfASwipesFourKeyFieldsTakesAKeyByAClick) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  // The MOBA D-pad with its hero set: without one the scheme is not saved.
  std::string scheme = kSettingsScheme;
  const std::string unset = R"("OriginX": -1, "OriginY": -1)";
  scheme.replace(scheme.find(unset), unset.size(), R"("OriginX": 30, "OriginY": 60)");
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, scheme, true);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  const std::string userCopy = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";
  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  const int cx = canvas.px(36), cy = canvas.py(40);
  p.screenWhen([&](const QImage& s) { return accentPixels(s, cx, cy, 12) > 20; });
  // The key fields stand 46 pixels from the start, one on each side; the ends are 10 % away.
  const struct {
    const char* direction;
    int dx, dy;
    const char* key;
    const char* saved;
    double endX, endY;
  } fields[] = {{"up", 0, -46, "y", "Y", 36, 30},
                {"down", 0, 46, "b", "B", 36, 50},
                {"left", -46, 0, "v", "V", 26, 40},
                {"right", 46, 0, "n", "N", 46, 40}};
  for (const auto& field : fields) {
    ASSERT_NO_FATAL_FAILURE(p.click(cx + field.dx, cy + field.dy));
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", field.key}));
  }
  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme", 2))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_swipe_keys").empty());
  const std::vector<json::object> swipes = savedControls(userCopy, "Swipe");
  ASSERT_EQ(swipes.size(), 4u);
  for (const auto& field : fields) {
    const auto it = std::find_if(swipes.begin(), swipes.end(), [&](const json::object& swipe) {
      return swipe.at("X2").to_number<double>() == field.endX && swipe.at("Y2").to_number<double>() == field.endY;
    });
    ASSERT_NE(it, swipes.end()) << field.direction;
    EXPECT_EQ(it->at("Key"), field.saved) << field.direction << ": " << json::serialize(*it);
  }

  // Each key in the game: the finger goes from the start to its direction's end.
  const QPoint close = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());
  p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))});
  for (const auto& field : fields) {
    const size_t seen = inputs(p.guestLog).size();
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"keydown", field.key}));
    std::vector<Input> got;
    const bool reached = lkvtest::waitUntil(
        [&] {
          got = inputs(p.guestLog);
          got.erase(got.begin(), got.begin() + long(std::min(seen, got.size())));
          return std::any_of(got.begin(), got.end(), [&](const Input& in) { return touchAt(in, field.endX, field.endY); });
        },
        kWaitMs);
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"keyup", field.key}));
    EXPECT_TRUE(reached) << field.direction << ": " << describe(got);
    ASSERT_FALSE(got.empty()) << field.direction;
    EXPECT_TRUE(touchAt(got.front(), 36, 40)) << field.direction << " starts on the start: " << describe(got);
    // The finger is lifted before the next key.
    lkvtest::waitUntil([&] {
      got = inputs(p.guestLog);
      return !got.empty() && got.back().touch && got.back().points.empty();
    }, kWaitMs);
  }
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// The settings a user gives in the editor reach the file: a Swipe's panel sets all four directions, the
// MOBA D-pad's hero point is switched on and dragged into place, the MOBA skill's hero has no delete
// button that would put it at 0, 0 for good, a Tap is dragged by its key, the first look at the gamepad
// tab is remembered; and a close from the window manager asks about unsaved edits as the x does.
TEST(PlayerEditor, ControlSettingsHeroPointsAndAWindowManagerClose) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, kSettingsScheme, true);
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  unsetenv("LKV_UI_PROBE");
  const std::string userCopy = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";
  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(60), canvas.py(20), 30) > 20; });
  // The pointer moved from one point to another in small steps, as a hand moves it.
  const auto moveInSteps = [&](int fromX, int fromY, int toX, int toY) {
    for (int step = 0; step <= 5; ++step)
      p.xdotool({"mousemove", std::to_string(fromX + (toX - fromX) * step / 5), std::to_string(fromY + (toY - fromY) * step / 5)});
  };
  // The panel of the item under the pointer: its settings button shows at its top left while hovered.
  const auto openSettings = [&](int x, int y) -> unsigned long {
    std::filesystem::remove(probe);
    moveInSteps(x + 30, y + 30, x, y);
    const auto button = waitItem(probe, "controlsEditorWin", "settingsButton");
    EXPECT_TRUE(button) << lkvtest::readFile(probe);
    if (!button) return 0;
    moveInSteps(x, y, button->x, button->y);
    p.xdotool({"click", "1"});
    return p.windowNamed("^Control settings$");
  };
  // A switch of the panel `panel`: the row's toggle, 10.5 pixels right of the row's centre. The probe
  // tells where the rows stand (the first at 12, 12 below the panel's title bar) as of its last frame; the
  // window manager places a new panel after its first frames. The pointer goes onto the toggle where
  // the last frame puts it, moved by the panel's move: the switch's hover look makes the panel draw
  // itself at its place, and that frame's place is the one clicked.
  const auto toggleRow = [&](unsigned long panel, const char* first, const char* row) {
    EXPECT_TRUE(waitItem(probe, "controlSettingsWin", row)) << "no row " << row << " in the panel";
    if (!probeItem(probe, "controlSettingsWin", row)) return;
    // The window manager gives a new panel the focus; a click before that may not reach it.
    EXPECT_TRUE(p.waitActive(panel));
    const Rect placed = p.settled([&] { return p.geometryOf(panel); });
    QRect top, at;
    QPoint toggle;
    int step = 0;
    const bool drawn = lkvtest::waitUntil([&] {
      top = probeRect(probe, "controlSettingsWin", first);
      at = probeRect(probe, "controlSettingsWin", row);
      const QPoint origin = top.topLeft() - QPoint(12, kPanelTitleBar + 12);
      toggle = at.center() + QPoint(placed.x - origin.x() + 10, placed.y - origin.y());
      if (origin.x() == placed.x && origin.y() == placed.y) return true;
      p.xdotool({"mousemove", std::to_string(toggle.x() - 4 + (step++ % 2) * 8), std::to_string(toggle.y())});
      return false;
    }, kWaitMs);
    EXPECT_TRUE(drawn) << "the panel never drew itself at " << placed.x << ", " << placed.y;
    moveInSteps(toggle.x() - 40, toggle.y(), toggle.x(), toggle.y());
    p.xdotool({"click", "1"});
  };

  // The Tap, grabbed by its key's label, goes 15 % down.
  ASSERT_NO_FATAL_FAILURE(p.drag(canvas.px(60), canvas.py(20), canvas.px(60), canvas.py(35)));

  // The Swipe's panel: "Hold at the end" switched on.
  unsigned long panel = openSettings(canvas.px(36), canvas.py(40));
  ASSERT_NE(panel, 0u) << lkvtest::readFile(p.setup.logPath());
  ASSERT_NO_FATAL_FAILURE(toggleRow(panel, "row_speed", "row_hold"));
  windowManagerClose(p.display, panel);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return xdotoolSearch({"--onlyvisible", "--name", "^Control settings$"}, p.xdo) != 0; }, kWaitMs));

  // The MOBA D-pad's panel: "Hero point" on puts the hero in the middle of the game, dragged from there.
  panel = openSettings(canvas.px(12), canvas.py(82));
  ASSERT_NE(panel, 0u) << lkvtest::readFile(p.setup.logPath());
  ASSERT_NO_FATAL_FAILURE(toggleRow(panel, "row_radius", "row_originX"));
  const QImage hero = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(50), canvas.py(50), 24) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(hero, "kmm_editor_moba_dpad_hero").empty());
  windowManagerClose(p.display, panel);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return xdotoolSearch({"--onlyvisible", "--name", "^Control settings$"}, p.xdo) != 0; }, kWaitMs));
  ASSERT_NO_FATAL_FAILURE(p.drag(canvas.px(50), canvas.py(50), canvas.px(45), canvas.py(65)));

  // The MOBA skill's hero: where a delete button would stand at its top right, a click changes nothing.
  const int heroX = canvas.px(72), heroY = canvas.py(58);
  moveInSteps(heroX - 30, heroY + 30, heroX, heroY);
  moveInSteps(heroX, heroY, heroX + 19, heroY - 16);
  p.xdotool({"click", "1"});

  // The gamepad tab, looked at once, and back.
  const QImage keyboard = p.screen();
  const QPoint gamepad = bindingTab(keyboard, editor, true), keys = bindingTab(keyboard, editor, false);
  ASSERT_GT(gamepad.y(), 0);
  ASSERT_NO_FATAL_FAILURE(p.click(gamepad.x(), gamepad.y()));
  EXPECT_TRUE(waitForText(p.setup.confPath(), "lkv.gamepad_editing_onboarding_done=\"1\"", kWaitMs))
      << lkvtest::readFile(p.setup.confPath());
  ASSERT_NO_FATAL_FAILURE(p.click(keys.x(), keys.y()));

  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme", 2))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_settings_saved").empty());
  const std::vector<json::object> swipes = savedControls(userCopy, "Swipe");
  ASSERT_EQ(swipes.size(), 4u);
  for (const json::object& swipe : swipes) EXPECT_EQ(swipe.at("Hold"), true) << json::serialize(swipe);
  const std::vector<json::object> pads = savedControls(userCopy, "MOBADpad");
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_NEAR(pads[0].at("OriginX").to_number<double>(), 45, 1.5) << json::serialize(pads[0]);
  EXPECT_NEAR(pads[0].at("OriginY").to_number<double>(), 65, 1.5) << json::serialize(pads[0]);
  const std::vector<json::object> skills = savedControls(userCopy, "MOBASkill");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].at("OriginX").to_number<double>(), 72) << json::serialize(skills[0]);
  EXPECT_EQ(skills[0].at("OriginY").to_number<double>(), 58) << json::serialize(skills[0]);
  const std::vector<SavedTap> taps = savedTaps(userCopy);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_NEAR(taps[0].y, 35, 1.5) << "the Tap was not dragged by its key";

  // An unsaved move, then the window manager's close: the editor asks; Discard keeps the file.
  const std::string before = lkvtest::readFile(userCopy);
  ASSERT_NO_FATAL_FAILURE(p.drag(canvas.px(60), canvas.py(35), canvas.px(70), canvas.py(60)));
  // Closed once the move shows, as a user would: a close that came first would find nothing unsaved.
  const QImage moved = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(70), canvas.py(60), 34) > 20; });
  ASSERT_GT(accentPixels(moved, canvas.px(70), canvas.py(60), 34), 20) << "the Tap did not move";
  windowManagerClose(p.display, p.windowNamed("Keymap Editor$"));
  const unsigned long prompt = p.windowNamed("^Unsaved changes$");
  ASSERT_NE(prompt, 0u) << "closed without asking" << lkvtest::readFile(p.setup.logPath());
  const Rect dialog = p.settled([&] { return p.geometryOf(prompt); });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_wm_close_prompt").empty());
  ASSERT_NO_FATAL_FAILURE(p.click(dialog.x + dialog.w - 230, dialog.y + dialog.h - 49));
  ASSERT_TRUE(p.editorGone());
  EXPECT_EQ(lkvtest::readFile(userCopy), before);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

}  // namespace
