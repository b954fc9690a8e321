// Scheme import in the key-mapping editor of the real player on a virtual X display under openbox, used
// as a user would: the editor opened by a right click on the side bar's game-controls button, its Import
// button, the file's path typed into the file dialog, Select all, Import. The user copy gains the
// file's schemes as user schemes, the scheme box lists them, and one of them chosen there and saved
// plays its Tap. Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

namespace json = boost::json;

// A scheme of one Tap on A at (x, y).
json::object tapScheme(const char* name, bool builtIn, bool selected, int x, int y) {
  return {{"Name", name},
          {"BuiltIn", builtIn},
          {"Selected", selected},
          {"GameControls", json::array{json::object{{"Type", "Tap"}, {"X", x}, {"Y", y}, {"Key", "A"}}}}};
}
std::string schemeFile(json::array schemes) {
  return json::serialize(
      json::object{{"MetaData", {{"ParserVersion", "17"}}}, {"Strings", json::object()}, {"ControlSchemes", std::move(schemes)}});
}

// The schemes of a scheme file: name, "*" after a built-in one.
std::vector<std::string> schemesOf(const std::string& path) {
  std::vector<std::string> names;
  boost::system::error_code error;
  const json::value cfg = json::parse(lkvtest::readFile(path), error);
  if (error) return names;
  for (const json::value& s : cfg.at("ControlSchemes").as_array())
    names.push_back(json::value_to<std::string>(s.at("Name")) + (s.at("BuiltIn").as_bool() ? "*" : ""));
  return names;
}

// The visible windows titled `title`, newest last.
std::vector<unsigned long> windowsTitled(EditorPlayer& p, const std::string& title) {
  std::vector<unsigned long> ids;
  if (xdotoolSearch({"--onlyvisible", "--name", "^" + title + "$"}, p.xdo, 5000) != 0) return ids;
  std::istringstream in(lkvtest::readFile(p.xdo));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoul(line));
  return ids;
}

// Whether two grabs of the screen differ at most in a column 3 pixels wide: a text cursor blinking.
bool sameButTheCursor(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return false;
  int left = a.width(), right = -1;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x)
      if (ra[x] != rb[x]) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  }
  return right - left < 3;
}

QImage screenRgb(EditorPlayer& p) { return p.screen().convertToFormat(QImage::Format_RGB32); }

// The screen once two grabs a second apart agree but for a blinking text cursor: the player has handled
// what it was sent and drawn it. The last grab after kWaitMs.
QImage quietScreen(EditorPlayer& p) {
  QImage last = screenRgb(p);
  for (int waited = 0; waited < kWaitMs; waited += 1000) {
    QTest::qWait(1000);
    QImage now = screenRgb(p);
    if (sameButTheCursor(now, last)) return now;
    last = std::move(now);
  }
  return last;
}

TEST(PlayerSchemes, SchemesImportedFromAFileTypedIntoTheFileDialog) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  const std::string folder = p.setup.dataDir + "/Engine/UserData/InputMapper/";
  const std::string userCopy = folder + "UserFiles/" + kLauncher + ".cfg";
  lkvtest::writeFile(folder + kLauncher + ".cfg", schemeFile({tapScheme("Default", true, true, 20, 30)}));
  // Another package's export: its built-in Default comes in as "Default (1)".
  const std::string exported = p.setup.dataDir + "/exported/com.example.other.cfg";
  lkvtest::writeFile(exported, schemeFile({tapScheme("Default", true, true, 70, 70), tapScheme("Fire", false, false, 25, 60)}));
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor(false));
  const std::string log = p.setup.logPath();

  // The side bar right of the render area; a right click on its fourth button, the game controls, opens
  // the editor. A click the X server lost under load (the player logged none in the whole wait) is given
  // once more: one given sooner could follow a click that is only slow, and the two would open and close.
  const Rect render = p.settledRenderArea();
  ASSERT_GT(render.w, 0);
  const std::string barX = std::to_string(render.x + render.w + 16), buttonY = std::to_string(render.y + 3 * 32 + 16);
  const auto rightClick = [&] {
    p.xdotool({"mousemove", barX, buttonY});
    p.xdotool({"click", "3"});
  };
  rightClick();
  if (!p.installedTimes("Sidebar: GameControls clicked", 1)) {
    std::cerr << "the side bar's click did not reach the player: clicked again\n";
    rightClick();
  }
  const unsigned long editorWindow = p.windowNamed("Keymap Editor$");
  ASSERT_NE(editorWindow, 0u) << lkvtest::readFile(log);
  const Rect editor = p.settled([&] { return p.geometryOf(editorWindow); });
  const int panel = editor.x + editor.w - 260;
  // A click lands on the side panel only once the editor has drawn it (a just-mapped window under the
  // compositing manager shows nothing before its first frame, and takes no click there).
  const QImage drawn = p.screenWhen([&](const QImage& s) { return bindingTab(s, editor, false).y() > 0; });
  ASSERT_GT(bindingTab(drawn, editor, false).y(), 0) << "the editor never drew its side panel";

  // Import, below the scheme box: the file dialog, its path typed.
  ASSERT_NO_FATAL_FAILURE(p.click(panel + 12 + 38, editor.y + 106));
  const unsigned long dialog = p.windowNamed("^Import control schemes$");
  ASSERT_NE(dialog, 0u) << lkvtest::readFile(log);
  p.settled([&] { return p.geometryOf(dialog); });
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"windowactivate", "--sync", std::to_string(dialog)}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"type", "--delay", "30", exported}));
  // The player takes the keys in its own time (the dialog's name completer looks up each folder of the
  // path): the whole path shows once the screen has stopped changing.
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(quietScreen(p), "kmm_import_file_dialog").empty());
  // The import window has the dialog's title. Return accepts the dialog, or only closes the name
  // completer's list, which a folder listing that comes in late can open again: Return is pressed again
  // while the dialog still shows, each time once the player has drawn what the one before did.
  unsigned long importWindow = 0;
  const auto importShown = [&] {
    for (unsigned long id : windowsTitled(p, "Import control schemes"))
      if (id != dialog) importWindow = id;
    return importWindow != 0;
  };
  const auto dialogShown = [&] {
    const std::vector<unsigned long> ids = windowsTitled(p, "Import control schemes");
    return std::find(ids.begin(), ids.end(), dialog) != ids.end();
  };
  for (int press = 0; press < 4 && dialogShown() && !importShown(); ++press) {
    const QImage before = quietScreen(p);
    // The dialog is modal: a key that reaches another window of the player is dropped.
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"windowactivate", "--sync", std::to_string(dialog)}));
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "Return"}));
    (void)QTest::qWaitFor([&] { return !sameButTheCursor(screenRgb(p), before); }, 10000);
  }
  if (!QTest::qWaitFor(importShown, kWaitMs)) {
    lkvtest::uiSaveScreenshot(p.screen(), "kmm_import_not_shown");
    p.xdotool({"getactivewindow", "getwindowname"});
    FAIL() << "no import window; the active window: " << lkvtest::readFile(p.xdo) << lkvtest::readFile(log);
  }
  EXPECT_FALSE(dialogShown());

  // Select all, then Import, once the window has drawn its rows: the screen has stopped changing (a
  // click on a window that has not made its items yet goes nowhere).
  const Rect rows = p.settled([&] { return p.geometryOf(importWindow); });
  // The window draws its own title bar (44 pixels high); without a compositing manager, no shadow.
  constexpr int kShadow = 0, kTitleBar = 44;
  const QPoint importButton(rows.x + rows.w - kShadow - 57, rows.y + rows.h - kShadow - 44);
  quietScreen(p);
  // A box that turns checked shows the click arrived. One that checked nothing is given once more, only
  // after the whole wait, so that it cannot follow a first click that is only slow and clear the box
  // again (in the thread sanitizer's build the first click on this window checks nothing).
  const QPoint selectAll(rows.x + kShadow + 23, rows.y + kShadow + kTitleBar + 53);
  const auto allChecked = [&] { return accentPixels(p.screen(), selectAll.x(), selectAll.y(), 6) > 10; };
  ASSERT_NO_FATAL_FAILURE(p.click(selectAll.x(), selectAll.y()));
  if (!QTest::qWaitFor(allChecked, kWaitMs)) {
    std::cerr << "the click on Select all did not arrive: clicked again\n";
    ASSERT_NO_FATAL_FAILURE(p.click(selectAll.x(), selectAll.y()));
    ASSERT_TRUE(QTest::qWaitFor(allChecked, kWaitMs));
  }
  QTest::qWait(300);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_import_window").empty());
  ASSERT_NO_FATAL_FAILURE(p.click(importButton.x(), importButton.y()));
  const std::vector<std::string> expected{"Default*", "Default (1)", "Fire"};
  EXPECT_TRUE(QTest::qWaitFor([&] { return schemesOf(userCopy) == expected; }, kWaitMs)) << lkvtest::readFile(userCopy);

  // The scheme box lists them, built-in first; Fire, the third, chosen and saved. Each click is
  // followed once the player has drawn what it did (the list opened, then closed with Save enabled).
  const auto clickAndWaitDrawn = [&](int x, int y) {
    const QImage before = quietScreen(p);
    ASSERT_NO_FATAL_FAILURE(p.click(x, y));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sameButTheCursor(screenRgb(p), before); }, kWaitMs))
        << "the click at " << x << ", " << y << " changed nothing";
  };
  ASSERT_NO_FATAL_FAILURE(clickAndWaitDrawn(panel + 12 + 80, editor.y + 68));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(quietScreen(p), "kmm_import_scheme_box").empty());
  ASSERT_NO_FATAL_FAILURE(clickAndWaitDrawn(panel + 12 + 60, editor.y + 98 + 2 * 30));
  quietScreen(p);
  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes(std::string("kmmApplyActiveScheme: package ") + kLauncher + " scheme \"Fire\": 1 controls installed", 1))
      << lkvtest::readFile(log);
  const QPoint close = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());

  // A is Fire's finger at (25 %, 60 %).
  p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))});
  const std::vector<Input> got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_TRUE(touchAt(got[0], 25, 60)) << describe(got);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// A user scheme gets a new name from its pencil in the scheme box's list (a click on the name itself
// switches to the scheme and closes the list); Save writes it. Where the items are comes from the layout
// probe (LKV_UI_PROBE).
TEST(PlayerSchemes, AUserSchemeIsRenamedFromItsPencilInTheList) {
  lkvtest::uiTestApp();
  EditorPlayer p;
  const std::string folder = p.setup.dataDir + "/Engine/UserData/InputMapper/";
  const std::string userCopy = folder + "UserFiles/" + kLauncher + ".cfg";
  lkvtest::writeFile(folder + kLauncher + ".cfg", schemeFile({tapScheme("Default", true, true, 20, 30)}));
  lkvtest::writeFile(userCopy, schemeFile({tapScheme("Default", true, true, 20, 30), tapScheme("Fire", false, false, 25, 60)}));
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  p.startWithCompositor(false);
  unsetenv("LKV_UI_PROBE");
  ASSERT_FALSE(HasFatalFailure());
  const Rect editor = p.openEditor();
  const auto clickItem = [&](const char* name) {
    const std::optional<Point> at = waitItem(probe, "", name, true);
    ASSERT_TRUE(at) << name << ": " << lkvtest::readFile(probe);
    ASSERT_NO_FATAL_FAILURE(p.click(at->x, at->y));
  };
  ASSERT_NO_FATAL_FAILURE(clickItem("schemeBox"));
  ASSERT_NO_FATAL_FAILURE(clickItem("schemeRenameButton1"));
  // The entry's name turns into a field: the new name replaces the selected old one.
  ASSERT_TRUE(waitItem(probe, "", "schemeRename")) << lkvtest::readFile(probe);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(quietScreen(p), "kmm_scheme_rename_field").empty());
  p.xdotool({"type", "--delay", "30", "Water"});
  p.xdotool({"key", "Return"});
  quietScreen(p);
  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  const std::vector<std::string> expected{"Default*", "Water"};
  EXPECT_TRUE(QTest::qWaitFor([&] { return schemesOf(userCopy) == expected; }, kWaitMs)) << lkvtest::readFile(userCopy);
}

}  // namespace
