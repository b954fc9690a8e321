// The key overlay on a virtual X display without a compositing manager: which items a scheme shows,
// where they stand in a 1000 x 500 overlay, clamping, visibility, on/off, opacity, following the
// player window, the first show and the window's mask.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QImage>
#include <QRegion>
#include <QUrl>
#include <boost/json.hpp>

#include <chrono>
#include <clocale>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"

namespace json = boost::json;

namespace {

// Drives the key overlay on an X display and reads back what it placed. rebuild installs a scheme
// made from a list of controls, resets geometry and switches and calls kmmOverlayRebuild; shown
// then lists the placed items by text and rectangle for the checks. Coordinates in the schemes are
// percentages of the overlay, so X 50, Y 50 in 1000 x 500 pixels is (500, 250). The player window,
// the overlay and the settings live as long as the process, and what rebuild does not set, such as
// the opacity, carries over into the next test.
constexpr char kPackage[] = "com.example.game";

// Raised by the callback given to kmmOverlayInit, which must run once per process however often
// the overlay is shown or rebuilt.
int firstShows = 0;

// One player window and the overlay over it, made once per process.
QQuickWindow* player() {
  // A local static, so the set-up runs on the first call only. The window is never deleted, so the
  // pointer given to kmmOverlayInit stays valid for later tests.
  static QQuickWindow* window = [] {
    lkvtest::uiTestApp();
    const std::string dir = lkvtest::makeTempDir("overlay");
    lkvtest::writeFile(dir + "/larkvale.conf", "");
    EXPECT_EQ(confInit(dir + "/larkvale.conf", false, false), 0);
    uiInit();
    auto* w = new QQuickWindow();
    w->setGeometry(100, 100, 1000, 500);
    w->show();
    kmmOverlayInit(w, [] { ++firstShows; });
    return w;
  }();
  return window;
}

KmmOverlayState& overlay() { return kmmOverlayState(); }

// Rebuilds the overlay from one scheme of `controls` (gamepad entry `entry` for the package).
void rebuild(const std::string& controls, int32_t entry = 0, bool valid = true) {
  // Called for its set-up: run alone, a test may get here before anything else has made the
  // overlay.
  player();
  KmmContext& k = kmmCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.package = kPackage;
    // Controls are shown on the overlay unless they say otherwise.
    json::array list = json::parse(controls).as_array();
    // An explicit false is left alone, which the "hidden controls" case needs.
    for (json::value& c : list)
      if (!c.as_object().contains("ShowOnOverlay")) c.as_object()["ShowOnOverlay"] = true;
    k.currentCfg = kmmCfgFromJson(kPackage, json::parse(lkvtest::schemeFileText(json::serialize(list))));
    // Overrides what parsing found, so a test can pass well-formed controls and still have them
    // count as invalid.
    k.currentCfg.isValid = valid;
    k.gamepadControls[kPackage] = entry;
  }
  // Both switches must be on for the window to show, and an earlier test may have left either of
  // them off.
  k.keyMappingEnabled = true;
  overlay().enabled = true;
  kmmOverlaySetGeometry(100, 100, 1000, 500);
  kmmOverlayRebuild(k.currentCfg);
}

struct Shown {
  QString text;  // pKeyText, or the component's file for items without one
  QRectF rect;
};

std::vector<Shown> shown() {
  std::vector<Shown> out;
  // The placements are keyed by item pointers, so their order is arbitrary; the sort below gives
  // the tests a fixed one.
  for (auto it = overlay().itemPlacements.cbegin(); it != overlay().itemPlacements.cend(); ++it) {
    QQuickItem* item = it.key();
    // An item without a pKeyText property gives an invalid QVariant, told apart here from an empty
    // key text; such an item goes by its class name.
    const QVariant text = item->property("pKeyText");
    out.push_back({text.isValid() ? text.toString() : QString::fromLatin1(item->metaObject()->className()),
                   QRectF(item->x(), item->y(), item->width(), item->height())});
  }
  std::sort(out.begin(), out.end(), [](const Shown& a, const Shown& b) { return a.text < b.text; });
  return out;
}

std::string describe(const std::vector<Shown>& items) {
  std::string s;
  for (const Shown& i : items)
    s += i.text.toStdString() + " (" + std::to_string(i.rect.x()) + ", " + std::to_string(i.rect.y()) + ", " +
         std::to_string(i.rect.width()) + " x " + std::to_string(i.rect.height()) + "); ";
  return s;
}

bool near(double a, double b) { return std::abs(a - b) < 0.01; }

}  // namespace

TEST(KmmOverlay, ItemsOfEachControlAndWhereTheyStand) {
  // A check on the items, given the chip's own size where it matters.
  struct Case {
    const char* what;
    std::string controls;
    // 0 and 3 give the keyboard bindings, 1 the gamepad ones.
    int32_t entry;
    std::vector<const char*> texts;  // in sorted order; "" for an item without key text
    // Null where the texts alone matter; otherwise it gets the sorted items, so s[0] is the one
    // whose text sorts first.
    std::function<void(const std::vector<Shown>&)> where;
  };
  // A point at X 0: the chip centred on it would start left of the window, so it starts at its edge.
  const auto atLeftEdge = [](double y) {
    return [y](const std::vector<Shown>& s) {
      ASSERT_FALSE(s.empty());
      EXPECT_TRUE(near(s[0].rect.x(), 0) && near(s[0].rect.center().y(), y)) << describe(s);
    };
  };
  const auto centredOn = [](double x, double y) {
    return [x, y](const std::vector<Shown>& s) {
      ASSERT_FALSE(s.empty());
      EXPECT_TRUE(near(s[0].rect.center().x(), x) && near(s[0].rect.center().y(), y)) << describe(s);
    };
  };
  // Left without its closing brace so that a case can append fields. A repeated key such as "X"
  // replaces the value given here, because the JSON parser keeps the last one.
  const std::string tap = R"({"Type": "Tap", "X": 50, "Y": 50, "Key": "A", "Key_alt1": "GamepadA")";
  // Has two points of its own: look-around at (30, 40) and shoot at (60, 70). Keyboard controls
  // show one chip for each, "Alt" and "MouseLButton", and none for the start key F1.
  const std::string panPoints =
      R"({"Type": "Pan", "X": 50, "Y": 50, "KeyStartStop": "F1", "KeyStartStop_alt1": "GamepadLeftShoulder", "KeyLookAround": "Alt", "LookAroundX": 30,
          "LookAroundY": 40, "IsLookAroundEnabled": true, "LButtonX": 60, "LButtonY": 70, "IsShootOnClickEnabled": true)";
  // With gamepad controls, Tweaks decides between the stick, shown as "Right stick", and the
  // alternate key, shown as "X". A cancel point at X 0 shows no chip, while a skill at X 0 still
  // does.
  const std::string skill =
      R"({"Type": "MOBASkill", "X": 40, "Y": 40, "KeyActivate": "Q", "KeyActivate_alt1": "GamepadX",
          "GamepadStick": "RightStick", "KeyCancel": "Space", "IsCancelSkillEnabled": true, "CancelX": 80, "CancelY": 20)";
  // Overlay offsets are percentages added to the point: X 50 with offset 2 is 52 percent of 1000,
  // pixel 520. In the left clamp case 2 - 10 gives -8 percent, pixel -80, so the chip is moved in
  // to start at 0.
  const Case cases[] = {
      {"tap, no offsets: centred on the point", "[" + tap + "}]", 0, {"A"}, centredOn(500, 250)},
      {"tap, X offset 2: centred on the offset point", "[" + tap + R"(, "XOverlayOffset": "2"}])", 0, {"A"},
       centredOn(520, 250)},
      {"D-pad centred", R"([{"Type": "Dpad", "X": 50, "Y": 50, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"}])",
       0, {"KmmOverlayDpad_QMLTYPE"}, centredOn(500, 250)},
      {"clamped at the right and bottom edges", R"([{"Type": "Tap", "X": 99.9, "Y": 99.9, "Key": "Space"}])", 0, {"Space"},
       [](const std::vector<Shown>& s) {
         EXPECT_TRUE(near(s[0].rect.right(), 1000) && near(s[0].rect.bottom(), 500)) << describe(s);
       }},
      {"clamped at the left edge", "[" + tap + R"(, "X": 2, "XOverlayOffset": "-10"}])", 0, {"A"},
       [](const std::vector<Shown>& s) { EXPECT_TRUE(near(s[0].rect.x(), 0)) << describe(s); }},
      {"X 0 is shown", "[" + tap + R"(, "X": 0}])", 0, {"A"}, atLeftEdge(250)},
      {"(-1, -1) shows nothing", R"([{"Type": "Tap", "X": -1, "Y": -1, "Key": "A"}])", 0, {}, nullptr},
      {"gamepad entry 1: the alternate binding", "[" + tap + "}]", 1, {"A"}, centredOn(500, 250)},
      {"gamepad entry 1: a D-pad's stick", R"([{"Type": "Dpad", "X": 50, "Y": 50, "KeyUp": "W", "GamepadStick": "LeftStick"}, )" + tap + "}]", 1,
       {"A", "Left stick"}, nullptr},
      {"gamepad entry 1: a Pan with points shows nothing", "[" + panPoints + "}]", 1, {}, nullptr},
      {"gamepad entry 0: keyboard", "[" + panPoints + "}]", 0, {"Alt", "MouseLButton"}, nullptr},
      {"gamepad entry 3: keyboard", "[" + tap + "}]", 3, {"A"}, nullptr},
      {"MOBA skill, Tweaks 1, gamepad: the stick", "[" + skill + R"(, "Tweaks": 1}])", 1, {"Right stick"}, nullptr},
      {"MOBA skill, Tweaks 2, gamepad: the alternate key", "[" + skill + R"(, "Tweaks": 2}])", 1, {"X"}, nullptr},
      {"MOBA skill, keyboard: key and cancel chip", "[" + skill + "}]", 0, {"Q", "Space"}, nullptr},
      {"MOBA skill at X 0 and cancel at 0: only the skill", "[" + skill + R"(, "X": 0, "CancelX": 0}])", 0, {"Q"},
       atLeftEdge(200)},
      {"MOBA D-pad cancel chip centred", R"([{"Type": "MOBADpad", "X": 20, "Y": 80, "KeyCancel": "C", "IsCancelSkillEnabled": true,
          "CancelX": 50, "CancelY": 50, "CancelXOverlayOffset": "5"}])", 0, {"C", "KmmOverlayMOBADpad_QMLTYPE"},
       centredOn(500.01, 250.005)},
      {"free look, keyboard", R"([{"Type": "FreeLook", "X": 50, "Y": 50, "DeviceType": 0, "KeyUp": "Up"}])", 0, {""},
       centredOn(500, 250)},
      {"free look, mouse: centred on the point", R"([{"Type": "FreeLook", "X": 50, "Y": 50, "DeviceType": 1, "Key": "MouseRButton"}])",
       0, {"MouseRButton"}, centredOn(500, 250)},
      {"hidden controls", "[" + tap + R"(, "ShowOnOverlay": false}])", 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rebuild(c.controls, c.entry);
    const std::vector<Shown> s = shown();
    std::vector<std::string> texts;
    for (const Shown& i : s) {
      std::string t = i.text.toStdString();
      // Qt appends a number to the class names of QML types, and that number is not fixed; the
      // name is cut after "_QMLTYPE", which is 8 characters long.
      texts.push_back(t.substr(0, t.find("_QMLTYPE") == std::string::npos ? t.size() : t.find("_QMLTYPE") + 8));
    }
    EXPECT_EQ(texts, std::vector<std::string>(c.texts.begin(), c.texts.end())) << describe(s);
    if (c.where) c.where(s);
    EXPECT_EQ(overlay().overlayWindow->isVisible(), !s.empty());
  }
}

TEST(KmmOverlay, OffsetsAreReadTheSameInEveryLocale) {
  // German writes decimals with a comma: a parser that follows the locale would stop at the point
  // in "2.5" and place the chip at 52 percent, pixel 520, instead of 525.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A", "XOverlayOffset": " 2.5"}])");
  // Put back before the first check, because a failed ASSERT leaves the test at once.
  std::setlocale(LC_NUMERIC, "C");
  const std::vector<Shown> s = shown();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(near(s[0].rect.center().x(), 525)) << describe(s);
  // Text without a number gives 0. In the next line the plus sign and the exponent are read and
  // the percent sign is ignored, so the result is 10.
  EXPECT_EQ(kmmOverlayParseOffset("x"), 0.0);
  EXPECT_EQ(kmmOverlayParseOffset("+1e1%"), 10.0);
}

TEST(KmmOverlay, NothingShownHidesTheWindow) {
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])");
  ASSERT_TRUE(overlay().overlayWindow->isVisible());
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])", 0, false);
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "invalid data";
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])");
  // The input mapping runtime turns a control off while its condition does not hold.
  kmmCfgActiveScheme(kmmCtx().currentCfg).GameControls[0]->getImapControl()->enabled = false;
  // Called directly, since rebuild would parse the controls again and lose the changed enabled
  // flag.
  kmmOverlayRebuild(kmmCtx().currentCfg);
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "a control that is not enabled";
}

TEST(KmmOverlay, ARebuildLeavesOnlyItsOwnItemsInTheScene) {
  // Items of the last rebuild are taken again or removed at once, with no event loop running.
  const auto drawn = [] {
    // Walks the window's scene and not itemPlacements, so an item dropped from the list but not
    // from the scene would be found. The D-pad has no pKeyText and appears as "".
    QStringList texts;
    for (QQuickItem* item : overlay().overlayWindow->contentItem()->childItems())
      if (item->isVisible()) texts << item->property("pKeyText").toString();
    texts.sort();
    return texts;
  };
  rebuild(R"([{"Type": "Tap", "X": 10, "Y": 10, "Key": "A"}, {"Type": "Tap", "X": 50, "Y": 50, "Key": "B"},
              {"Type": "Dpad", "X": 50, "Y": 50, "KeyUp": "W"}])");
  EXPECT_EQ(drawn(), QStringList({"", "A", "B"}));
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "Space"}])");
  EXPECT_EQ(drawn(), QStringList({"Space"}));
  const std::vector<Shown> s = shown();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_GT(s[0].rect.width(), s[0].rect.height()) << "a taken chip is sized for its new text: " << describe(s);
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])", 0, false);
  EXPECT_TRUE(drawn().isEmpty());
}

TEST(KmmOverlay, SecondaryChipIsClampedAtTheNextGeometry) {
  rebuild(R"([{"Type": "MOBASkill", "X": 40, "Y": 40, "KeyActivate": "Q", "KeyCancel": "Space",
               "IsCancelSkillEnabled": true, "CancelX": 99.9, "CancelY": 50}])");
  auto chip = [] { return shown()[1]; };  // "Space" sorts after "Q"
  // A cancel point at 99.9 percent is pixel 999, and rebuild sets the geometry before the items
  // are placed, so the chip still reaches past the edge.
  EXPECT_GT(chip().rect.right(), 1000.0);
  // The same numbers again are enough: the clamp must not depend on the size having changed.
  kmmOverlaySetGeometry(100, 100, 1000, 500);
  EXPECT_TRUE(near(chip().rect.right(), 1000)) << describe(shown());
}

TEST(KmmOverlay, OpacityVisibilityAndTheSetting) {
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])");
  const int32_t stored = confGetI32("lkv.key_controls_overlay_opacity");
  kmmOverlaySetTransparency(50);
  EXPECT_EQ(shown().size(), 1u);
  for (auto it = overlay().itemPlacements.cbegin(); it != overlay().itemPlacements.cend(); ++it)
    EXPECT_EQ(it.key()->property("controlOpacity").toDouble(), 0.5);
  kmmOverlayRebuild(kmmCtx().currentCfg);
  for (auto it = overlay().itemPlacements.cbegin(); it != overlay().itemPlacements.cend(); ++it)
    EXPECT_EQ(it.key()->property("controlOpacity").toDouble(), 0.5) << "later items too";
  // The new opacity applies to the overlay only; the stored setting keeps its value.
  EXPECT_EQ(confGetI32("lkv.key_controls_overlay_opacity"), stored);

  // With true as its second argument the call also writes the setting.
  kmmOverlayToggleVisibility(false, true);
  EXPECT_FALSE(overlay().overlayWindow->isVisible());
  EXPECT_FALSE(confGetBool("lkv.key_controls_overlay_enabled"));
  kmmOverlayToggleVisibility(true, true);
  EXPECT_TRUE(overlay().overlayWindow->isVisible());
  EXPECT_TRUE(confGetBool("lkv.key_controls_overlay_enabled"));

  // The side bar's switch and the shortcut turn key mapping off at both places, and the chips with it:
  // they show what keys do only while keys are mapped.
  KmmBackend backend;
  backend.setKeyMappingState(false);
  // The state is kept in two places, the input mapping's context and the key mapping's own, and
  // both have to follow the switch.
  EXPECT_FALSE(imapCtx()->keyMappingEnabled);
  EXPECT_FALSE(kmmCtx().keyMappingEnabled);
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "key mapping off";
  // True asks for the overlay to show but does not overrule key mapping being off.
  kmmOverlayUpdateVisibility(true);
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "key mapping off";
  backend.setKeyMappingState(true);
  EXPECT_TRUE(imapCtx()->keyMappingEnabled);
  EXPECT_TRUE(overlay().overlayWindow->isVisible()) << "key mapping on again";
  EXPECT_FALSE(kmmToggleKeyMapping());
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "the shortcut";
  EXPECT_TRUE(kmmToggleKeyMapping());
  EXPECT_TRUE(overlay().overlayWindow->isVisible()) << "the shortcut again";
  // Key mapping on does not show an overlay the user switched off.
  kmmOverlayToggleVisibility(false, false);
  EXPECT_FALSE(kmmToggleKeyMapping());
  EXPECT_TRUE(kmmToggleKeyMapping());
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "the overlay's own setting off";
  // Switched on again so that the hidden player is the only reason left for the overlay to be
  // hidden.
  kmmOverlayToggleVisibility(true, false);
  player()->hide();
  kmmOverlayUpdateVisibility(true);
  EXPECT_FALSE(overlay().overlayWindow->isVisible()) << "player hidden";
  player()->show();
  kmmOverlayUpdateVisibility(true);
  EXPECT_TRUE(overlay().overlayWindow->isVisible());
}

TEST(KmmOverlay, FollowsThePlayerWindowAndShowsFirstOnce) {
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])");
  rebuild(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "B"}])");
  EXPECT_EQ(firstShows, 1);
  // The overlay keeps this offset from the player's corner: a player at (200, 120) puts it at (200
  // + 10, 120 + 40) = (210, 160).
  kmmOverlayMove(10, 40);
  player()->setPosition(200, 120);
  // The X server confirms the move later.
  for (int i = 0; i < 500 && overlay().overlayWindow->position() != QPoint(210, 160); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(overlay().overlayWindow->position(), QPoint(210, 160));
}

TEST(KmmOverlay, WithoutCompositorTheWindowIsCutToItsItems) {
  player();
  ASSERT_FALSE(kmmOverlayHasCompositor());
  rebuild(R"([{"Type": "Tap", "X": 20, "Y": 20, "Key": "A"}, {"Type": "Tap", "X": 70, "Y": 60, "Key": "Space"}])");
  const QRegion mask = overlay().overlayWindow->mask();
  // Each chip edge to edge, less its rounded corners (they would show black).
  for (const Shown& s : shown()) {
    // QRect::right() and bottom() name the last pixel inside, so one less is still on the chip.
    // The middle of each side must be covered, the two corner pixels tested must not.
    const QRect chip = s.rect.toRect();
    EXPECT_TRUE(mask.contains(QPoint(chip.left() + 1, chip.center().y())) && mask.contains(QPoint(chip.right() - 1, chip.center().y())) &&
                mask.contains(QPoint(chip.center().x(), chip.top() + 1)) && mask.contains(QPoint(chip.center().x(), chip.bottom() - 1)))
        << describe(shown());
    EXPECT_FALSE(mask.contains(chip.topLeft()) || mask.contains(chip.bottomRight())) << describe(shown());
  }
  // (210, 105) lies 10 pixels right of and 5 below the centre of the "A" chip at (200, 100), so it
  // checks the chip's inside and not just its rim.
  EXPECT_TRUE(mask.contains(QPoint(21 * 10, 21 * 5)));
  EXPECT_FALSE(mask.contains(QPoint(500, 250))) << "the game shows between the chips";
  // A D-pad paints its four chips only: its middle stays out of the mask. Its size follows the
  // player's render area.
  QQmlComponent backend(uiGetQmlEngine());
  // The D-pad takes the render area from plrBackend, so an object with just that property is
  // enough. It has to be set before the rebuild that sizes the D-pad.
  backend.setData("import QtQml 2.15; QtObject { property var glWinRect: [0, 0, 1000, 500] }", QUrl());
  uiSetContextProperty(QStringLiteral("plrBackend"), backend.create());
  rebuild(R"([{"Type": "Dpad", "X": 50, "Y": 50, "XRadius": 20, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"}])");
  const std::vector<Shown> dpad = shown();
  ASSERT_EQ(dpad.size(), 1u);
  const QRegion dpadMask = overlay().overlayWindow->mask();
  EXPECT_TRUE(dpadMask.contains(QPoint(int(dpad[0].rect.center().x()), int(dpad[0].rect.top()) + 5))) << "the up chip";
  EXPECT_FALSE(dpadMask.contains(dpad[0].rect.center().toPoint())) << describe(dpad);
}

TEST(KmmOverlay, WhatTheUserSees) {
  rebuild(R"([{"Type": "Tap", "X": 15, "Y": 20, "Key": "Space"},
              {"Type": "Tap", "X": 30, "Y": 20, "Key": "MouseLButton"},
              {"Type": "Dpad", "X": 20, "Y": 65, "XRadius": 10, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"},
              {"Type": "Rotate", "X": 50, "Y": 30, "XRadius": 6, "KeyClock": "E", "KeyAntiClock": "Q"},
              {"Type": "FreeLook", "X": 50, "Y": 70, "DeviceType": 0, "KeyUp": "Up", "KeyDown": "Down", "KeyLeft": "Left", "KeyRight": "Right"},
              {"Type": "MOBADpad", "X": 80, "Y": 70, "KeyCancel": "C", "IsCancelSkillEnabled": true, "CancelX": 90, "CancelY": 20},
              {"Type": "MOBASkill", "X": 75, "Y": 40, "KeyActivate": "Ctrl + Oem1"}])");
  ASSERT_TRUE(lkvtest::uiShowAndWait(overlay().overlayWindow));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(overlay().overlayWindow->grabWindow(), "kmm_overlay_items").empty());
}

// A control of several chips and pictures keeps them apart in a narrow render area (portrait), at a
// small radius and with wide key texts: a D-pad's square or a Rotate's bar from its radius in percent
// of that width would be smaller than its chips side by side, and the free look's chips stand around
// its keyboard, not over the keys drawn on it.
TEST(KmmOverlay, AControlsChipsAndPicturesStandApart) {
  // Called first for its uiInit, before the QML engine is asked for.
  player();
  struct Case {
    const char* what;
    const char* renderArea;
    std::string controls;
    // The expected counts give the overlap checks their meaning: with a chip or picture missing
    // there would be nothing to overlap, and the case would pass.
    size_t chips;
    size_t pictures;
  };
  const Case cases[] = {
      {"D-pad, portrait", "[0, 0, 240, 430]",
       R"([{"Type": "Dpad", "X": 50, "Y": 50, "XRadius": 10, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "Space"}])", 4, 0},
      {"Rotate, portrait", "[0, 0, 240, 430]",
       R"([{"Type": "Rotate", "X": 50, "Y": 50, "XRadius": 6, "KeyClock": "E", "KeyAntiClock": "Q"}])", 2, 2},
      {"Rotate, radius 1", "[0, 0, 1000, 500]",
       R"([{"Type": "Rotate", "X": 50, "Y": 50, "XRadius": 1, "KeyClock": "Num9", "KeyAntiClock": "Num7"}])", 2, 2},
      {"free look, arrow keys", "[0, 0, 1000, 500]",
       R"([{"Type": "FreeLook", "X": 50, "Y": 50, "DeviceType": 0, "KeyUp": "Up", "KeyDown": "Down", "KeyLeft": "Left", "KeyRight": "Right"}])",
       4, 1},
      {"free look, wide key texts", "[0, 0, 240, 430]",
       R"([{"Type": "FreeLook", "X": 50, "Y": 50, "DeviceType": 0, "KeyUp": "Num8", "KeyDown": "Num2", "KeyLeft": "Ctrl + Num4", "KeyRight": "Num6"}])",
       4, 1},
      {"free look, one key", "[0, 0, 1000, 500]", R"([{"Type": "FreeLook", "X": 50, "Y": 50, "DeviceType": 0, "KeyUp": "Up"}])", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QQmlComponent backend(uiGetQmlEngine());
    backend.setData(QByteArray("import QtQml 2.15; QtObject { property var glWinRect: ") + c.renderArea + " }", QUrl());
    // Replaced for each case before its rebuild, since the control's size follows this render
    // area: a radius of 10 percent in a width of 240 is only 24 pixels.
    uiSetContextProperty(QStringLiteral("plrBackend"), backend.create());
    rebuild(c.controls);
    ASSERT_EQ(overlay().itemPlacements.size(), 1);
    QQuickItem* control = overlay().itemPlacements.cbegin().key();
    // Its visible chips and pictures, in window pixels, however deep they lie.
    std::vector<QRectF> chips;
    std::vector<QQuickItem*> pictures;
    const QList<QQuickItem*> top = control->childItems();
    // A depth-first walk with its own stack. The order does not matter, as the items are only
    // compared with each other, and a hidden item is dropped with everything below it.
    std::vector<QQuickItem*> walk(top.begin(), top.end());
    while (!walk.empty()) {
      QQuickItem* item = walk.back();
      walk.pop_back();
      if (!item->isVisible()) continue;
      if (QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("KmmOverlayItem_QMLTYPE")))
        chips.push_back(item->mapRectToScene(item->boundingRect()));
      else if (item->inherits("QQuickImage"))
        pictures.push_back(item);
      for (QQuickItem* child : item->childItems()) walk.push_back(child);
    }
    ASSERT_EQ(chips.size(), c.chips);
    ASSERT_EQ(pictures.size(), c.pictures);
    for (size_t i = 0; i < chips.size(); ++i)
      for (size_t j = i + 1; j < chips.size(); ++j)
        EXPECT_FALSE(chips[i].intersects(chips[j])) << "chips " << i << " and " << j << " overlap in " << control->width();
    // No pixel a picture draws lies under a chip.
    for (QQuickItem* picture : pictures) {
      const QRectF at = picture->mapRectToScene(picture->boundingRect());
      // Without a minimum size, a picture of no width would have no pixels and pass the count
      // below.
      ASSERT_GT(at.width(), 4.0) << "a picture shrunk to nothing";
      // QImage reads resources as ":/path", while the item's source is a URL, so only its path is
      // taken. Stretching the image to the item's size makes its pixel (x, y) match the scene
      // position at.topLeft() + (x, y).
      const QImage drawn = QImage(QLatin1Char(':') + picture->property("source").toUrl().path())
                               .scaled(at.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      ASSERT_FALSE(drawn.isNull());
      // A pixel counts when it is at least half opaque, so soft edges are ignored, and each chip
      // is taken 1 pixel smaller on every side, so mere touching does not count. Adding 0.5 gives
      // the pixel's centre.
      int under = 0;
      for (const QRectF& chip : chips)
        for (int y = 0; y < drawn.height(); ++y)
          for (int x = 0; x < drawn.width(); ++x)
            under += qAlpha(drawn.pixel(x, y)) >= 128 && chip.adjusted(1, 1, -1, -1).contains(at.topLeft() + QPointF(x + 0.5, y + 0.5));
      EXPECT_EQ(under, 0) << "pixels of " << picture->property("source").toString().toStdString() << " lie under a chip";
    }
  }
}
