// The side bar's game-controls popup in the real player on a virtual X display under openbox: the
// launcher's schemes A and B in the scheme box, a popup opened and closed without a change leaving the
// scheme file alone (and staying above the main window while the window manager activates that), and B
// chosen with the mouse: written at once, its mouse-look sensitivities shown, and the next key press
// playing B's Tap. Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kmm_player.h"
#include "player_on_display.h"
#include "player_probe.h"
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

// The top-level window (a window manager's frame) that shows at a point of the screen.
Window topFrameAt(Display* d, const QPoint& at) {
  Window root = 0, parent = 0, *children = nullptr, top = 0;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned k = count; k-- > 0 && !top;) {  // topmost first
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[k], &a) && a.map_state == IsViewable && at.x() >= a.x &&
        at.x() < a.x + a.width && at.y() >= a.y && at.y() < a.y + a.height)
      top = children[k];
  }
  if (children) XFree(children);
  return top;
}

// The top-level window holding a client window (the window manager's frame round it).
Window frameOf(Display* d, Window window) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
}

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
  const std::string layout = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", layout.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor(false));
  unsetenv("LKV_UI_PROBE");
  ASSERT_GT(p.settledRenderArea().w, 0);
  // The side bar's game-controls button where the settled window shows it, once the boot has enabled
  // it (a disabled one takes no click); the popup opens beside it.
  const std::optional<Point> button = waitItem(layout, "mainWindow", "sidebar_gameControl", true);
  ASSERT_TRUE(button) << lkvtest::readFile(layout);
  const int barX = button->x, buttonY = button->y;
  const QPoint probe(barX - 150, buttonY + 20);
  const auto openPopup = [&] {
    const QRgb under = p.screen().pixel(probe);
    p.click(barX, buttonY);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.screen().pixel(probe) != under; }, kWaitMs))
        << "the popup is drawn\n" << lkvtest::readFile(p.setup.logPath());
    // The next click on the button comes later than a double click's second click could (Qt's
    // interval is 400 ms).
    QTest::qWait(500);
  };
  const auto closePopup = [&](const QImage& without) {
    // Its button again.
    p.click(barX, buttonY);
    const bool gone = QTest::qWaitFor([&] { return p.screen().pixel(probe) == without.pixel(probe); }, kWaitMs);
    if (!gone) lkvtest::uiSaveScreenshot(p.screen(), "kmm_popup_not_closed");
    ASSERT_TRUE(gone) << "the popup is gone\n" << lkvtest::readFile(p.setup.logPath());
  };

  // Opened and closed without a change: the file keeps its bytes and its time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old);
  // The screen without the popup once the game's picture shows where the popup will cover it (the
  // render area is black until the first frame).
  const QImage before = p.screenWhen([&](const QImage& s) { return s.pixel(probe) != qRgb(0, 0, 0); });
  ASSERT_NO_FATAL_FAILURE(openPopup());
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_popup_a").empty());
  // The window manager activates and raises the main window while the popup is open, as it does for
  // the click's own activation when that arrives after the popup showed: the popup stays open (the
  // next click on its button closes it) and above the main window, where the user sees it.
  const unsigned long mainWindow = p.windowNamed("^Pie64 shown$");
  ASSERT_NE(mainWindow, 0u);
  p.xdotool({"windowactivate", "--sync", std::to_string(mainWindow)});
  EXPECT_NE(topFrameAt(p.display, probe), frameOf(p.display, mainWindow)) << "the main window covers the popup";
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
