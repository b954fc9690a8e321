// The script editor of the real player on a virtual X display with a window manager and a compositing
// manager, used as a new user would: a Script control's editor opened from its item on the editor's
// canvas, a command typed, the game picture clicked and a point of it right-clicked into the command,
// Done, saved, closed and the key played; again without a compositing manager. The screenshots
// kmm_script_editor.png and kmm_script_editor_no_compositor.png under build/artifacts/ui/ show the
// pointer's tooltip over the game picture.
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <chrono>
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

using namespace e2e;
using namespace kmmtest;

namespace {

bool isAccent(const QColor& c) { return c.blue() > 200 && c.red() < 80 && c.green() > 100 && c.green() < 190; }

// The middle of the widest run of the accent colour on row `y` between x0 and x1 (the item's filled
// "Edit script" button; the face's ring is 2 pixels wide); x0 - 1 when there is none.
int widestAccentRun(const QImage& shot, int y, int x0, int x1) {
  int bestStart = x0, bestLength = 0;
  for (int x = x0, start = -1; x <= x1 + 1; ++x) {
    const bool on = x <= x1 && shot.valid(x, y) && isAccent(shot.pixelColor(x, y));
    if (on && start < 0) start = x;
    if (!on && start >= 0) {
      if (x - start > bestLength) {
        bestLength = x - start;
        bestStart = start;
      }
      start = -1;
    }
  }
  return bestLength >= 20 ? bestStart + bestLength / 2 : x0 - 1;
}

// The launcher's red square left of the middle of the game picture.
bool gameShown(const QImage& shot, const Rect& canvas) {
  const QColor red = shot.pixelColor(canvas.px(20), canvas.py(45));
  return red.red() > 180 && red.green() < 120 && red.blue() < 100;
}

// The whole road, with a compositing manager (the game shows through the pick surface) or without
// one (the pick surface shows the still picture taken when the editor opened); screenshot `shotName`.
void copyAPointIntoAScriptAndPlayIt(bool withCompositor, const QString& shotName) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, R"([{"Type": "Script", "X": 60, "Y": 70, "Key": "T", "Commands": []}])",
                           true);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor(withCompositor));
  const std::string installed = "kmmApplyActiveScheme: package com.android.launcher3 scheme \"Default\": 1 controls installed";
  ASSERT_TRUE(p.installedTimes(installed, 1)) << lkvtest::readFile(p.setup.logPath());
  // The still picture is taken as the editor opens: the game has drawn its first frame by then.
  const Rect before = p.settledRenderArea();
  bool drawn = false;
  for (int i = 0; i < 200 && !(drawn = gameShown(p.screen(), before)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(drawn) << "the game's picture never showed";

  const Rect editor = p.openEditor();
  const Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  // The Script's item stands centred on (60 %, 70 %); its "Edit script" button is the filled box on
  // its right.
  int buttonX = 0;
  const int rowY = canvas.py(70) - 8;
  for (int i = 0; i < 100; ++i) {
    buttonX = widestAccentRun(p.screen(), rowY, canvas.px(60), canvas.px(60) + 160);
    if (buttonX >= canvas.px(60)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(buttonX, canvas.px(60)) << "no Edit script button right of the Script's point";
  ASSERT_NO_FATAL_FAILURE(p.click(buttonX, canvas.py(70)));
  const unsigned long scriptWindow = p.windowNamed("^Script$");
  ASSERT_NE(scriptWindow, 0u) << lkvtest::readFile(p.setup.logPath());
  const Rect script = p.settled([&] { return p.geometryOf(scriptWindow); });
  // It stands in the strip beside the game picture.
  EXPECT_GE(script.x, canvas.x + canvas.w - 2);

  // "tap" typed; a click on the game picture leaves the text; a right click at (30 %, 40 %) puts the
  // point after "tap".
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"windowactivate", "--sync", std::to_string(scriptWindow)}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"type", "--delay", "60", "tap"}));
  ASSERT_NO_FATAL_FAILURE(p.click(canvas.px(50), canvas.py(50)));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(canvas.px(30) - 3), std::to_string(canvas.py(40) - 3)}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(canvas.px(30)), std::to_string(canvas.py(40))}));
  // The tooltip shows 10 pixels right of and below the pointer: a white box over the dark picture.
  const auto tooltipShown = [&] {
    const QImage shot = p.screen();
    int white = 0;
    for (int y = canvas.py(40) + 10; y < canvas.py(40) + 34; ++y)
      for (int x = canvas.px(30) + 10; x < canvas.px(30) + 70; ++x) {
        const QColor c = shot.pixelColor(x, y);
        white += c.red() > 240 && c.green() > 240 && c.blue() > 240;
      }
    return white > 300;
  };
  bool shown = false;
  for (int i = 0; i < 200 && !(shown = tooltipShown()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const QImage shot = p.screen();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, shotName).empty());
  EXPECT_TRUE(shown) << "no tooltip beside the pointer";
  EXPECT_TRUE(gameShown(shot, canvas)) << "the game picture is hidden under the script editor's pick surface";
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"click", "3"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Done: the script goes into the control and the editor comes back; saved and closed.
  // Done is the right half of the bottom row, beside Cancel.
  ASSERT_NO_FATAL_FAILURE(p.click(script.x + script.w * 3 / 4, script.y + script.h - 28));
  ASSERT_TRUE(p.settled([&] { return p.geometryOf(p.windowNamed("Keymap Editor$")); }).w > 0);
  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes(installed, 2)) << lkvtest::readFile(p.setup.logPath());
  const std::string saved =
      lkvtest::readFile(p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg");
  EXPECT_NE(saved.find("\"tap 30"), std::string::npos) << saved;
  const QPoint close = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());

  // T in the game: one finger down at (30 %, 40 %) and up again.
  p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))});
  std::vector<Input> got = p.type("t", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  ASSERT_TRUE(got[0].touch && got[0].points.size() == 1) << describe(got);
  EXPECT_NEAR(double(got[0].points[0][1]), 9830, 328) << describe(got);
  EXPECT_NEAR(double(got[0].points[0][2]), 13107, 328) << describe(got);
  EXPECT_TRUE(got[1].touch && got[1].points.empty()) << describe(got);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

TEST(PlayerScript, ANewUserCopiesAPointOfTheGameIntoAScriptAndPlaysIt) {
  copyAPointIntoAScriptAndPlayIt(true, QStringLiteral("kmm_script_editor"));
}

TEST(PlayerScript, WithoutACompositorThePickSurfaceShowsTheGameStill) {
  copyAPointIntoAScriptAndPlayIt(false, QStringLiteral("kmm_script_editor_no_compositor"));
}

}  // namespace
