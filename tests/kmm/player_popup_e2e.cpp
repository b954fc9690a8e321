// The side bar's game-controls popup in the real player on a virtual X display under openbox: the
// launcher's schemes A and B in the scheme box, a popup opened and closed without a change leaving the
// scheme file alone, and B chosen with the mouse: written at once, its mouse-look sensitivities shown,
// and the next key press playing B's Tap. Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "kmm_player.h"
#include "player_on_display.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
// After the Qt headers: X11's defines.
#include "editor_player.h"

using namespace e2e;
using namespace kmmtest;

namespace {

namespace fs = std::filesystem;

// The scheme box below the side bar button's top, and its list's second row below the box.
constexpr int kSchemeBoxY = 220;
constexpr int kSchemeRowB = 46;

// A: a Tap at (50, 50); B: a Tap at (20, 20) and a mouse-look control (started by F1) of sensitivity 1.5.
constexpr char kSchemes[] = R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [
  {"Name": "A", "BuiltIn": false, "Selected": true, "GameControls": [{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}]},
  {"Name": "B", "BuiltIn": false, "Selected": false, "GameControls": [
    {"Type": "Tap", "X": 20, "Y": 20, "Key": "A"},
    {"Type": "Pan", "X": 60, "Y": 60, "Sensitivity": 1.5, "SensitivityRatioY": 1, "KeyStartStop": "F1"}]}]})";

bool selectedIs(const std::string& file, const std::string& name) {
  const std::string text = lkvtest::readFile(file);
  if (text.empty()) return false;
  boost::system::error_code error;
  const boost::json::value cfg = boost::json::parse(text, error);
  if (error) return false;
  for (const boost::json::value& s : cfg.at("ControlSchemes").as_array())
    if (s.at("Selected").as_bool()) return s.at("Name") == name.c_str();
  return false;
}

TEST(PlayerKmmPopup, SchemeChosenInTheSideBarPopup) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  const std::string file = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";
  lkvtest::writeFile(file, kSchemes);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor(false));
  const Rect render = p.settledRenderArea();
  ASSERT_GT(render.w, 0);
  // The side bar right of the render area: its fourth button opens the popup beside it.
  const int barX = render.x + render.w + 16, buttonY = render.y + 3 * 32 + 16;
  const QPoint probe(barX - 150, buttonY + 20);
  // A click on the popup's button until `done`. A click that never reached the player (its log has no
  // new line for it: the X server under a loaded machine lost it) is given once more; a click that
  // arrived must do its work.
  const std::string clicked = "Sidebar: GameControls clicked";
  size_t clicks = 0;
  const auto clickButtonUntil = [&](const std::function<bool()>& done) {
    ++clicks;
    p.click(barX, buttonY);
    if (QTest::qWaitFor(done, 5000)) return true;
    if (!p.installedTimes(clicked, clicks, 20)) {
      std::cerr << "the button's click did not reach the player: clicked again\n";
      p.click(barX, buttonY);
    }
    return QTest::qWaitFor(done, kWaitMs);
  };
  const auto openPopup = [&] {
    const QRgb under = p.screen().pixel(probe);
    ASSERT_TRUE(clickButtonUntil([&] { return p.screen().pixel(probe) != under; }))
        << "the popup is drawn\n" << lkvtest::readFile(p.setup.logPath());
    QTest::qWait(300);
  };
  const auto closePopup = [&](const QImage& without) {
    // Its button again.
    const bool gone = clickButtonUntil([&] { return p.screen().pixel(probe) == without.pixel(probe); });
    if (!gone) lkvtest::uiSaveScreenshot(p.screen(), "kmm_popup_not_closed");
    ASSERT_TRUE(gone) << "the popup is gone\n" << lkvtest::readFile(p.setup.logPath());
  };

  // Opened and closed without a change: the file keeps its bytes and its time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old);
  const QImage before = p.screen();
  ASSERT_NO_FATAL_FAILURE(openPopup());
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_popup_a").empty());
  ASSERT_NO_FATAL_FAILURE(closePopup(before));
  EXPECT_EQ(lkvtest::readFile(file), std::string(kSchemes));
  EXPECT_EQ(fs::last_write_time(file), old);

  // B chosen in the scheme box by the mouse: written and installed at once. (Two clicks close
  // together would make a double click.)
  QTest::qWait(1000);
  ASSERT_NO_FATAL_FAILURE(openPopup());
  const QPoint box(barX - 150, buttonY + kSchemeBoxY);
  p.click(box.x(), box.y());
  QTest::qWait(300);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_popup_list").empty());
  p.click(box.x(), box.y() + kSchemeRowB);
  EXPECT_TRUE(QTest::qWaitFor([&] { return selectedIs(file, "B"); }, kWaitMs)) << lkvtest::readFile(file);
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package " + std::string(kLauncher) + " scheme \"B\"", 1))
      << lkvtest::readFile(p.setup.logPath());
  QTest::qWait(300);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_popup").empty());
  ASSERT_NO_FATAL_FAILURE(closePopup(before));

  // The next A is B's finger.
  const std::vector<Input> got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_TRUE(touchAt(got[0], 20, 20)) << describe(got);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

}  // namespace
