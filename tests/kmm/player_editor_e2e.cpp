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

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kmm_player.h"
#include "player_on_display.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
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
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_tap").empty());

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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const QImage shot = p.screen();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_single").empty());
  const struct {
    const char* what;
    double x, y;
    bool item;
  } points[] = {{"Tap", 20, 30, true},    {"TapRepeat", 50, 30, true},  {"Script", 80, 30, true},
                {"Scroll", 30, 75, true}, {"EdgeScroll", 70, 75, true}, {"nothing", 50, 75, false}};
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

  // A click on the picture makes a Tap there; left without a key (the next click) it goes again.
  const Rect editor = p.settled([&] { return p.geometryOf(p.windowNamed("Keymap Editor$")); });
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(50), canvas.py(80)));
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(70), canvas.py(85)));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "e"}));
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

}  // namespace
