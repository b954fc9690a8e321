// Controls dropped from the editor's palette of the real player as a new user drops them, saved and
// used in the game, with the guest's input log read: a Zoom that pinches, Aim without a shoot point,
// a Swipe cross at the picture's edge, a MOBA D-pad's hero; a Swipe's settings beside it; edits that
// the editor holds as soon as they are drawn; a Zoom dragged to the edge; a drag Escape cuts short. Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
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

// Palette tiles in the side panel's order.
enum Tile { kDpad = 2, kPan = 3, kSwipe = 6, kZoom = 7, kMobaDpad = 9 };

// The controls of the user's copy by type, in file order.
std::vector<json::object> savedControls(const std::string& path, const char* type) {
  std::vector<json::object> out;
  const std::string text = lkvtest::readFile(path);
  if (text.empty()) return out;
  const json::value saved = json::parse(text);
  for (const json::value& scheme : saved.at("ControlSchemes").as_array())
    for (const json::value& control : scheme.at("GameControls").as_array())
      if (control.at("Type") == type) out.push_back(control.as_object());
  return out;
}
double num(const json::object& o, const char* key) { return o.at(key).to_number<double>(); }

// The guest's touch frames from the `seen`-th input on, once `until` holds of them.
template <class F>
std::vector<Input> framesUntil(EditorPlayer& p, size_t seen, F until) {
  std::vector<Input> got;
  lkvtest::waitUntil(
      [&] {
        got = inputs(p.guestLog);
        got.erase(got.begin(), got.begin() + long(std::min(seen, got.size())));
        return until(got);
      },
      kWaitMs);
  return got;
}
bool lifted(const std::vector<Input>& got) { return !got.empty() && got.back().touch && got.back().points.empty(); }

// Whether the newest probe line of `window` shows the named item.
bool newestLineHas(const std::string& probe, const std::string& window, const std::string& item) {
  bool has = false;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    has = false;
    for (const QJsonValue& v : o.value("items").toArray()) has = has || v.toObject().value("name").toString().toStdString() == item;
  }
  return has;
}

struct PlayerEditorDrop : ::testing::Test {
  EditorPlayer p;
  Rect editor, canvas;
  std::string userCopy, probe;

  // The player with `scheme` (none: no scheme file), the editor open.
  void openEditor(const char* scheme = nullptr) {
    lkvtest::uiTestApp();
    if (scheme) lkvtest::writeSchemeFile(p.setup.dataDir, kLauncher, scheme, true);
    probe = p.setup.dataDir + "/probe.jsonl";
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
    unsetenv("LKV_UI_PROBE");
    userCopy = p.setup.dataDir + "/Engine/UserData/InputMapper/UserFiles/" + kLauncher + ".cfg";
    editor = p.openEditor();
    canvas = p.settledRenderArea();
    ASSERT_GT(canvas.w, 0);
  }
  void drop(Tile tile, double x, double y) {
    const QPoint at = paletteTile(editor, tile);
    ASSERT_NO_FATAL_FAILURE(p.drag(at.x(), at.y(), canvas.px(x), canvas.py(y)));
  }
  // Save, then the scheme installed once more.
  void save() {
    static const std::string installed = "kmmApplyActiveScheme: package com.android.launcher3 scheme";
    const std::string log = lkvtest::readFile(p.setup.logPath());
    size_t before = 0;
    for (size_t at = log.find(installed); at != std::string::npos; at = log.find(installed, at + 1)) ++before;
    const QPoint at = saveButton(editor);
    ASSERT_NO_FATAL_FAILURE(p.click(at.x(), at.y()));
    ASSERT_TRUE(p.installedTimes(installed, before + 1)) << lkvtest::readFile(p.setup.logPath());
  }
  // Closes the editor (nothing unsaved) and gives the game the keyboard.
  void backToTheGame() {
    const QPoint at = closeButton(editor);
    ASSERT_NO_FATAL_FAILURE(p.click(at.x(), at.y()));
    ASSERT_TRUE(p.editorGone());
    ASSERT_NO_FATAL_FAILURE(p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))}));
    // The player window has its own size back.
    canvas = p.settledRenderArea();
  }
  // Opens the settings of the item standing at (x, y) by its settings button, which shows at the
  // item's top left while the pointer is over it; the button's place and the panel's window.
  unsigned long openSettingsAt(int x, int y, Point* buttonAt = nullptr) {
    // From off the item (a dropped item has the pointer over it already): once the editor's newest
    // probe line has the button hidden, its showing again is written anew and tells where.
    p.xdotool({"mousemove", std::to_string(x + 250), std::to_string(y)});
    EXPECT_TRUE(lkvtest::waitUntil([&] { return !newestLineHas(probe, "controlsEditorWin", "settingsButton"); }, kWaitMs));
    std::filesystem::remove(probe);
    for (int step = 0; step <= 5; ++step)
      p.xdotool({"mousemove", std::to_string(x + 30 - 6 * step), std::to_string(y + 30 - 6 * step)});
    const auto button = waitItem(probe, "controlsEditorWin", "settingsButton");
    EXPECT_TRUE(button) << lkvtest::readFile(probe);
    if (!button) return 0;
    for (int step = 0; step <= 5; ++step)
      p.xdotool({"mousemove", std::to_string(x + (button->x - x) * step / 5), std::to_string(y + (button->y - y) * step / 5)});
    p.xdotool({"click", "1"});
    if (buttonAt) *buttonAt = *button;
    return p.windowNamed("^Control settings$");
  }
  void TearDown() override {
    requestStop("Pie64");
    EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
  }
};

// A fresh Zoom's two fingers start apart and pinch: "=" moves them away from each other.
TEST_F(PlayerEditorDrop, AFreshZoomPinches) {
  ASSERT_NO_FATAL_FAILURE(openEditor());
  ASSERT_NO_FATAL_FAILURE(drop(kZoom, 40, 50));
  const QImage shot = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(40), canvas.py(50), 30) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_fresh_zoom").empty());
  ASSERT_NO_FATAL_FAILURE(save());
  const std::vector<json::object> zooms = savedControls(userCopy, "Zoom");
  ASSERT_EQ(zooms.size(), 1u);
  const json::object& z = zooms[0];
  EXPECT_NEAR(num(z, "X1"), 40, 1.5) << json::serialize(z);
  EXPECT_NEAR(num(z, "Y1"), 50, 1.5) << json::serialize(z);
  EXPECT_NEAR(num(z, "X2") - num(z, "X1"), 15, 0.01) << json::serialize(z);
  EXPECT_EQ(num(z, "Y2"), num(z, "Y1")) << json::serialize(z);

  ASSERT_NO_FATAL_FAILURE(backToTheGame());
  const size_t seen = inputs(p.guestLog).size();
  const auto spread = [](const Input& in) {
    return in.points.size() == 2 ? std::fabs(double(in.points[1][1]) - double(in.points[0][1])) : 0.0;
  };
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"keydown", "equal"}));
  const std::vector<Input> got = framesUntil(p, seen, [&](const std::vector<Input>& g) {
    return g.size() > 2 && spread(g.back()) > spread(g.front()) + 300;
  });
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"keyup", "equal"}));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.front().points.size(), 2u) << describe(got);
  EXPECT_GT(spread(got.front()), 15 * 32767 / 100 - 200) << "the fingers start apart: " << describe(got);
  EXPECT_GT(spread(got.back()), spread(got.front()) + 300) << "the fingers never moved apart: " << describe(got);
}

// Aim, pan & shoot as dropped has no shoot point: in the pan a left click touches nothing (it touched
// the picture's corner).
TEST_F(PlayerEditorDrop, AimWithoutAShootPointTouchesNothingOnALeftClick) {
  ASSERT_NO_FATAL_FAILURE(openEditor());
  ASSERT_NO_FATAL_FAILURE(drop(kPan, 50, 50));
  ASSERT_NO_FATAL_FAILURE(save());
  const std::vector<json::object> pans = savedControls(userCopy, "Pan");
  ASSERT_EQ(pans.size(), 1u);
  EXPECT_EQ(num(pans[0], "LButtonX"), -1) << json::serialize(pans[0]);
  EXPECT_EQ(num(pans[0], "LButtonY"), -1) << json::serialize(pans[0]);
  EXPECT_EQ(pans[0].at("IsShootOnClickEnabled"), false);

  ASSERT_NO_FATAL_FAILURE(backToTheGame());
  const size_t seen = inputs(p.guestLog).size();
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "F1"}));
  std::vector<Input> got = framesUntil(p, seen, [](const std::vector<Input>& g) {
    return std::any_of(g.begin(), g.end(), [](const Input& in) { return touchAt(in, 50, 50); });
  });
  ASSERT_TRUE(std::any_of(got.begin(), got.end(), [](const Input& in) { return touchAt(in, 50, 50); }))
      << "the pan never started: " << describe(got);
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"click", "1"}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "F1"}));
  got = framesUntil(p, seen, lifted);
  ASSERT_TRUE(lifted(got)) << describe(got);
  for (const Input& in : got) {
    EXPECT_LE(in.points.size(), 1u) << "a second finger: " << describe(got);
    for (const auto& point : in.points)
      EXPECT_FALSE(point[1] < 400 && point[2] < 400) << "a touch in the corner: " << describe(got);
  }
}

// A Swipe cross dropped at the right edge steps back so its right arm ends on the picture, and its
// right key swipes to the edge.
TEST_F(PlayerEditorDrop, ASwipeAtTheRightEdgeKeepsItsArmsOnThePicture) {
  ASSERT_NO_FATAL_FAILURE(openEditor());
  ASSERT_NO_FATAL_FAILURE(drop(kSwipe, 99, 50));
  // The cross stands 10 % in from the edge: its start there, its right key field 46 pixels right.
  const int cx = canvas.px(90), cy = canvas.py(50);
  const QImage shot = p.screenWhen([&](const QImage& s) { return accentPixels(s, cx, cy, 12) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_swipe_edge").empty());
  ASSERT_GT(accentPixels(shot, cx, cy, 12), 20) << "the cross did not step back from the edge";
  ASSERT_NO_FATAL_FAILURE(p.click(cx + 46, cy));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "n"}));
  ASSERT_NO_FATAL_FAILURE(save());
  const std::vector<json::object> swipes = savedControls(userCopy, "Swipe");
  ASSERT_EQ(swipes.size(), 4u);
  for (const json::object& s : swipes) {
    for (const char* key : {"X1", "Y1", "X2", "Y2"}) {
      EXPECT_GE(num(s, key), 0) << json::serialize(s);
      EXPECT_LE(num(s, key), 100) << json::serialize(s);
    }
    EXPECT_NEAR(num(s, "X1"), 90, 0.01) << json::serialize(s);
  }
  const auto right = std::find_if(swipes.begin(), swipes.end(), [](const json::object& s) { return num(s, "X2") > num(s, "X1"); });
  ASSERT_NE(right, swipes.end());
  EXPECT_EQ(num(*right, "X2"), 100) << json::serialize(*right);
  EXPECT_EQ(right->at("Key"), "N") << json::serialize(*right);

  ASSERT_NO_FATAL_FAILURE(backToTheGame());
  const size_t seen = inputs(p.guestLog).size();
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"keydown", "n"}));
  const double y = num(*right, "Y1");
  const std::vector<Input> got = framesUntil(p, seen, [&](const std::vector<Input>& g) {
    return std::any_of(g.begin(), g.end(), [&](const Input& in) { return touchAt(in, 100, y); });
  });
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"keyup", "n"}));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(touchAt(got.front(), 90, y)) << "the finger starts on the start: " << describe(got);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Input& in) { return touchAt(in, 100, y); })) << describe(got);
}

// A dropped MOBA D-pad has no hero point: its hero shows so beside it, and Save is refused until it is
// set (a pad saved without one walked every click the wrong way); dragged, the hero stands and is
// saved where it shows, and a right click walks from it.
TEST_F(PlayerEditorDrop, AMobaDpadSavesTheHeroItShows) {
  ASSERT_NO_FATAL_FAILURE(openEditor());
  ASSERT_NO_FATAL_FAILURE(drop(kMobaDpad, 20, 70));
  // The unset hero waits 20 % of the height above the D-pad.
  const int hx = canvas.px(20), hy = canvas.py(50);
  const QImage shot = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(20), canvas.py(70), 40) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_moba_dpad_dropped").empty());
  static const std::string installed = "kmmApplyActiveScheme: package com.android.launcher3 scheme";
  const auto installs = [&] {
    const std::string log = lkvtest::readFile(p.setup.logPath());
    size_t n = 0;
    for (size_t at = log.find(installed); at != std::string::npos; at = log.find(installed, at + 1)) ++n;
    return n;
  };
  const size_t before = installs();
  const QPoint saveAt = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(saveAt.x(), saveAt.y()));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_moba_dpad_save_refused").empty());

  ASSERT_NO_FATAL_FAILURE(p.drag(hx, hy, canvas.px(60), canvas.py(40)));
  const QImage set = p.screen();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(set, "kmm_editor_moba_dpad_hero_set").empty());
  ASSERT_NO_FATAL_FAILURE(save());
  EXPECT_EQ(installs(), before + 1) << "the Save without a hero went through";
  std::vector<json::object> pads = savedControls(userCopy, "MOBADpad");
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_NEAR(num(pads[0], "OriginX"), 60, 1.5) << json::serialize(pads[0]);
  EXPECT_NEAR(num(pads[0], "OriginY"), 40, 1.5) << json::serialize(pads[0]);
  EXPECT_NEAR(num(pads[0], "X"), 20, 1.5) << "the D-pad stayed: " << json::serialize(pads[0]);

  // A right click right of the hero: the D-pad's finger goes from its centre to the right.
  ASSERT_NO_FATAL_FAILURE(backToTheGame());
  const size_t seen = inputs(p.guestLog).size();
  const double cx = num(pads[0], "X"), cy = num(pads[0], "Y"), radius = num(pads[0], "XRadius");
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(canvas.px(90)), std::to_string(canvas.py(num(pads[0], "OriginY")))}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"click", "3"}));
  const std::vector<Input> got = framesUntil(p, seen, [&](const std::vector<Input>& g) {
    return std::any_of(g.begin(), g.end(), [&](const Input& in) { return touchAt(in, cx + radius, cy); });
  });
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Input& in) { return touchAt(in, cx + radius, cy); }))
      << describe(got);
}

// A fresh Zoom dragged past the right edge stops there as a whole: its second point keeps its place
// beside the first, so it is saved (it collapsed onto the first and Save refused it), and its face
// stays on the picture, clear of the side panel.
TEST_F(PlayerEditorDrop, AZoomDraggedToTheRightEdgeMovesAsAWhole) {
  ASSERT_NO_FATAL_FAILURE(openEditor());
  ASSERT_NO_FATAL_FAILURE(drop(kZoom, 40, 50));
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(40), canvas.py(50), 30) > 20; });
  ASSERT_NO_FATAL_FAILURE(p.drag(canvas.px(40), canvas.py(50), canvas.px(100) + 200, canvas.py(50)));
  // Drawn once the released item has stepped back onto its point. The strip beside the picture is
  // looked at above the "2" handle, which stands on its point at the very edge, within the face's height.
  const auto onPanel = [&](const QImage& s) { return accentPixels(s, canvas.x + canvas.w + 20, canvas.py(50) - 24, 6); };
  const QImage shot = p.screenWhen([&](const QImage& s) { return onPanel(s) == 0; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_zoom_right_edge").empty());
  ASSERT_NO_FATAL_FAILURE(save());
  const std::vector<json::object> zooms = savedControls(userCopy, "Zoom");
  ASSERT_EQ(zooms.size(), 1u);
  const json::object& z = zooms[0];
  EXPECT_NEAR(num(z, "X2") - num(z, "X1"), 15, 1e-6) << json::serialize(z);
  EXPECT_GT(num(z, "X1"), 80) << "it did not reach the edge: " << json::serialize(z);
  EXPECT_LE(num(z, "X2"), 100) << json::serialize(z);
  // Nothing of the face is drawn on the side panel beside the picture.
  EXPECT_EQ(onPanel(shot), 0) << "the face reaches the panel";
}

// Escape in the middle of a drag puts the control back where the drag began; the button let go after
// it moves nothing, and a save keeps the old place.
TEST_F(PlayerEditorDrop, EscapeInADragPutsTheControlBack) {
  ASSERT_NO_FATAL_FAILURE(openEditor(R"([{"Type": "Tap", "X": 60, "Y": 20, "Key": "T"}])"));
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(60), canvas.py(20), 30) > 20; });
  const int tx = canvas.px(60), ty = canvas.py(20) + 14;
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(tx), std::to_string(ty)}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousedown", "1"}));
  for (int step = 1; step <= 10; ++step)
    p.xdotool({"mousemove", std::to_string(tx + step * 12), std::to_string(ty + step * 20)});
  p.screenWhen([&](const QImage& s) { return accentPixels(s, tx + 120, ty + 200 - 14, 30) > 20; });
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"key", "Escape"}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(tx + 200), std::to_string(ty + 250)}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mouseup", "1"}));
  const QImage back = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(60), canvas.py(20), 30) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(back, "kmm_editor_drag_escaped").empty());
  EXPECT_GT(accentPixels(back, canvas.px(60), canvas.py(20), 30), 20) << "the Tap is not back";
  ASSERT_NO_FATAL_FAILURE(save());
  const std::vector<json::object> taps = savedControls(userCopy, "Tap");
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(num(taps[0], "X"), 60) << json::serialize(taps[0]);
  EXPECT_EQ(num(taps[0], "Y"), 20) << json::serialize(taps[0]);
}

// A Swipe's settings open beside the Swipe, as a D-pad's and a Tap's do.
TEST_F(PlayerEditorDrop, ASwipesSettingsOpenBesideIt) {
  ASSERT_NO_FATAL_FAILURE(openEditor());
  ASSERT_NO_FATAL_FAILURE(drop(kSwipe, 30, 40));
  const int cx = canvas.px(30), cy = canvas.py(40);
  p.screenWhen([&](const QImage& s) { return accentPixels(s, cx, cy, 12) > 20; });
  Point button;
  const unsigned long panel = openSettingsAt(cx, cy, &button);
  ASSERT_NE(panel, 0u) << lkvtest::readFile(p.setup.logPath());
  const Rect placed = p.settled([&] { return p.geometryOf(panel); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_swipe_settings").empty());
  // The item's face is 148 x 132 around its start; the panel stands 8 pixels right of it, its top at
  // the item's top (the settings button, 16 wide, stands 6 pixels outside that corner).
  const int itemLeft = button.x - 8 + 6, itemTop = button.y - 8 + 6;
  EXPECT_NEAR(placed.x, itemLeft + 148 + 8, 3) << "the panel is not beside the Swipe";
  EXPECT_NEAR(placed.y, itemTop, 3) << "the panel is not beside the Swipe";
}

// What the user sees is what the editor holds: a Tap of the scheme stays through a D-pad added, its
// settings opened and closed, and a Swipe added; a Tap dragged and not yet let go, and a close from the
// window manager then, asks about the move.
TEST_F(PlayerEditorDrop, TheEditorHoldsWhatItShows) {
  ASSERT_NO_FATAL_FAILURE(openEditor(R"([{"Type": "Tap", "X": 60, "Y": 20, "Key": "T"}])"));
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(60), canvas.py(20), 30) > 20; });
  ASSERT_NO_FATAL_FAILURE(drop(kDpad, 20, 70));
  // The D-pad's ring (8 % of the width round its point) is drawn.
  const int ring = int(canvas.w * 8 / 100) + 4;
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(20), canvas.py(70), ring) > 20; });
  const unsigned long panel = openSettingsAt(canvas.px(20), canvas.py(70));
  ASSERT_NE(panel, 0u) << lkvtest::readFile(p.setup.logPath());
  ASSERT_TRUE(p.waitActive(panel));
  windowManagerClose(p.display, panel);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return xdotoolSearch({"--onlyvisible", "--name", "^Control settings$"}, p.xdo) != 0; }, kWaitMs));
  ASSERT_NO_FATAL_FAILURE(drop(kSwipe, 40, 45));
  const QImage both = p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(40), canvas.py(45), 12) > 20; });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(both, "kmm_editor_tap_dpad_swipe").empty());
  EXPECT_GT(accentPixels(both, canvas.px(60), canvas.py(20), 30), 20) << "the Tap went";
  ASSERT_NO_FATAL_FAILURE(save());
  ASSERT_EQ(savedTaps(userCopy).size(), 1u) << lkvtest::readFile(userCopy);

  // The Tap grabbed by its ring and moved; the window manager's close before the button is let go.
  const std::string before = lkvtest::readFile(userCopy);
  const int tx = canvas.px(60), ty = canvas.py(20) + 14;
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousemove", std::to_string(tx), std::to_string(ty)}));
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mousedown", "1"}));
  for (int step = 1; step <= 10; ++step)
    p.xdotool({"mousemove", std::to_string(tx + step * 12), std::to_string(ty + step * 20)});
  const QImage moved = p.screenWhen([&](const QImage& s) { return accentPixels(s, tx + 120, ty + 200 - 14, 30) > 20; });
  ASSERT_GT(accentPixels(moved, tx + 120, ty + 200 - 14, 30), 20) << "the Tap is not drawn where it was dragged";
  windowManagerClose(p.display, p.windowNamed("Keymap Editor$"));
  const unsigned long prompt = p.windowNamed("^Unsaved changes$");
  ASSERT_NO_FATAL_FAILURE(p.xdotool({"mouseup", "1"}));
  ASSERT_NE(prompt, 0u) << "closed without asking" << lkvtest::readFile(p.setup.logPath());
  const Rect dialog = p.settled([&] { return p.geometryOf(prompt); });
  ASSERT_NO_FATAL_FAILURE(p.click(dialog.x + dialog.w - 230, dialog.y + dialog.h - 49));
  ASSERT_TRUE(p.editorGone());
  EXPECT_EQ(lkvtest::readFile(userCopy), before);
}

}  // namespace
