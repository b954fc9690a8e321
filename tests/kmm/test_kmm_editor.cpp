// The key-mapping editor with its real window and items (offscreen) and hooks that record what the
// player is asked to do: sizing, opening and closing, the scheme list, new controls, Swipe groups,
// the first edit of a provider's scheme, saving and discarding.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "kmm_test_env.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_types.h"

namespace {

using namespace kmmtest;

std::vector<std::string>& hookCalls() {
  static std::vector<std::string> calls;
  return calls;
}
bool maximizedBefore = false;

std::string rectText(int x, int y, int w, int h) {
  return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
}

// Hooks that record each call of the player's window functions.
KmmPlayerHooks recordingHooks() {
  KmmPlayerHooks hooks;
  hooks.setMainWindowGeometry = [](int x, int y, int width, int height) {
    hookCalls().push_back("geometry " + rectText(x, y, width, height));
  };
  hooks.restoreFromMaximized = [] {
    hookCalls().push_back("restore");
    return maximizedBefore;
  };
  hooks.showMaximized = [] { hookCalls().push_back("maximized"); };
  hooks.adsEditorWindowClosed = [] { hookCalls().push_back("ads"); };
  return hooks;
}

QQuickWindow* playerWindow() {
  static QQuickWindow* window = [] {
    guiApp();
    rendererReplay();  // the configuration
    uiInit();
    kmmCreateBackend();
    auto* w = new QQuickWindow();
    w->setGeometry(40, 30, 640, 394);
    kmmOverlayInit(w, {});
    kmmEditorCreateComponents(w);
    kmmSetPlayerHooks(recordingHooks());
    return w;
  }();
  return window;
}

class KmmEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    playerWindow();
    startWithoutFiles();
    kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
    hookCalls().clear();
    maximizedBefore = false;
  }
  void TearDown() override {
    kmmEditorClose();
    delete window_;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static std::string package(const std::string& hint) {
    static int n = 0;
    return "com.example.editor" + hint + std::to_string(++n);
  }
  // The package's files are read as it comes to the front.
  void front(const std::string& p) { kmmOnActivityDisplayed(p); }
  // The editor window made as the side bar makes it, then opened.
  void open() {
    QQmlComponent component(uiGetQmlEngine(), QUrl(QStringLiteral("qrc:/KmmEditorWindow.qml")));
    window_ = qobject_cast<QQuickWindow*>(component.create());
    ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
    window_->setParent(playerWindow());
    window_->setTransientParent(playerWindow());
    kmmEditorStart(true);
    QMetaObject::invokeMethod(window_, "fRelayoutWindow");
  }
  KmmCfg& working() { return kmmEditorCtx().workingCfg; }
  std::vector<std::string> workingNames() {
    std::vector<std::string> names;
    for (const KmmScheme& s : working().ControlSchemes) names.push_back(s.Name.toStdString() + (s.BuiltIn ? "*" : ""));
    return names;
  }
  QString activeName() { return kmmCfgActiveScheme(working()).Name; }
  QVariant prop(const char* name) { return window_->property(name); }
  QQuickItem* itemOf(KmmControl* control) { return kmmEditorCtx().visualItems.value(control).data(); }

  QQuickWindow* window_ = nullptr;
};

TEST(KmmEditorSizing, PlayerWindowFillsTheScreenBesideThePanel) {
  struct Case {
    const char* what;
    QRect available, player, restore;
    bool keep;
    QRect wantPlayer, wantRestore;
  };
  const Case cases[] = {
      {"wide screen", {0, 0, 1920, 1040}, {400, 200, 1280, 754}, {}, false, {0, 46, 1694, 993}, {400, 200, 1280, 754}},
      {"height bound, offset screen", {100, 50, 1920, 700}, {300, 300, 1280, 754}, {}, false, {300, 50, 1186, 700},
       {300, 300, 1280, 754}},
      // Relayout in portrait: the restore height stays and its centre stays at 400 + 1280 / 2.
      {"portrait relayout", {0, 0, 1920, 1040}, {0, 46, 594, 1040}, {400, 200, 1280, 754}, true, {0, 0, 594, 1040},
       {823, 200, 434, 754}},
  };
  for (const Case& c : cases) {
    const KmmEditorGeometry g = kmmEditorComputeWindowSize(c.available, c.player, c.restore, c.keep);
    EXPECT_EQ(g.player, c.wantPlayer) << c.what << ": " << g.player.x() << "," << g.player.y() << " "
                                      << g.player.width() << "x" << g.player.height();
    EXPECT_EQ(g.restore, c.wantRestore) << c.what << ": " << g.restore.x() << " " << g.restore.width();
  }
}

TEST_F(KmmEditorTest, OpeningSizesThePlayerAndClosingGivesEverythingBack) {
  const std::string p = package("open");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])");
  front(p);
  struct Case {
    bool maximized;
    bool overlayEnabled;
    std::vector<std::string> atClose;
  };
  const QRect screen = playerWindow()->screen()->availableGeometry();
  const KmmEditorGeometry g = kmmEditorComputeWindowSize(screen, playerWindow()->geometry(), {}, false);
  const std::string restore = "geometry " + rectText(40, 30, 640, 394);
  for (const Case& c : {Case{false, false, {restore, "ads"}}, Case{true, true, {restore, "ads", "maximized"}}}) {
    hookCalls().clear();
    maximizedBefore = c.maximized;
    confSetBool("lkv.key_controls_overlay_enabled", c.overlayEnabled);
    kmmOverlayToggleVisibility(true, false);
    const int holds = UiDialogWindow::shortcutHolds();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(UiDialogWindow::shortcutHolds(), holds + 1) << "the player's shortcuts are off while editing";
    EXPECT_FALSE(kmmOverlayState().enabled) << "the overlay is hidden while editing";
    EXPECT_EQ(hookCalls(), (std::vector<std::string>{"restore", "geometry " + rectText(g.player.x(), g.player.y(),
                                                                                       g.player.width(), g.player.height())}));
    EXPECT_TRUE(itemOf(working().ControlSchemes.front().GameControls[0].get()));
    hookCalls().clear();
    kmmEditorClose();
    EXPECT_EQ(hookCalls(), c.atClose);
    EXPECT_EQ(kmmOverlayState().enabled, c.overlayEnabled);
    EXPECT_EQ(UiDialogWindow::shortcutHolds(), holds);
    EXPECT_TRUE(kmmEditorCtx().visualItems.isEmpty());
    EXPECT_FALSE(kmmEditorCtx().editorWindow);
    delete window_;
    window_ = nullptr;
  }
}

TEST_F(KmmEditorTest, NoWindowOrNoContentChangesNoGeometry) {
  lkvtest::LogCapture log;
  kmmEditorStart(true);
  EXPECT_EQ(log.count(XLOG_E, "no editor window"), 1);
  EXPECT_TRUE(hookCalls().empty());

  // A player window without content to keep the aspect of.
  const QRect saved = playerWindow()->geometry();
  playerWindow()->setGeometry(40, 30, 34, 20);
  ASSERT_NO_FATAL_FAILURE(open());
  playerWindow()->setGeometry(saved);
  EXPECT_EQ(hookCalls(), std::vector<std::string>{"restore"});
  EXPECT_EQ(log.count(XLOG_W, "geometry kept"), 1);
  kmmEditorClose();

  // A player that gave no hooks: each call is a W line, and the editor still opens and closes.
  KmmPlayerHooks none;
  kmmSetPlayerHooks(none);
  delete window_;
  hookCalls().clear();
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(kmmEditorCtx().editorWindow);
  kmmEditorClose();
  for (const char* hook : {"restoreFromMaximized", "setMainWindowGeometry", "adsEditorWindowClosed"})
    EXPECT_GE(log.count(XLOG_W, std::string("no ") + hook + " hook"), 1) << hook;
  EXPECT_TRUE(hookCalls().empty());
  // The recording hooks again, for the other tests.
  kmmSetPlayerHooks(recordingHooks());
}

TEST_F(KmmEditorTest, ARelayoutInPortraitKeepsTheRestoreCentre) {
  front(package("relayout"));
  ASSERT_NO_FATAL_FAILURE(open());
  const QRect screen = playerWindow()->screen()->availableGeometry();
  const QRect landscape(40, 30, 640, 394);
  // The player turned portrait while the editor is open.
  const QRect saved = playerWindow()->geometry();
  playerWindow()->setGeometry(0, 0, 214, 394);
  hookCalls().clear();
  kmmEditorRelayoutWindow();
  playerWindow()->setGeometry(saved);
  const KmmEditorGeometry g = kmmEditorComputeWindowSize(screen, QRect(0, 0, 214, 394), landscape, true);
  EXPECT_EQ(hookCalls(), std::vector<std::string>{"geometry " + rectText(g.player.x(), g.player.y(), g.player.width(),
                                                                           g.player.height())});
  hookCalls().clear();
  kmmEditorClose();
  ASSERT_FALSE(hookCalls().empty());
  // Height 394 kept; width (394 - 34) * 180 / 360 + 34 = 214, centred where the landscape window was.
  EXPECT_EQ(hookCalls().front(), "geometry " + rectText(40 + (640 - 214) / 2, 30, 214, 394));
}

TEST(KmmEditorSchemes, NamesSortCaseInsensitivelyWithPrefixesFirst) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {{"alpha", "Beta", true}, {"Beta", "alpha", false}, {"Car", "car", false},
                        {" car ", "Cart", true}, {"Cart", "car", false},  {"", "a", true}};
  for (const Case& c : cases)
    EXPECT_EQ(kmmSchemeNameLess(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.less) << c.a << " < " << c.b;
}

TEST_F(KmmEditorTest, OpeningKeepsTheSchemeInUse) {
  struct Case {
    const char* what;
    std::initializer_list<SchemeRow> rows;
    std::vector<std::string> names;  // arranged; * built in
    const char* active;
  };
  const Case cases[] = {
      {"none selected: the first in the file", {{"zed", false, false, 1}, {"Alpha", false, false, 2}, {"Mid", true, false, 3}},
       {"Mid*", "Alpha", "zed"}, "zed"},
      {"two selected: the one the file made active", {{"Alpha", false, true, 1}, {"Zed", false, true, 2}}, {"Alpha", "Zed"}, "Zed"},
      {"built-in first, prefix first", {{"Car", false, false, 1}, {"Cart", true, true, 2}, {"car x", true, false, 3}},
       {"car x*", "Cart*", "Car"}, "Cart"},
  };
  for (const Case& c : cases) {
    const std::string p = package("arrange");
    lkvtest::writeFile(baseFile(p), schemesText(c.rows));
    front(p);
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(workingNames(), c.names) << c.what;
    EXPECT_EQ(activeName().toStdString(), c.active) << c.what;
    const QVariantList info = kmmGetEditorSchemes();
    EXPECT_EQ(info[1].toStringList().value(info[0].toInt()).toStdString(), c.active) << c.what;
    // Saved and read again, the same scheme is in use.
    kmmEditorSaveAndReload();
    EXPECT_EQ(QString::fromStdString(kmmGetSelectedSchemeName(p)).toStdString(), c.active) << c.what;
    EXPECT_EQ(activeName().toStdString(), c.active) << c.what;
    kmmEditorClose();
    delete window_;
    window_ = nullptr;
  }
}

TEST_F(KmmEditorTest, ADropWithoutSchemesMakesCustomAndTheItemStandsOnItsPoint) {
  const std::string p = package("drop");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(working().activeSchemeIndex, -1);
  QVariant entry;
  QMetaObject::invokeMethod(window_, "fCreateControl", Q_RETURN_ARG(QVariant, entry),
                            Q_ARG(QVariant, window_->property("pPalette").toList()[0]), Q_ARG(QVariant, 30.0),
                            Q_ARG(QVariant, 40.0));
  auto* item = qvariant_cast<QQuickItem*>(entry);
  ASSERT_NE(item, nullptr);

  EXPECT_EQ(workingNames(), std::vector<std::string>{"Custom"});
  const KmmScheme& custom = working().ControlSchemes.front();
  EXPECT_TRUE(custom.Selected && custom.IsCategoryVisible && !custom.BuiltIn);
  EXPECT_EQ(prop("pSchemeNames").toStringList(), QStringList{"Custom"});
  EXPECT_EQ(prop("pSchemeIndex").toInt(), 0);
  EXPECT_EQ(prop("pBuiltinIndex").toInt(), 0);
  ASSERT_EQ(custom.GameControls.size(), 1u);
  auto* tap = dynamic_cast<KmmControlTap*>(custom.GameControls[0].get());
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(tap->x(), 30.0);
  EXPECT_EQ(tap->y(), 40.0);
  EXPECT_EQ(itemOf(tap), item);
  EXPECT_TRUE(prop("pEnableSave").toBool());
  EXPECT_EQ(item->parentItem(), window_->contentItem());
  EXPECT_TRUE(item->isVisible());
  const QRectF canvas = prop("pCanvasRect").toRectF();
  EXPECT_NEAR(item->x() + item->width() / 2, canvas.x() + canvas.width() * 0.3, 0.5);
  EXPECT_NEAR(item->y() + item->height() / 2, canvas.y() + canvas.height() * 0.4, 0.5);

  // The key field shows element 0, or element 1 on the gamepad tab.
  tap->setKey({QStringLiteral("Q"), QStringLiteral("GamepadA")});
  QObject* text = item->findChild<QObject*>(QStringLiteral("keyText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("Q"));
  kmmEditorSetGamepadTabSelected(true);
  EXPECT_EQ(text->property("text").toString(), QString::fromStdString(kmmKeyToUnicodeKey("GamepadA")));
  EXPECT_FALSE(kmmCtx().editing);
  kmmEditorSetGamepadTabSelected(false);
  EXPECT_TRUE(kmmCtx().editing);

  // Deleted: the item goes, the scheme stays empty.
  kmmEditorDeleteControl(tap);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(custom.GameControls.empty());
  EXPECT_TRUE(kmmEditorCtx().visualItems.isEmpty());
}

TEST_F(KmmEditorTest, SwipesWithOneStartShareAnItemAndOtherTypesStayUnshown) {
  // The Swipe view comes with the other control types' views: a small stand-in here.
  QQmlComponent swipeView(uiGetQmlEngine());
  swipeView.setData(R"(import QtQuick 2.15
Item {
    property QtObject pKmmControl: null
    property QtObject pKmmControlUp: null
    property QtObject pKmmControlDown: null
    property QtObject pKmmControlLeft: null
    property QtObject pKmmControlRight: null
    property int pLoads: 0
    function fLoadControlProp(gamepad) { pLoads++ }
})",
                    QUrl(QStringLiteral("qrc:/KmmEditorSwipeStandIn.qml")));
  ASSERT_TRUE(swipeView.isReady()) << swipeView.errorString().toStdString();
  QQmlComponent* saved = kmmEditorCtx().components[QStringLiteral("Swipe")];
  kmmEditorCtx().components[QStringLiteral("Swipe")] = &swipeView;

  const std::string p = package("swipe");
  const std::string swipe = R"({"Type": "Swipe", "X1": 50, "Y1": 50, )";
  const std::string path = lkvtest::writeSchemeFile(dataDir(), p,
                                                    "[" + swipe + R"("X2": 50.004, "Y2": 20, "Key": "W"},)" +  // up
                                                        swipe + R"("X2": 50, "Y2": 80, "Key": "S"},)" +       // down
                                                        swipe + R"("X2": 20, "Y2": 50, "Key": "A"},)" +       // left
                                                        swipe + R"("X2": 80, "Y2": 50, "Key": "D"},)" +       // right
                                                        swipe + R"("X2": 50, "Y2": 10, "Key": "E"},)" +       // up again
                                                        R"({"Type": "Swipe", "X1": 10, "Y1": 10, "X2": 10, "Y2": 30, "Key": "Z"},
                                                            {"Type": "MouseZoom", "X1": 40, "Y1": 40, "X2": 60, "Y2": 60},
                                                            {"Type": "State", "X": 5, "Y": 5, "Key": "Tab", "Name": "s", "Model": "Toggle"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const auto& controls = kmmCfgActiveScheme(working()).GameControls;
  ASSERT_EQ(controls.size(), 8u);
  QQuickItem* group = itemOf(controls[1].get());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->property("pKmmControlUp").value<QObject*>(), controls[4].get()) << "the later one wins the slot";
  EXPECT_EQ(group->property("pKmmControlDown").value<QObject*>(), controls[1].get());
  EXPECT_EQ(group->property("pKmmControlLeft").value<QObject*>(), controls[2].get());
  EXPECT_EQ(group->property("pKmmControlRight").value<QObject*>(), controls[3].get());
  EXPECT_EQ(group->property("pLoads").toInt(), 1);
  for (int k : {2, 3, 4}) EXPECT_EQ(itemOf(controls[size_t(k)].get()), group);
  EXPECT_EQ(itemOf(controls[0].get()), nullptr) << "the earlier Up has no item";
  QQuickItem* other = itemOf(controls[5].get());
  EXPECT_TRUE(other && other != group);
  EXPECT_EQ(itemOf(controls[6].get()), nullptr);
  EXPECT_EQ(itemOf(controls[7].get()), nullptr);
  EXPECT_EQ(kmmEditorCtx().visualItems.size(), 5);

  // The group's item goes with its last control only.
  QPointer<QQuickItem> shared = group;
  for (int k : {4, 3, 2}) {
    kmmEditorDeleteControl(controls[size_t(k)].get());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shared) << "deleted up to " << k;
  }
  kmmEditorDeleteControl(controls[1].get());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(shared);

  // What has no item is still written.
  kmmEditorSave();
  const std::string written = lkvtest::readFile(userFile(p));
  for (const char* kept : {R"("Key" : "W")", R"("Type" : "MouseZoom")", R"("Type" : "State")"})
    EXPECT_NE(written.find(kept), std::string::npos) << kept << " in " << written;
  kmmEditorCtx().components[QStringLiteral("Swipe")] = saved;
  kmmEditorClose();
}

TEST_F(KmmEditorTest, TheFirstEditOfAProvidersSchemeKeepsItsCopyForReset) {
  const std::string p = package("builtin");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 10}, {"B", false, false, 20}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(prop("pEnableSave").toBool());
  EXPECT_FALSE(prop("pEnableReset").toBool());
  auto* tap = dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get());
  ASSERT_NE(tap, nullptr);
  tap->setX(55);
  tap->setY(44);  // a second edit adds no second copy
  EXPECT_TRUE(prop("pEnableSave").toBool());
  EXPECT_FALSE(prop("pEnableReset").toBool());
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"A", "B", "A*"}));
  EXPECT_FALSE(working().ControlSchemes.back().Selected);

  kmmEditorSaveAndReload();
  {
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    std::vector<std::string> runtime;
    for (const KmmScheme& s : kmmCtx().currentCfg.ControlSchemes) runtime.push_back(s.Name.toStdString() + (s.BuiltIn ? "*" : ""));
    EXPECT_EQ(runtime, (std::vector<std::string>{"A", "B", "A*"}));
  }
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"A*", "A", "B"}));
  EXPECT_EQ(activeName(), QStringLiteral("A"));
  EXPECT_FALSE(kmmCfgActiveScheme(working()).BuiltIn);
  EXPECT_TRUE(prop("pEnableReset").toBool());
}

TEST_F(KmmEditorTest, DiscardedEditsLeaveTheFileAsItWas) {
  const std::string p = package("discard");
  const std::string path = lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])", true);
  const std::string before = lkvtest::readFile(path);
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  auto* tap = dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get());
  tap->setX(70);
  kmmEditorGetNewControl(nullptr, QStringLiteral("Scroll"));
  EXPECT_TRUE(prop("pEnableSave").toBool());
  kmmEditorClose();
  EXPECT_EQ(lkvtest::readFile(path), before);
  delete window_;
  window_ = nullptr;

  ASSERT_NO_FATAL_FAILURE(open());
  const auto& controls = kmmCfgActiveScheme(working()).GameControls;
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(dynamic_cast<KmmControlTap*>(controls[0].get())->x(), 20.0);
}

}  // namespace
