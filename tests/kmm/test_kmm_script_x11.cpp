// The key-mapping editor's key entry with a gamepad and its script editor, with the real editor windows
// on a virtual X display: gamepad keys reach a focused key field as the player's gamepad callback hands
// them over, and the pointer over the game picture shows in a tooltip and goes into the script.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QPointer>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "kmm_editor_window.h"
#include "kmm_test_env.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"

namespace {

using namespace kmmtest;

// The render area on the screen the player reports: 810 x 500 pixels at (100, 50), so that the pixel
// 100 to its right is 12.345679 % of its width.
constexpr UiWindowRect kRender{100, 50, 910, 550};

QQuickWindow* playerWindow() {
  static QQuickWindow* window = [] {
    QQuickWindow* w = makePlayerWindow(QRect(40, 30, 900, 560));
    KmmPlayerHooks hooks;
    hooks.setMainWindowGeometry = [](int, int, int, int) {};
    hooks.restoreFromMaximized = [] { return false; };
    hooks.showMaximized = [] {};
    hooks.adsEditorWindowClosed = [] {};
    hooks.renderScreenRect = [] { return kRender; };
    kmmSetPlayerHooks(hooks);
    return w;
  }();
  return window;
}

QStringList keysOf(QObject* control, const char* property = "key") {
  return control->property(property).toStringList();
}

class KmmScriptEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    playerWindow();
    startWithoutFiles();
    kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
    static int n = 0;
    const std::string package = "com.example.script" + std::to_string(++n);
    lkvtest::writeSchemeFile(dataDir(), package,
                             R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "Q"},
                                 {"Type": "Dpad", "X": 30, "Y": 60, "KeySpeedModifier1": "Z"},
                                 {"Type": "Script", "X": 70, "Y": 40, "Key": "T", "Commands": ["wait 100", "tap 1 2"]}])");
    kmmOnActivityDisplayed(package);
    editor_ = openEditorWindow(playerWindow());
    ASSERT_NE(editor_, nullptr);
    editor_->requestActivate();
    for (const auto& control : kmmCfgActiveScheme(kmmEditorCtx().workingCfg).GameControls)
      controls_.push_back(control.get());
    ASSERT_EQ(controls_.size(), 3u);
  }
  void TearDown() override {
    kmmEditorClose();
    delete editor_;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QQuickItem* itemOf(int control) { return kmmEditorCtx().visualItems.value(controls_[size_t(control)]).data(); }
  QQuickItem* keyFieldOf(QQuickItem* item) { return findIn(item, QStringLiteral("keyField")); }

  QQuickWindow* editor_ = nullptr;
  std::vector<KmmControl*> controls_;  // Tap, Dpad, Script
};

bool gamepadKey(QWindow* window, const char* name, bool down) {
  return kmmEditorOnGamepadKey(window, down ? KeyDown : KeyUp, uiKeyCodeFromName(name), 0);
}

TEST_F(KmmScriptEditorTest, GamepadKeysReachTheFocusedKeyField) {
  // The Dpad's settings window: its key field of the first speed modifier.
  QQuickWindow* panel = nullptr;
  QVariant opened;
  QMetaObject::invokeMethod(itemOf(1), "fOpenSettings", Q_RETURN_ARG(QVariant, opened));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (panel = lkvtest::uiFindWindow(QStringLiteral("controlSettingsWin"))); }));
  QQuickItem* row = findItem(panel, QStringLiteral("row_keySpeedModifier1"));
  ASSERT_NE(row, nullptr);
  QQuickItem* panelField = keyFieldOf(row);
  QQuickItem* tapField = keyFieldOf(itemOf(0));
  ASSERT_TRUE(panelField && tapField);

  enum Focus { kNone, kTapItem, kPanel };
  struct Event {
    const char* name;
    bool down;
    bool onPanel = false;  // the event's window: the settings window, else the editor window
  };
  struct Case {
    const char* what;
    bool gamepadTab;
    Focus focus;
    std::vector<Event> events;
    bool lastConsumed;
    QStringList tapKeys, panelKeys;
    QString tapShows;  // what the Tap's field shows afterwards
    bool analogSwallowed;
  };
  // A key list reads back with both bindings, the gamepad one empty.
  const QStringList tapBefore{"Q", ""}, panelBefore{"Z", ""};
  const Case cases[] = {
      {"keyboard tab", false, kTapItem, {{"GamepadA", true}}, false, tapBefore, panelBefore, "Q", true},
      {"A then LB", true, kTapItem, {{"GamepadA", true}, {"GamepadLeftShoulder", true}}, false,
       {"Q", "GamepadA + GamepadLeftShoulder"}, panelBefore, "A + LB", true},
      {"three held", true, kTapItem, {{"GamepadA", true}, {"GamepadB", true}, {"GamepadX", true}}, false,
       {"Q", "GamepadB + GamepadX"}, panelBefore, "B + X", true},
      {"a release leaves the rest", true, kTapItem,
       {{"GamepadA", true}, {"GamepadB", true}, {"GamepadB", false}, {"GamepadX", true}}, false,
       {"Q", "GamepadA + GamepadX"}, panelBefore, "A + X", true},
      {"Start and Back", true, kTapItem, {{"GamepadStart", true}, {"GamepadBack", true}}, false, tapBefore, panelBefore,
       "", true},
      {"panel's own event", true, kPanel, {{"GamepadY", true, true}}, true, tapBefore, {"Z", "GamepadY"}, "", false},
      {"another window's event", true, kPanel, {{"GamepadY", true}}, false, tapBefore, {"Z", "GamepadY"}, "", false},
      {"no focus", true, kNone, {{"GamepadA", true}}, false, tapBefore, panelBefore, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kmmCtx().backend->setGamepadTabSelected(c.gamepadTab);
    kmmCtx().pressedGamepadKeys.clear();
    controls_[0]->setProperty("key", tapBefore);
    controls_[1]->setProperty("keySpeedModifier1", panelBefore);
    // As the focus leaves a window: its field loses it.
    tapField->setFocus(false);
    panelField->setFocus(false);
    if (c.focus == kTapItem) tapField->forceActiveFocus();
    if (c.focus == kPanel) panelField->forceActiveFocus();
    bool consumed = false;
    for (const Event& e : c.events) consumed = gamepadKey(e.onPanel ? panel : editor_, e.name, e.down);
    EXPECT_EQ(consumed, c.lastConsumed);
    EXPECT_EQ(keysOf(controls_[0]), c.tapKeys);
    EXPECT_EQ(keysOf(controls_[1], "keySpeedModifier1"), c.panelKeys);
    EXPECT_EQ(findIn(tapField, QStringLiteral("keyText"))->property("text").toString(), c.tapShows);
    EXPECT_EQ(kmmEditorIsOpen(), c.analogSwallowed);
  }

  // A key held while the player window loses activation is not part of the next combination.
  kmmSetEditing(true);
  kmmTrackPressedKey(KeyDown, uiKeyCodeFromName("Q"), 0);
  kmmOnWindowActivated(false);
  kmmTrackPressedKey(KeyDown, uiKeyCodeFromName("W"), 0);
  EXPECT_EQ(kmmGetCurrentCombo(), QStringLiteral("W"));
}

TEST_F(KmmScriptEditorTest, PointerOnTheGamePictureGoesIntoTheScript) {
  KmmEditorContext& e = kmmEditorCtx();
  QObject* script = controls_[2];
  QQuickItem* button = findItem(editor_, QStringLiteral("editScriptButton"));
  ASSERT_NE(button, nullptr);
  lkvtest::uiClickItem(editor_, button);
  QQuickWindow* scriptEditor = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (scriptEditor = lkvtest::uiFindWindow(QStringLiteral("scriptEditor"))); }));
  QQuickItem* text = findItem(scriptEditor, QStringLiteral("scriptText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("wait 100\ntap 1 2"));
  EXPECT_FALSE(editor_->isVisible()) << "the editor steps aside";
  ASSERT_TRUE(e.pointerTooltip && e.pickSurface);
  EXPECT_EQ(e.scriptEditorWindow, scriptEditor);
  EXPECT_EQ(e.pickSurface->geometry(), QRect(100, 50, 810, 500));
  EXPECT_TRUE(e.pickSurface->flags() & Qt::WindowDoesNotAcceptFocus);
  // No compositing manager on this display: the surface shows the editor's still picture of the game.
  ASSERT_FALSE(kmmOverlayHasCompositor());
  EXPECT_NE(editor_->property("pStillGrab").toString(), QString());
  EXPECT_EQ(e.pickSurface->property("pStillGrab"), editor_->property("pStillGrab"));
  EXPECT_TRUE(e.pointerTooltip->flags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(e.pointerTooltip->flags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(e.pointerTooltip->property("pDisableWrapping").toBool());
  EXPECT_EQ(e.pointerTooltip->property("PCamColor").value<QObject*>(),
            uiGetTheme()->property("tooltips").value<QObject*>()->property("colors").value<QObject*>()
                ->property("secondary").value<QObject*>());
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return text->hasActiveFocus(); }));
  QMetaObject::invokeMethod(text, "select", Q_ARG(int, 8), Q_ARG(int, 8));  // the cursor after "wait 100"

  const UiMousePoint at{200, 300};  // 12.345679 %, 50 %
  const UiMousePoint outside{99, 300};
  struct Step {
    const char* what;
    std::function<void()> act;
    bool tooltipShown;
    QString script;
    bool textFocused;
  };
  const QString before = QStringLiteral("wait 100\ntap 1 2");
  const QString copied = QStringLiteral("wait 100 12.3457 50\ntap 1 2");
  const Step steps[] = {
      {"a move before any click shows nothing", [&] { kmmEditorOnMouseEvent(MouseMove, at, kRender, 1.0); }, false, before,
       true},
      {"a right click first only leaves the text", [&] { kmmEditorOnMouseEvent(MouseRButtonDown, at, kRender, 1.0); }, false,
       before, false},
      {"then a move shows the place", [&] { kmmEditorOnMouseEvent(MouseMove, at, kRender, 1.0); }, true, before, false},
      {"a right click copies it", [&] { kmmEditorOnMouseEvent(MouseRButtonDown, at, kRender, 1.0); }, true, copied, false},
      {"outside the game picture the tooltip hides", [&] { kmmEditorOnMouseEvent(MouseMove, outside, kRender, 1.0); },
       false, copied, false},
      {"a render area without width does nothing",
       [&] {
         kmmEditorOnMouseEvent(MouseMove, at, UiWindowRect{100, 50, 100, 550}, 1.0);
         kmmEditorOnMouseEvent(MouseRButtonDown, at, UiWindowRect{100, 50, 910, 50}, 1.0);
       },
       false, copied, false},
      {"focusing the text starts over: a move shows nothing, a right click only leaves the text",
       [&] {
         text->forceActiveFocus();
         kmmEditorOnMouseEvent(MouseMove, at, kRender, 1.0);
         kmmEditorOnMouseEvent(MouseRButtonDown, at, kRender, 1.0);
       },
       false, copied, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(e.pointerTooltip->isVisible(), s.tooltipShown);
    EXPECT_EQ(text->property("text").toString(), s.script);
    EXPECT_EQ(text->hasActiveFocus(), s.textFocused);
  }
  kmmEditorOnMouseEvent(MouseMove, at, kRender, 1.0);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return e.pointerTooltip->isVisible(); }));
  EXPECT_EQ(e.pointerTooltip->property("toolTipText").toString(), QStringLiteral("X: 12.3457, Y: 50"));
  EXPECT_EQ(e.pointerTooltip->position(), QPoint(210, 310));
  ASSERT_TRUE(lkvtest::uiWaitForFrame(e.pointerTooltip));
  const QRect shown = e.pickSurface->geometry().united(scriptEditor->geometry());
  EXPECT_GT(lkvtest::uiColourCount(lkvtest::uiGrabScreen(shown, QStringLiteral("kmm_script_editor_still"))), 4u);

  // The text's right-click menu: a selection copied and pasted at the end.
  QQuickItem* menu = findItem(scriptEditor, QStringLiteral("scriptMenu"));
  ASSERT_NE(menu, nullptr);
  const auto menuDo = [&](const char* entry) {
    QTest::mouseClick(scriptEditor, Qt::RightButton, Qt::NoModifier, text->mapToScene(QPointF(40, 6)).toPoint());
    EXPECT_TRUE(lkvtest::uiWaitFor([&] { return menu->isVisible(); }));
    lkvtest::uiClickItem(scriptEditor, findIn(menu, QString::fromLatin1(entry)));
    EXPECT_FALSE(menu->isVisible());
  };
  QMetaObject::invokeMethod(text, "select", Q_ARG(int, 0), Q_ARG(int, 4));
  menuDo("menu_copy");
  const int end = int(copied.size());
  QMetaObject::invokeMethod(text, "select", Q_ARG(int, end), Q_ARG(int, end));
  menuDo("menu_paste");
  EXPECT_EQ(text->property("text").toString(), copied + QStringLiteral("wait"));

  // Checking: a bad line keeps everything and names its index (the empty line counts) in one log
  // call (the log's writer escapes the line breaks, so it is one line of the file); a good script
  // goes into the control line by line and the window closes.
  struct Check {
    QString typed;
    bool valid;
    std::string logged;
  };
  const Check checks[] = {
      {"wait 100\n\nnot a command", false,
       "Failed to parse script command : wait 100\n\nnot a command. Error Index : 2"},
      {"tap 10 20\n\nwait 50", true, ""},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.typed.toStdString());
    lkvtest::LogCapture log(XLOG_TAG_KMM, XLOG_E);
    text->setProperty("text", c.typed);
    lkvtest::uiClickItem(scriptEditor, findItem(scriptEditor, QStringLiteral("doneButton")));
    std::vector<std::string> errors;
    for (const lkvtest::LogEntry& l : log.entries()) errors.push_back(l.text);
    if (!c.valid) {
      EXPECT_EQ(errors, std::vector<std::string>{c.logged});
      EXPECT_EQ(keysOf(script, "commands"), (QStringList{"wait 100", "tap 1 2"}));
      EXPECT_TRUE(findItem(scriptEditor, QStringLiteral("scriptError"))->isVisible());
      EXPECT_TRUE(scriptEditor->isVisible());
      EXPECT_EQ(text->property("text").toString(), c.typed);
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(keysOf(script, "commands"), (QStringList{"tap 10 20", "", "wait 50"}));
      EXPECT_TRUE(lkvtest::uiWaitFor([&] { return !lkvtest::uiFindWindow(QStringLiteral("scriptEditor")); }));
      EXPECT_TRUE(editor_->isVisible());
      EXPECT_FALSE(e.pointerTooltip || e.pickSurface);
      EXPECT_TRUE(editor_->property("pEnableSave").toBool());
    }
  }
}

// Cancel and Escape close the script window and leave the control's script as it was.
TEST_F(KmmScriptEditorTest, CancelAndEscapeCloseTheScriptUnchanged) {
  QObject* script = controls_[2];
  const std::pair<const char*, std::function<void(QQuickWindow*)>> ways[] = {
      {"Cancel", [&](QQuickWindow* w) { lkvtest::uiClickItem(w, findItem(w, QStringLiteral("cancelButton"))); }},
      // The press closes and destroys the window: the release goes to it only while it still exists,
      // as the window system sends none to a window that is gone.
      {"Escape",
       [&](QQuickWindow* w) {
         const QPointer<QQuickWindow> alive(w);
         QTest::keyPress(w, Qt::Key_Escape);
         if (alive) QTest::keyRelease(alive.data(), Qt::Key_Escape);
       }},
  };
  for (const auto& [what, close] : ways) {
    SCOPED_TRACE(what);
    lkvtest::uiClickItem(editor_, findItem(editor_, QStringLiteral("editScriptButton")));
    QQuickWindow* scriptEditor = nullptr;
    ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (scriptEditor = lkvtest::uiFindWindow(QStringLiteral("scriptEditor"))); }));
    QQuickItem* text = findItem(scriptEditor, QStringLiteral("scriptText"));
    ASSERT_TRUE(lkvtest::uiWaitFor([&] { return text->hasActiveFocus(); }));
    // A key goes where the focus is: the user presses Escape once the script window has it (an item's
    // focus is its own window's, which may not have the focus yet on a loaded machine).
    ASSERT_TRUE(lkvtest::uiWaitFor([&] { return QGuiApplication::focusWindow() == scriptEditor; }))
        << "the focus is on " << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->objectName().toStdString() : "none");
    text->setProperty("text", QStringLiteral("tap 5 5"));
    close(scriptEditor);
    EXPECT_TRUE(lkvtest::uiWaitFor([&] { return !lkvtest::uiFindWindow(QStringLiteral("scriptEditor")); }));
    EXPECT_EQ(keysOf(script, "commands"), (QStringList{"wait 100", "tap 1 2"}));
    EXPECT_TRUE(editor_->isVisible());
  }
}

}  // namespace
