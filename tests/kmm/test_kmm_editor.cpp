// The key-mapping editor with its real window and items (offscreen) and hooks that record what the
// player is asked to do: sizing, opening and closing, the scheme list, new controls, Swipe groups,
// the first edit of a provider's scheme, saving and discarding.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJSValue>
#include <QMouseEvent>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <boost/json.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_editor_schemes.h"
#include "kmm/kmm_import_model.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "kmm/kmm_popup.h"
#include "kmm_test_env.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_types.h"
#include "save_fault.h"
#include "url_recorder.h"
#include "user_saves.h"
#include "utl/utl.h"
#include "xpl/xjson.h"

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
  // Names of the runtime's current data, built-in ones marked "*", and the name of its active scheme.
  std::vector<std::string> runtimeNames(std::string* active = nullptr) {
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    KmmCfg& cfg = kmmCtx().currentCfg;
    std::vector<std::string> names;
    for (const KmmScheme& s : cfg.ControlSchemes) names.push_back(s.Name.toStdString() + (s.BuiltIn ? "*" : ""));
    if (active) *active = cfg.activeSchemeIndex == -1 ? "" : kmmCfgActiveScheme(cfg).Name.toStdString();
    return names;
  }
  // The text the editor's toast shows ("" before any).
  std::string toastText() {
    auto* toast = window_->findChild<QQuickItem*>(QStringLiteral("toast"));
    if (!toast) return "<no toast>";
    for (QQuickItem* child : toast->findChildren<QQuickItem*>())
      if (child->inherits("QQuickText"))
        return child->property("text").toString().toStdString();
    return "<no text>";
  }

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

// The window made another shape while the editor is open (the window manager resized it): the player
// is sized, and given back on closing, with the game picture's aspect, not the window's.
TEST_F(KmmEditorTest, ARelayoutKeepsTheGamePicturesAspectNotTheWindows) {
  front(package("aspect"));
  ImapContext& imap = *imapCtx();
  const auto setFrameBuffer = [&](int w, int h) {
    ImapLockGuard lock(imap.imapLock);
    imap.fbWidth = w;
    imap.fbHeight = h;
    imap.orientation = 0;
  };
  setFrameBuffer(1280, 720);
  ASSERT_NO_FATAL_FAILURE(open());
  const QRect screen = playerWindow()->screen()->availableGeometry();
  const QRect saved = playerWindow()->geometry();
  playerWindow()->setGeometry(40, 30, 900, 560);
  hookCalls().clear();
  kmmEditorRelayoutWindow();
  playerWindow()->setGeometry(saved);
  const KmmEditorGeometry g = kmmEditorComputeWindowSize(screen, QRect(40, 30, 900, 560), {}, false, 1280.0 / 720);
  ASSERT_EQ(hookCalls().size(), 1u);
  EXPECT_EQ(hookCalls().front(), "geometry " + rectText(g.player.x(), g.player.y(), g.player.width(), g.player.height()));
  EXPECT_NEAR(double(g.player.width() - 34) / (g.player.height() - 34), 1280.0 / 720, 0.01);
  // The player's own answer goes first: turned portrait, it knows before the input mapping does.
  KmmPlayerHooks turned = recordingHooks();
  turned.contentAspectRatio = [] { return 720.0 / 1280; };
  kmmSetPlayerHooks(turned);
  EXPECT_DOUBLE_EQ(kmmEditorContentRatio(QRect(0, 0, 900, 560)), 720.0 / 1280);
  kmmSetPlayerHooks(recordingHooks());
  EXPECT_DOUBLE_EQ(kmmEditorContentRatio(QRect(0, 0, 900, 560)), 1280.0 / 720);
  hookCalls().clear();
  kmmEditorClose();
  setFrameBuffer(0, 0);
  ASSERT_FALSE(hookCalls().empty());
  // The height it opened with (394) kept, the width (394 - 34) * 16 / 9 + 34 = 674 about the same centre.
  EXPECT_EQ(hookCalls().front(), "geometry " + rectText(40 + (640 - 674) / 2, 30, 674, 394));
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

// ---- The scheme box

// The tap X of each scheme in list order, * for built-in, > for the active one.
std::vector<std::string> schemesWithX(KmmCfg& cfg) {
  std::vector<std::string> out;
  int32_t i = 0;
  for (const KmmScheme& s : cfg.ControlSchemes) {
    std::string t = (i++ == cfg.activeSchemeIndex ? ">" : "") + s.Name.toStdString() + (s.BuiltIn ? "*" : "");
    if (!s.GameControls.empty()) t += " " + std::to_string(int(dynamic_cast<KmmControlTap*>(s.GameControls[0].get())->x()));
    out.push_back(t);
  }
  return out;
}

// The parser version key mapping's start sets, which exported files carry.
void setParserVersion() {
  std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
  kmmCtx().parserVersion = QStringLiteral("17");
}

TEST_F(KmmEditorTest, CopiesTakeTheUsersVersionAndAFreeNumber) {
  struct Case {
    const char* what;
    std::initializer_list<SchemeRow> rows;
    const char* copied;  // empty: "Create new profile"
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the user's version is copied", {{"Racing", true, true, 1}, {"Racing", false, false, 2}}, "Racing",
       {"Racing* 1", "Racing 2", ">Racing (1) 2"}},
      {"one more than the largest number", {{"Racing", true, true, 1}, {"Racing (4)", false, false, 3}}, "Racing",
       {"Racing* 1", "Racing (4) 3", ">Racing (5) 1"}},
      {"a new profile after Custom (2)", {{"Custom", false, true, 1}, {"Custom (2)", false, false, 2}}, "",
       {"Custom 1", "Custom (2) 2", ">Custom (3)"}},
      {"a prefix counts as the name", {{"Customer", false, true, 1}}, "", {"Customer 1", ">Custom (1)"}},
  };
  for (const Case& c : cases) {
    const std::string p = package("copy");
    lkvtest::writeFile(baseFile(p), schemesText(c.rows));
    front(p);
    ASSERT_NO_FATAL_FAILURE(open());
    const QVariantList info = kmmCloneScheme(QString::fromUtf8(c.copied));
    EXPECT_EQ(schemesWithX(working()), c.after) << c.what;
    const KmmScheme& made = kmmCfgActiveScheme(working());
    EXPECT_TRUE(made.Selected && !made.BuiltIn && !made.IsBookMarked) << c.what;
    EXPECT_EQ(std::count_if(working().ControlSchemes.begin(), working().ControlSchemes.end(),
                            [](const KmmScheme& s) { return s.Selected; }), 1) << c.what;
    EXPECT_EQ(info[1].toStringList().value(info[0].toInt()), made.Name) << c.what;
    EXPECT_TRUE(prop("pEnableSave").toBool()) << c.what;
    // The canvas shows the new scheme's controls.
    if (!made.GameControls.empty()) {
      EXPECT_NE(itemOf(made.GameControls[0].get()), nullptr) << c.what;
    }
    kmmEditorClose();
    delete window_;
    window_ = nullptr;
  }
}

TEST_F(KmmEditorTest, SwitchingAndRenamingMarkTheDataChanged) {
  const std::string p = package("rename");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", false, true, 1}, {"B", false, false, 2}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  kmmOnSchemeChanged(QString());
  EXPECT_FALSE(prop("pEnableSave").toBool());
  kmmOnSchemeChanged(QStringLiteral("B"));
  EXPECT_EQ(schemesWithX(working()), (std::vector<std::string>{"A 1", ">B 2"}));
  EXPECT_NE(itemOf(kmmCfgActiveScheme(working()).GameControls[0].get()), nullptr);
  EXPECT_TRUE(prop("pEnableSave").toBool());
  const QVariantList info = kmmRenameScheme(QStringLiteral("B"), QStringLiteral("Fast"));
  EXPECT_EQ(info, (QVariantList{1, QStringList{"A", "Fast"}, 0}));

  // The names the scheme box refuses are refused here too, and so is a name another scheme has: the
  // list stays as it was.
  const struct {
    const char* what;
    QString name;
  } refused[] = {{"empty", QString()},
                 {"blank", QStringLiteral("  \t")},
                 {"a line break", QStringLiteral("Fast\nTwo")},
                 {"a trailing line break", QStringLiteral("Fast2\n")},
                 {"a forbidden character", QStringLiteral("a/b")},
                 {"another scheme's name", QStringLiteral("A")},
                 {"another scheme's name in small letters", QStringLiteral("a")},
                 {"another scheme's name and a blank", QStringLiteral("A ")}};
  for (const auto& c : refused) {
    EXPECT_EQ(kmmRenameScheme(QStringLiteral("Fast"), c.name), info) << c.what;
    EXPECT_EQ(workingNames(), (std::vector<std::string>{"A", "Fast"})) << c.what;
    EXPECT_EQ(kmmIsSchemeNameTaken(c.name, QStringLiteral("Fast")), c.what == std::string("another scheme's name") ||
                                                                        QString(c.name).trimmed().toLower() == "a")
        << c.what;
  }
  // A name is stored without its blanks; the scheme's own name in other letters is free.
  kmmRenameScheme(QStringLiteral("Fast"), QStringLiteral(" fast  "));
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"A", "fast"}));
  // A provider's scheme keeps its name.
  const std::string q = package("renamebuiltin");
  lkvtest::writeFile(baseFile(q), schemesText({{"P", true, true, 1}, {"U", false, false, 2}}));
  kmmEditorClose();
  delete window_;
  front(q);
  ASSERT_NO_FATAL_FAILURE(open());
  kmmRenameScheme(QStringLiteral("P"), QStringLiteral("Mine"));
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"P*", "U"}));
  kmmRenameScheme(QStringLiteral("U"), QStringLiteral("Mine"));
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"P*", "Mine"}));
}

TEST_F(KmmEditorTest, DeletingOnlyTakesUserSchemesAndChoosesTheNextOne) {
  struct Case {
    const char* what;
    std::initializer_list<SchemeRow> rows;
    const char* deleted;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the selected one: the leading built-in's user version", {{"A", true, false, 1}, {"A", false, false, 2}, {"B", false, true, 3}},
       "B", {"A* 1", ">A 2"}},
      {"the selected user A beside its built-in", {{"A", true, false, 1}, {"A", false, true, 2}, {"B", false, false, 3}},
       "A", {">A* 1", "B 3"}},
      {"not the selected one: the active one keeps its place", {{"A", false, false, 1}, {"B", false, true, 2}}, "A", {">B 2"}},
      {"no user scheme of the name", {{"A", true, true, 1}}, "A", {">A* 1"}},
      {"no scheme of the name", {{"A", false, true, 1}}, "Z", {">A 1"}},
      {"the last one", {{"A", false, true, 1}}, "A", {}},
  };
  for (const Case& c : cases) {
    const std::string p = package("delete");
    lkvtest::writeFile(baseFile(p), schemesText(c.rows));
    front(p);
    ASSERT_NO_FATAL_FAILURE(open());
    kmmDeleteScheme(QString::fromUtf8(c.deleted));
    EXPECT_EQ(schemesWithX(working()), c.after) << c.what;
    // The canvas shows the active scheme only.
    if (working().activeSchemeIndex != -1) {
      KmmControl* shown = kmmCfgActiveScheme(working()).GameControls[0].get();
      EXPECT_EQ(kmmEditorCtx().visualItems.keys(), QList<KmmControl*>{shown}) << c.what;
    } else {
      EXPECT_TRUE(kmmEditorCtx().visualItems.isEmpty()) << c.what;
    }
    kmmEditorClose();
    delete window_;
    window_ = nullptr;
  }
  // The slot drops the entry it is given and gives the list back.
  KmmBackend backend;
  EXPECT_EQ(backend.deleteScheme({"A", "B"}, QStringLiteral("none"), 1), QStringList{"A"});
  EXPECT_EQ(backend.deleteScheme({"A", "B"}, QStringLiteral("none"), 2), (QStringList{"A", "B"}));
}

// The folder of a path refuses new files while this lives (also for root: the folder is made
// immutable when the file system allows it).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& dir) : dir_(dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~ReadOnlyFolder() {
    int flags = 0;
    if (immutable_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  bool refuses() const { return immutable_ || geteuid() != 0; }

 private:
  std::string dir_;
  int fd_ = -1;
  bool immutable_ = false;
};

TEST_F(KmmEditorTest, ExportWritesTheChosenSchemesAsUserSchemes) {
  setParserVersion();
  const std::string p = package("export");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 1}, {"B", true, false, 2}, {"A", false, false, 3}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  KmmBackend backend;
  EXPECT_EQ(backend.exportSchemesModel(), (QVariantList{QStringList{"A", "B", "A (Edited)"}, QString::fromStdString(p)}));
  // A built-in scheme after the user's version of its name moves the suffix to the user's entry.
  KmmCfg userFirst;
  for (bool builtIn : {false, true}) {
    KmmScheme s;
    s.Name = QStringLiteral("A");
    s.BuiltIn = builtIn;
    userFirst.ControlSchemes.push_back(std::move(s));
  }
  EXPECT_EQ(kmmExportSchemeNames(userFirst), (QStringList{"A (Edited)", "A"}));

  const std::string dir = lkvtest::makeTempDir("export");
  const std::string file = dir + "/out.cfg";
  EXPECT_TRUE(kmmExportSchemes(QUrl::fromLocalFile(QString::fromStdString(dir + "/./out.cfg")), {"A (Edited)"}));
  const boost::json::value json = boost::json::parse(lkvtest::readFile(file));
  EXPECT_EQ(json.at("MetaData").at("ParserVersion"), "17");
  const auto& schemes = json.at("ControlSchemes").as_array();
  ASSERT_EQ(schemes.size(), 1u);
  EXPECT_EQ(schemes[0].at("Name"), "A (Edited)");
  EXPECT_EQ(schemes[0].at("BuiltIn"), false);
  EXPECT_EQ(schemes[0].at("GameControls").at(0).at("X").to_number<double>(), 3.0);
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"A*", "B*", "A"}));  // the working copy stays

  // A folder that takes no new file: the old file stays whole, the failure is logged.
  ReadOnlyFolder readOnly(dir);
  if (!readOnly.refuses()) GTEST_SKIP() << "the folder cannot be made read-only here";
  const std::string before = lkvtest::readFile(file);
  lkvtest::LogCapture log(XLOG_TAG_KMM, XLOG_E);
  EXPECT_FALSE(kmmExportSchemes(QUrl::fromLocalFile(QString::fromStdString(file)), {"A", "B"}));
  EXPECT_EQ(lkvtest::readFile(file), before);
  const std::vector<std::string> errors = log.at(XLOG_E);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&file](const std::string& t) {
    return t == "Failed to copy schemes to " + file + ". Err = -1";
  }));
}

TEST_F(KmmEditorTest, ImportRefusesFilesItCannotUse) {
  const std::string p = package("refuse");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", false, true, 1}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string dir = lkvtest::makeTempDir("import");
  std::string old = schemesText({{"B", false, false, 2}});
  const std::string v15 = std::string(old).replace(old.find("\"17\""), 4, "\"15\"");
  const std::string vx = std::string(old).replace(old.find("\"17\""), 4, "\"x\"");
  std::string big = schemesText({{"B", false, false, 2}});
  big.append(size_t(kKmmImportMaxBytes) + 1 - big.size(), ' ');
  struct Case {
    const char* what;
    std::string text;  // empty: no file
  };
  const Case cases[] = {{"parser version 15", v15}, {"parser version x", vx}, {"not JSON", "{\"MetaData\": "},
                        {"a scheme without a name", R"({"MetaData": {"ParserVersion": "17"}, "ControlSchemes": [{}]})"},
                        {"more than 8 MiB", big}, {"no file", ""}};
  KmmBackend backend;
  // A good file first: a refused one afterwards keeps what it read.
  lkvtest::writeFile(dir + "/good.cfg", schemesText({{"G", false, false, 7}}));
  ASSERT_TRUE(backend.getImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(dir + "/good.cfg"))));
  QObject* model = kmmEditorCtx().importModel;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/" + std::to_string(n++) + ".cfg";
    if (!c.text.empty()) lkvtest::writeFile(path, c.text);
    lkvtest::LogCapture log(XLOG_TAG_KMM, XLOG_E);
    EXPECT_FALSE(backend.getImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(path)))) << c.what;
    EXPECT_FALSE(log.at(XLOG_E).empty()) << c.what;
    EXPECT_EQ(kmmEditorCtx().importModel, model) << c.what;
    EXPECT_EQ(kmmImportModelRowAt(0).name, QStringLiteral("G")) << c.what;
  }
  EXPECT_EQ(workingNames(), std::vector<std::string>{"A"});
}

TEST_F(KmmEditorTest, ExportedSchemesComeBackUnderFreeNames) {
  setParserVersion();
  const std::string p = package("roundtrip");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", true, false, 1}, {"A", false, true, 2}, {"B", false, false, 3}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  KmmBackend backend;
  const QUrl file = QUrl::fromLocalFile(QString::fromStdString(lkvtest::makeTempDir("roundtrip") + "/" + p + ".cfg"));
  backend.onSchemesExport(file, {"A", "A (Edited)", "B"});
  ASSERT_TRUE(backend.getImportSchemesModel(file));
  auto* model = qobject_cast<KmmImportSchemesViewModel*>(kmmEditorCtx().importModel);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->parent(), uiGetQmlEngine());
  EXPECT_EQ(uiGetQmlEngine()->rootContext()->contextProperty("kmmImportSchemesModel").value<QObject*>(), model);
  ASSERT_EQ(model->rowCount(), 3);
  const auto row = [model](int r) {
    const QVariantMap m = model->get(r);
    return m["displayName"].toString().toStdString() + "|" + m["updatedName"].toString().toStdString();
  };
  EXPECT_EQ(row(0), "A|A (1)");
  EXPECT_EQ(row(1), "A (Edited)|");
  EXPECT_EQ(row(2), "B|B (1)");

  // The user's name for B collides with A's proposal, case aside: both rows are marked, nothing is added.
  model->setData(model->index(2, 0), QStringLiteral("a (1)"), 2);
  EXPECT_FALSE(backend.onImportClick({0, 2}));
  EXPECT_TRUE(model->get(0)["isUpdatedNameValid"].toBool());
  EXPECT_FALSE(model->get(2)["isUpdatedNameValid"].toBool());
  EXPECT_EQ(workingNames().size(), 3u);

  model->setData(model->index(2, 0), QStringLiteral("Bee"), 2);
  model->setData(model->index(2, 0), true, 5);
  ASSERT_TRUE(backend.onImportClick({0, 1, 2}));
  // Saved and installed: the file, the running data and the reloaded editor hold them as user schemes.
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"A*", "A", "A (1)", "A (Edited)", "B", "Bee"}));
  EXPECT_EQ(activeName(), QStringLiteral("A"));
  const boost::json::value saved = boost::json::parse(lkvtest::readFile(userFile(p)));
  std::vector<std::string> fileNames;
  for (const auto& s : saved.at("ControlSchemes").as_array())
    fileNames.push_back(std::string(s.at("Name").as_string()) + (s.at("BuiltIn").as_bool() ? "*" : ""));
  EXPECT_EQ(fileNames, (std::vector<std::string>{"A*", "A", "B", "A (1)", "A (Edited)", "Bee"}));
  {
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    EXPECT_EQ(kmmCtx().currentCfg.ControlSchemes.size(), 6u);
    EXPECT_EQ(kmmCfgActiveScheme(kmmCtx().currentCfg).Name, QStringLiteral("A"));
  }
  EXPECT_EQ(prop("pSchemeNames").toStringList(), (QStringList{"A", "A (1)", "A (Edited)", "B", "Bee"}));
  for (const KmmScheme& s : working().ControlSchemes) {
    if (s.Name == QStringLiteral("Bee")) {
      EXPECT_EQ(dynamic_cast<KmmControlTap*>(s.GameControls[0].get())->x(), 3.0);
    }
    if (s.Name == QStringLiteral("A (1)")) {
      EXPECT_EQ(dynamic_cast<KmmControlTap*>(s.GameControls[0].get())->x(), 1.0);
    }
  }

  // A file name that differs only in case or by blanks is taken by the same rule as a new name: it is
  // offered a new name, and the name typed back into its row is refused on import.
  lkvtest::writeFile(file.toLocalFile().toStdString(), schemesText({{"bee", false, false, 9}, {"B ", false, false, 8}}));
  ASSERT_TRUE(backend.getImportSchemesModel(file));
  model = qobject_cast<KmmImportSchemesViewModel*>(kmmEditorCtx().importModel);
  EXPECT_TRUE(model->get(0)["isRenameRequired"].toBool());
  EXPECT_TRUE(model->get(1)["isRenameRequired"].toBool());
  model->setData(model->index(0, 0), QStringLiteral("bee "), 2);
  EXPECT_FALSE(backend.onImportClick({0}));
  EXPECT_FALSE(model->get(0)["isUpdatedNameValid"].toBool());
  EXPECT_EQ(workingNames().size(), 6u);
}

TEST_F(KmmEditorTest, AnImportThatCannotBeSavedIsReportedAndCanBeSavedLater) {
  setParserVersion();
  const std::string p = package("importfail");
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 1}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string file = lkvtest::makeTempDir("importfail") + "/in.cfg";
  lkvtest::writeFile(file, schemesText({{"B", false, false, 2}}));
  KmmBackend backend;
  ASSERT_TRUE(backend.getImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(file))));
  const std::string before = lkvtest::readFile(userFile(p));
  {
    // Neither the user copy nor the base file can be written.
    ReadOnlyFolder users(folder() + "/UserFiles");
    ReadOnlyFolder base(folder());
    if (!users.refuses() || !base.refuses()) GTEST_SKIP() << "the folders cannot be made read-only here";
    window_->setProperty("pEnableSave", false);
    lkvtest::LogCapture log(XLOG_TAG_KMM, XLOG_E);
    EXPECT_FALSE(backend.onImportClick({0}));
    EXPECT_EQ(toastText(), "Schemes imported but not saved. Save them again.");
    EXPECT_TRUE(log.contains(XLOG_E, "kmmImportSchemes: the imported schemes could not be saved"));
    EXPECT_EQ(lkvtest::readFile(userFile(p)), before);
    // Kept in the editor as a change to save; the game stays on what the file holds.
    EXPECT_EQ(workingNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(prop("pEnableSave").toBool());
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    EXPECT_EQ(kmmCtx().currentCfg.ControlSchemes.size(), 1u);
  }
  backend.kmmEditorSave();
  EXPECT_NE(lkvtest::readFile(userFile(p)).find("\"B\""), std::string::npos);
}

// Each control is saved with all its fields, so a file of bare taps well under the import's limit can
// make saved schemes the reader would refuse: such an import is refused before anything changes,
// counting what another instance saved meanwhile; one just under the reader's limit is saved compact
// and reads back.
TEST_F(KmmEditorTest, AnImportWhoseSavedSchemesWouldPassTheReadersLimitIsRefusedUpFront) {
  setParserVersion();
  const std::string p = package("importsize");
  const std::string before = schemesText({{"A", false, true, 1}});
  lkvtest::writeFile(userFile(p), before);
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  window_->setProperty("pEnableSave", false);
  // `count` schemes named <prefix><i> of 20 bare taps each.
  const auto schemes = [](const char* prefix, int count, const char* first = nullptr) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    std::string taps = "[";
    for (int t = 0; t < 20; ++t) taps += std::string(t ? "," : "") + R"({"Type": "Tap", "X": 1, "Y": 2, "Key": "A"})";
    taps += "]";
    std::vector<SchemeOf> rows;
    if (first) rows.push_back({first, false, true, R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"}])"});
    for (const std::string& n : names) rows.push_back({n.c_str(), false, false, taps});
    return schemesOfText(rows);
  };
  const auto savedSize = [&p](const std::string& text) {
    return boost::json::serialize(kmmCfgToJson(kmmCfgFromJson(p, boost::json::parse(text)))).size();
  };
  const double perScheme = double(savedSize(schemes("S", 100))) / 100;
  const auto countFor = [perScheme](double mib) { return int(mib * (1 << 20) / perScheme); };
  const std::string dir = lkvtest::makeTempDir("importsize");
  KmmBackend backend;
  // Reads `text` for import and imports all its rows.
  const auto import = [&](const std::string& text, int count) {
    const std::string file = dir + "/in.cfg";
    lkvtest::writeFile(file, text);
    EXPECT_LT(text.size(), size_t(kKmmImportMaxBytes) / 4);
    EXPECT_TRUE(backend.getImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(file))));
    QVariantList rows;
    for (int i = 0; i < count; ++i) rows.append(i);
    return backend.onImportClick(rows);
  };
  const std::string refused = "These schemes are too large to be saved with this app's other schemes.";

  // Alone: more than the reader's 8 MiB once saved.
  ASSERT_GT(savedSize(schemes("S", countFor(8.3), "A")), size_t(8u << 20));
  EXPECT_FALSE(import(schemes("S", countFor(8.3)), countFor(8.3)));
  EXPECT_EQ(toastText(), refused);
  EXPECT_EQ(lkvtest::readFile(userFile(p)), before);
  EXPECT_EQ(workingNames(), std::vector<std::string>{"A"});
  EXPECT_EQ(runtimeNames(), std::vector<std::string>{"A"});
  EXPECT_FALSE(prop("pEnableSave").toBool());

  // Another instance saved half the limit meanwhile: with the save's merge the file would pass it.
  const std::string theirs = schemes("T", countFor(4), "A");
  lkvtest::writeFile(userFile(p), theirs);
  ASSERT_LT(savedSize(schemes("S", countFor(4.3), "A")), size_t(8u << 20));
  EXPECT_FALSE(import(schemes("S", countFor(4.3)), countFor(4.3)));
  EXPECT_EQ(toastText(), refused);
  EXPECT_EQ(lkvtest::readFile(userFile(p)), theirs);
  EXPECT_EQ(workingNames(), std::vector<std::string>{"A"});
  lkvtest::writeFile(userFile(p), before);

  // Just under the limit: saved compact (indented it would pass the limit) and read back whole.
  const int under = countFor(7.7);
  const std::string all = schemes("S", under, "A");
  ASSERT_LT(savedSize(all), size_t(8u << 20));
  std::ostringstream pretty;
  xjsonPrettyPrint(kmmCfgToJson(kmmCfgFromJson(p, boost::json::parse(all))), pretty);
  ASSERT_GT(pretty.str().size(), size_t(8u << 20));
  EXPECT_TRUE(import(schemes("S", under), under));
  EXPECT_EQ(toastText(), "Schemes imported successfully");
  EXPECT_LE(std::filesystem::file_size(userFile(p)), uintmax_t(8u << 20));
  EXPECT_EQ(kmmCfgLoadForPackage(p).ControlSchemes.size(), size_t(under) + 1);
  EXPECT_EQ(workingNames().size(), size_t(under) + 1);
}

// A user copy the player cannot read is set aside before the user's own save or import writes a new
// one, and the user is told where it went.
TEST_F(KmmEditorTest, ASaveOrImportThatSetsAnUnreadableUserCopyAsideTellsTheUser) {
  setParserVersion();
  const std::string p = package("aside");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 10}}));
  lkvtest::writeFile(userFile(p), "{\"MetaData\":");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  std::set<std::string> kept;
  // The copy set aside since the last call; "" when none or more than one.
  const auto newlyKept = [&] {
    std::vector<std::string> added;
    for (const auto& e : std::filesystem::directory_iterator(folder() + "/UserFiles")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(p + ".cfg.bad-", 0) == 0 && kept.insert(name).second) added.push_back(name);
    }
    return added.size() == 1 ? added[0] : std::string();
  };
  dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get())->setX(60);
  kmmEditorSave();
  std::string aside = newlyKept();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(lkvtest::readFile(folder() + "/UserFiles/" + aside), "{\"MetaData\":");
  EXPECT_EQ(toastText(), "The saved control schemes could not be read and were kept as " + aside + "; a new file was saved.");

  lkvtest::writeFile(userFile(p), "not a scheme file");
  const std::string file = lkvtest::makeTempDir("importaside") + "/in.cfg";
  lkvtest::writeFile(file, schemesText({{"B", false, false, 2}}));
  KmmBackend backend;
  ASSERT_TRUE(backend.getImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(file))));
  EXPECT_TRUE(backend.onImportClick({0}));
  aside = newlyKept();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(toastText(), "Schemes imported successfully. The saved control schemes could not be read and were kept as " +
                             aside + "; a new file was saved.");
  EXPECT_NE(lkvtest::readFile(userFile(p)).find("\"B\""), std::string::npos);

  // A readable copy is saved over as before, with the usual word.
  kmmEditorSave();
  EXPECT_TRUE(newlyKept().empty());
}

// Three files: the provider's base file, the user's copy, and what the runtime then holds.
TEST_F(KmmEditorTest, ResetDropsTheUsersVersionOfTheActiveScheme) {
  struct Case {
    const char* what;
    std::string base, user;
    bool resetOnAtOpen;
    std::vector<std::string> namesAfter;
    std::string activeAfter;  // "" for none
  };
  const Case cases[] = {
      {"a saved copy of a provider's scheme", schemesText({{"A", true, true, 10}}),
       schemesText({{"A", false, true, 55}, {"A", true, false, 10}, {"B", false, false, 20}}), true, {"A*", "B"}, "A"},
      {"a user scheme without namesake", schemesText({{"A", true, true, 10}}),
       schemesText({{"A", true, false, 10}, {"C", false, true, 30}}), false, {"A*"}, "A"},
      {"the only scheme, the user's", "", schemesText({{"C", false, true, 30}}), false, {}, ""},
      {"a user copy whose provider scheme the cloud dropped", schemesText({{"B", true, true, 20}}),
       schemesText({{"A", false, true, 55}, {"B", true, false, 20}}), false, {"B*"}, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = package("reset");
    if (!c.base.empty()) lkvtest::writeFile(baseFile(p), c.base);
    lkvtest::writeFile(userFile(p), c.user);
    front(p);
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(prop("pEnableReset").toBool(), c.resetOnAtOpen);

    kmmEditorResetAndReload();
    EXPECT_EQ(workingNames(), c.namesAfter);
    const int32_t index = working().activeSchemeIndex;
    ASSERT_EQ(index == -1, c.activeAfter.empty()) << index;
    ASSERT_LT(index, int32_t(working().ControlSchemes.size()));
    std::string installed;
    EXPECT_EQ(runtimeNames(&installed), c.namesAfter);
    EXPECT_EQ(installed, c.activeAfter);
    if (index != -1) {
      EXPECT_EQ(activeName().toStdString(), c.activeAfter);
      EXPECT_TRUE(kmmCfgActiveScheme(working()).Selected);
    }
    EXPECT_FALSE(prop("pEnableReset").toBool());
    kmmEditorClose();
    delete window_;
    window_ = nullptr;
  }
}

TEST_F(KmmEditorTest, EditSaveResetGivesTheProvidersSchemeBack) {
  const std::string p = package("editreset");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 10}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get())->setX(60);
  EXPECT_TRUE(prop("pEnableSave").toBool());
  EXPECT_FALSE(prop("pEnableReset").toBool());
  kmmEditorSaveAndReload();
  EXPECT_EQ(runtimeNames(), (std::vector<std::string>{"A", "A*"}));
  EXPECT_TRUE(prop("pEnableReset").toBool());

  kmmEditorResetAndReload();
  std::string installed;
  EXPECT_EQ(runtimeNames(&installed), (std::vector<std::string>{"A*"}));
  EXPECT_EQ(installed, "A");
  ASSERT_EQ(workingNames(), (std::vector<std::string>{"A*"}));
  auto* tap = dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get());
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(tap->x(), 10.0);
  EXPECT_NE(itemOf(tap), nullptr);
}

// A save without the editor's reload (the close question's path) leaves a working copy that knows
// its own save: a reset after it drops the user's version, and the next save does not take the user's
// earlier save for another instance's change.
TEST_F(KmmEditorTest, ASaveWithoutReloadKeepsTheWorkingCopysBaseCurrent) {
  const std::string p = package("base");
  lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 10}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get())->setX(60);
  ASSERT_TRUE(kmmEditorSave());
  EXPECT_EQ(runtimeNames(), (std::vector<std::string>{"A", "A*"}));
  ASSERT_TRUE(kmmEditorResetAndReload());
  EXPECT_EQ(runtimeNames(), (std::vector<std::string>{"A*"}));
  std::vector<std::string> saved;
  for (const KmmScheme& s : kmmCfgLoadForPackage(p).ControlSchemes) saved.push_back(s.Name.toStdString() + (s.BuiltIn ? "*" : ""));
  EXPECT_EQ(saved, (std::vector<std::string>{"A*"}));
}

// Another instance changed the scheme the user edits and saves: both versions are kept (theirs under a
// free name), shown in the editor's list, and the user is told.
TEST_F(KmmEditorTest, ASchemeChangedInTwoWindowsKeepsBothAndTellsTheUser) {
  const std::string p = package("both");
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 10}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get())->setX(60);
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 70}}));
  QMetaObject::invokeMethod(window_, "fSave");
  QCoreApplication::processEvents();
  EXPECT_EQ(toastText(), "Another instance changed the same scheme meanwhile; its version was kept as A (1).");
  EXPECT_EQ(workingNames(), (std::vector<std::string>{"A", "A (1)"}));
  std::string active;
  EXPECT_EQ(runtimeNames(&active), (std::vector<std::string>{"A", "A (1)"}));
  EXPECT_EQ(active, "A");
  EXPECT_EQ(installedTapX(), 60);
}

TEST_F(KmmEditorTest, TheCloudUpdateEndsInAToastAndChangesNothingUnlessItMerged) {
  const std::string goodData = schemesText({{"A", true, true, 40}}, "2026-01-01 00:00:00");
  const std::string errorText = "An unexpected error has occurred while updating controls.";
  const std::string noneText = "There are currently no control schemes available for this app.";
  enum class Before { nothing, otherInFront, editorClosed };
  struct Case {
    const char* what;
    int status;
    std::string data;
    Before before;
    std::string toast;
    std::string errorLine;  // part of the E line, "" for none
  };
  const Case cases[] = {
      {"failed request", -1, "", Before::nothing, errorText, ""},
      {"no file", 0, "", Before::nothing, noneText, ""},
      {"another status", 404, goodData, Before::nothing, noneText, ""},
      {"no JSON", 0, "{nope", Before::nothing, errorText,
       "kmmUpdateUiOnCfgUpdate: failed to parse cloud cfg data: data {nope (5 bytes), exc "},
      {"long junk is cut", 0, std::string(600, 'x'), Before::nothing, errorText,
       "data " + std::string(512, 'x') + " (600 bytes), exc "},
      {"no scheme file", 0, R"({"ControlSchemes": []})", Before::nothing, errorText, "(22 bytes), exc "},
      {"merge fails", 0, goodData, Before::otherInFront, errorText, ""},
      {"editor closed", 0, goodData, Before::editorClosed, "", ""},
      {"good data", 0, goodData, Before::nothing, "CFG has been updated", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = package("cloud");
    lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 10}}));
    lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 55}, {"A", true, false, 10}, {"B", false, false, 20}}));
    front(p);
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<std::string> asked;
    KmmCfgReply reply;
    kmmSetCfgFetcherForTest([&](int version, const std::string& pkg, int64_t last, KmmCfgReply r) {
      if (pkg != p) return;
      asked.push_back(std::to_string(version) + " " + pkg + " " + std::to_string(last));
      reply = std::move(r);
    });
    window_->setProperty("pEnableSave", true);
    const std::vector<std::string> namesBefore = workingNames();

    kmmOnUpdateCfgClicked();
    ASSERT_EQ(asked, (std::vector<std::string>{"17 " + p + " 0"}));
    ASSERT_TRUE(reply);
    if (c.before == Before::otherInFront) front(package("other"));
    if (c.before == Before::editorClosed) kmmEditorClose();
    lkvtest::LogCapture log(XLOG_TAG_KMM, XLOG_E);
    std::thread cloud([&] { reply(c.status, QByteArray::fromStdString(c.data)); });
    cloud.join();
    // The cloud thread only posted: nothing has changed yet.
    EXPECT_EQ(toastText(), "");
    EXPECT_EQ(workingNames(), namesBefore);
    QCoreApplication::sendPostedEvents();

    EXPECT_EQ(toastText(), c.toast);
    if (c.errorLine.empty()) {
      EXPECT_TRUE(log.at(XLOG_E).empty()) << log.at(XLOG_E).front();
    } else {
      ASSERT_EQ(log.at(XLOG_E).size(), 1u);
      EXPECT_NE(log.at(XLOG_E)[0].find(c.errorLine), std::string::npos) << log.at(XLOG_E)[0];
      EXPECT_EQ(log.at(XLOG_E)[0].find(std::string(513, 'x')), std::string::npos);
    }
    if (c.toast == "CFG has been updated") {
      EXPECT_EQ(workingNames(), (std::vector<std::string>{"A*", "B"}));
      EXPECT_EQ(activeName(), QStringLiteral("A"));
      auto* tap = dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get());
      ASSERT_NE(tap, nullptr);
      EXPECT_EQ(tap->x(), 40.0);
      EXPECT_NE(itemOf(tap), nullptr);
      EXPECT_FALSE(prop("pEnableSave").toBool());  // the window was reinitialised
      EXPECT_EQ(runtimeNames(), (std::vector<std::string>{"A*", "B"}));
    } else if (c.before != Before::editorClosed) {
      EXPECT_EQ(workingNames(), namesBefore);
      EXPECT_TRUE(prop("pEnableSave").toBool());
    }
    kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
    kmmEditorClose();
    delete window_;
    window_ = nullptr;
  }
}

TEST_F(KmmEditorTest, TheUserFilesFolderIsMadeAndOpenedOnce) {
  lkvtest::UrlRecorder recorder;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
  const std::string folder = dataDir() + "/Engine/UserData/InputMapper/UserFiles";
  std::filesystem::remove_all(folder);
  kmmOpenUserFilesFolder();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(recorder.opened, (std::vector<std::string>{"file://" + folder}));

  // A file where the folder belongs: nothing is opened, and the editor says so with the path.
  front(package("folder"));
  ASSERT_NO_FATAL_FAILURE(open());
  std::filesystem::remove_all(folder);
  lkvtest::writeFile(folder, "x");
  lkvtest::LogCapture log(XLOG_TAG_KMM, XLOG_W);
  kmmOpenUserFilesFolder();
  EXPECT_EQ(recorder.opened.size(), 1u);
  EXPECT_TRUE(log.contains(XLOG_W, "kmmOpenUserFilesFolder: folder "));
  EXPECT_EQ(toastText(), "The folder " + folder + " could not be opened.");
  std::filesystem::remove_all(folder);
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

}  // namespace

// The centre of a child item, in the editor window's coordinates.
QPointF sceneCentre(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

// The items below `item` in the scene (a Repeater's items are not its QObject children).
void sceneItemsBelow(QQuickItem* item, std::vector<QQuickItem*>& out) {
  for (QQuickItem* child : item->childItems()) {
    out.push_back(child);
    sceneItemsBelow(child, out);
  }
}

QQuickItem* childNamed(QQuickItem* item, const QString& name) {
  std::vector<QQuickItem*> all;
  sceneItemsBelow(item, all);
  for (QQuickItem* child : all)
    if (child->objectName() == name) return child;
  return nullptr;
}

// The item's shown key fields by the key list they edit (a Swipe group's all edit "key").
QMultiMap<QString, QQuickItem*> keyFields(QQuickItem* item) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<QQuickItem*> all;
  sceneItemsBelow(item, all);
  QMultiMap<QString, QQuickItem*> fields;
  for (QQuickItem* field : all)
    if (field->objectName() == QLatin1String("keyField") && field->isVisible())
      fields.insert(field->property("pKeyProperty").toString(), field);
  return fields;
}

TEST_F(KmmEditorTest, RingItemsStandTheirKeyFieldsAroundThePoint) {
  const std::string p = package("ring");
  lkvtest::writeSchemeFile(dataDir(), p, R"([
      {"Type": "Dpad", "X": 20, "Y": 70, "XRadius": 10, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"},
      {"Type": "FreeLook", "X": 60, "Y": 40, "DeviceType": 0, "KeyUp": "I", "KeyDown": "K", "KeyLeft": "J", "KeyRight": "L"},
      {"Type": "FreeLook", "X": 60, "Y": 80, "DeviceType": 1, "Key": "V"},
      {"Type": "Rotate", "X": 80, "Y": 30, "XRadius": 5, "KeyClock": "E", "KeyAntiClock": "Q"},
      {"Type": "Tilt", "X": 40, "Y": 30, "KeyUp": "Up", "KeyDown": "Down", "KeyLeft": "Left", "KeyRight": "Right"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const auto& controls = kmmCfgActiveScheme(working()).GameControls;
  ASSERT_EQ(controls.size(), 5u);
  const QRectF canvas = prop("pCanvasRect").toRectF();
  ASSERT_GT(canvas.width(), 0);

  // The D-pad's ring is "XRadius" percent of the width across, as the key overlay draws it, the same in
  // both directions.
  QQuickItem* dpad = itemOf(controls[0].get());
  ASSERT_NE(dpad, nullptr);
  const QPointF centre(canvas.x() + canvas.width() * 0.2, canvas.y() + canvas.height() * 0.7);
  const double r = canvas.width() * 0.1 / 2;
  const struct {
    const char* key;
    double dx, dy;
    const char* text;
  } sides[] = {{"keyUp", 0, -1, "W"}, {"keyDown", 0, 1, "S"}, {"keyLeft", -1, 0, "A"}, {"keyRight", 1, 0, "D"}};
  for (const auto& s : sides) {
    QQuickItem* field = keyFields(dpad).value(QString::fromLatin1(s.key));
    ASSERT_NE(field, nullptr) << s.key;
    const QPointF at = sceneCentre(field);
    EXPECT_NEAR(at.x(), centre.x() + s.dx * r, 1.0) << s.key;
    EXPECT_NEAR(at.y(), centre.y() + s.dy * r, 1.0) << s.key;
    EXPECT_EQ(field->property("pShown").toString(), QString::fromLatin1(s.text)) << s.key;
  }
  // A larger radius moves the fields out.
  static_cast<KmmControlDpad*>(controls[0].get())->setRadius(15);
  EXPECT_NEAR(sceneCentre(keyFields(dpad).value(QStringLiteral("keyUp"))).y(), centre.y() - canvas.width() * 0.15 / 2, 1.0);

  // The free look shows four fields on the keyboard, one for the mouse; Rotate its two directions.
  const struct {
    size_t control;
    std::vector<const char*> fields;
  } kinds[] = {{1, {"keyUp", "keyDown", "keyLeft", "keyRight"}}, {2, {"key"}}, {3, {"keyClock", "keyAntiClock"}},
               {4, {"keyUp", "keyDown", "keyLeft", "keyRight"}}};
  for (const auto& k : kinds) {
    QQuickItem* item = itemOf(controls[k.control].get());
    ASSERT_NE(item, nullptr) << k.control;
    QStringList expected;
    for (const char* f : k.fields) expected.append(QString::fromLatin1(f));
    expected.sort();
    EXPECT_EQ(keyFields(item).keys(), expected) << k.control;
  }
  // An arrow key shows as the key overlay's picture of it, a letter as its text.
  const auto shownAs = [](QQuickItem* field) {
    QQuickItem* image = childNamed(field, QStringLiteral("keyImage"));
    QQuickItem* text = childNamed(field, QStringLiteral("keyText"));
    if (!image || !text) return std::string("?");
    if (image->isVisible() == text->isVisible()) return std::string("both or neither");
    return image->isVisible() ? image->property("source").toUrl().toString().toStdString()
                              : text->property("text").toString().toStdString();
  };
  EXPECT_EQ(shownAs(keyFields(itemOf(controls[4].get())).value(QStringLiteral("keyUp"))), "qrc:/qrcAssets/Imap_Up.png");
  EXPECT_EQ(shownAs(keyFields(dpad).value(QStringLiteral("keyUp"))), "W");
  // Switched to the mouse, the free look's item shows its one key.
  static_cast<KmmControlFreeLook*>(controls[1].get())->setDeviceType(1);
  EXPECT_EQ(keyFields(itemOf(controls[1].get())).keys(), QStringList{QStringLiteral("key")});
}

TEST_F(KmmEditorTest, AZoomsSecondPointIsDraggedAndStopsAtTheCanvasEdge) {
  const std::string p = package("zoom");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Zoom", "X1": 40, "Y1": 50, "X2": 60, "Y2": 50, "KeyIn": "Z", "KeyOut": "X"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  auto* zoom = dynamic_cast<KmmControlZoom*>(kmmCfgActiveScheme(working()).GameControls.at(0).get());
  ASSERT_NE(zoom, nullptr);
  QQuickItem* item = itemOf(zoom);
  ASSERT_NE(item, nullptr);
  const QRectF canvas = prop("pCanvasRect").toRectF();
  EXPECT_NEAR(sceneCentre(item).x(), canvas.x() + canvas.width() * 0.4, 1.0);
  QQuickItem* second = childNamed(item, QStringLiteral("zoomSecondPoint"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->parentItem(), item);
  EXPECT_NEAR(sceneCentre(second).x(), canvas.x() + canvas.width() * 0.6, 1.0);
  EXPECT_NEAR(sceneCentre(second).y(), canvas.y() + canvas.height() * 0.5, 1.0);
  const auto fields = keyFields(item);
  ASSERT_EQ(fields.keys(), (QStringList{QStringLiteral("keyIn"), QStringLiteral("keyOut")}));
  EXPECT_EQ(fields.value(QStringLiteral("keyIn"))->property("pShown").toString(), QStringLiteral("Z"));
  EXPECT_EQ(fields.value(QStringLiteral("keyOut"))->property("pShown").toString(), QStringLiteral("X"));

  // Dropped far right and above the canvas: 100 and 0; the first point stays.
  second->setX(second->x() + canvas.width() * 2);
  second->setY(second->y() - canvas.height() * 2);
  QMetaObject::invokeMethod(second, "fStorePoint");
  EXPECT_EQ(zoom->x2(), 100.0);
  EXPECT_EQ(zoom->y2(), 0.0);
  EXPECT_EQ(zoom->x1(), 40.0);
  EXPECT_TRUE(prop("pEnableSave").toBool());
  QMetaObject::invokeMethod(second, "fBindPosition");
  EXPECT_NEAR(sceneCentre(second).x(), canvas.x() + canvas.width(), 1.0);
}

TEST_F(KmmEditorTest, ASwipeItemAddsAndRemovesDirections) {
  const std::string p = package("swipeitem");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Swipe", "X1": 30, "Y1": 60, "X2": 30, "Y2": 40, "Key": "W"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const auto& controls = kmmCfgActiveScheme(working()).GameControls;
  auto* up = dynamic_cast<KmmControlSwipe*>(controls.at(0).get());
  QPointer<QQuickItem> item = itemOf(up);
  ASSERT_TRUE(item);
  EXPECT_EQ(keyFields(item).size(), 1);

  QMetaObject::invokeMethod(item, "fAddDirection", Q_ARG(QVariant, 3));
  ASSERT_EQ(controls.size(), 2u);
  auto* right = dynamic_cast<KmmControlSwipe*>(controls[1].get());
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(item->property("pKmmControlRight").value<QObject*>(), right);
  EXPECT_EQ(std::vector<double>({right->x1(), right->y1(), right->x2(), right->y2()}), std::vector<double>({30, 60, 40, 60}));
  EXPECT_EQ(kmmSwipeSlotOf(right->x1(), right->y1(), right->x2(), right->y2()), 3);
  EXPECT_EQ(itemOf(right), item.data());
  EXPECT_EQ(keyFields(item).size(), 2);

  // Moved, both directions start at the new point and keep their ends' offsets.
  QMetaObject::invokeMethod(item, "fMoveTo", Q_ARG(QVariant, 40.0), Q_ARG(QVariant, 50.0));
  EXPECT_EQ(std::vector<double>({up->x1(), up->y1(), up->x2(), up->y2()}), std::vector<double>({40, 50, 40, 30}));
  EXPECT_EQ(std::vector<double>({right->x1(), right->y1(), right->x2(), right->y2()}), std::vector<double>({40, 50, 50, 50}));

  // Up removed: the right one stays with the item.
  QMetaObject::invokeMethod(item, "fRemoveDirection", Q_ARG(QVariant, 0));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].get(), right);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->property("pKmmControlUp").value<QObject*>(), nullptr);
  EXPECT_EQ(item->property("pKmmControl").value<QObject*>(), right);
  EXPECT_EQ(keyFields(item).size(), 1);

  // The item's delete takes the last one and the item.
  QMetaObject::invokeMethod(item, "fDelete");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(controls.empty());
  EXPECT_FALSE(item);
}

TEST_F(KmmEditorTest, SecondaryPointsComeWithTheirSwitchAndGoWithTheirControl) {
  const std::string p = package("secondary");
  lkvtest::writeSchemeFile(dataDir(), p, R"([
      {"Type": "Pan", "X": 50, "Y": 50, "LookAroundX": 70, "LookAroundY": 30, "LButtonX": 80, "LButtonY": 80,
       "IsLookAroundEnabled": false, "IsShootOnClickEnabled": true, "KeyLookAround": "Alt"},
      {"Type": "MOBASkill", "X": 80, "Y": 70, "OriginX": 0, "OriginY": 0, "CancelX": 90, "CancelY": 20,
       "IsCancelSkillEnabled": true, "KeyActivate": "Q", "KeyCancel": "Space"},
      {"Type": "MOBADpad", "X": 20, "Y": 70, "OriginX": -1, "OriginY": -1}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  auto& e = kmmEditorCtx();
  const auto& controls = kmmCfgActiveScheme(working()).GameControls;
  auto* pan = dynamic_cast<KmmControlPan*>(controls.at(0).get());
  auto* skill = dynamic_cast<KmmControlMOBASkill*>(controls.at(1).get());
  auto* pad = dynamic_cast<KmmControlMOBADpad*>(controls.at(2).get());
  ASSERT_TRUE(pan && skill && pad);
  // Shown: the Pan's shoot point, the skill's cancel area and its hero (a skill always aims from its
  // hero, here at 0, 0, where it can be dragged from), and the D-pad's hero, unset.
  const auto secondaries = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<std::string> names;
    for (const QPointer<QQuickItem>& item : e.extraItems)
      if (item) names.push_back(item->property("pXProperty").toString().toStdString());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(secondaries(), (std::vector<std::string>{"cancelX", "lButtonX", "originX", "originX"}));

  // The D-pad's unset hero waits beside its D-pad, marked so, with nothing to delete; set, it stands on
  // its point, and its delete button unsets it again. The skill's hero offers no delete button.
  const auto heroOf = [&](QObject* control) -> QQuickItem* {
    for (const QPointer<QQuickItem>& item : e.extraItems)
      if (item && item->property("pXProperty").toString() == QLatin1String("originX") &&
          item->property("pKmmControl").value<QObject*>() == control)
        return item;
    return nullptr;
  };
  ASSERT_NE(heroOf(skill), nullptr);
  EXPECT_FALSE(heroOf(skill)->property("pDeletable").toBool());
  const QRectF canvas = prop("pCanvasRect").toRectF();
  QQuickItem* padHero = heroOf(pad);
  ASSERT_NE(padHero, nullptr);
  const auto unsetBesideThePad = [&] {
    EXPECT_TRUE(padHero->property("pUnset").toBool());
    EXPECT_FALSE(padHero->property("pDeletable").toBool());
    EXPECT_EQ(padHero->property("pNote").toString(), QStringLiteral("not set"));
    EXPECT_NEAR(sceneCentre(padHero).x(), canvas.x() + canvas.width() * 0.2, 1.0);
    EXPECT_NEAR(sceneCentre(padHero).y(), canvas.y() + canvas.height() * 0.5, 1.0);
  };
  unsetBesideThePad();
  pad->setOriginX(50);
  pad->setOriginY(40);
  EXPECT_EQ(heroOf(pad), padHero);
  EXPECT_TRUE(padHero->property("pDeletable").toBool());
  EXPECT_NEAR(sceneCentre(padHero).x(), canvas.x() + canvas.width() * 0.5, 1.0);
  EXPECT_NEAR(sceneCentre(padHero).y(), canvas.y() + canvas.height() * 0.4, 1.0);
  QMetaObject::invokeMethod(padHero, "fDelete");
  EXPECT_EQ(pad->originX(), -1.0);
  EXPECT_EQ(pad->originY(), -1.0);
  EXPECT_EQ(heroOf(pad), padHero);
  unsetBesideThePad();
  // Dragged, the unset hero is set where it was dropped.
  padHero->setX(canvas.x() + canvas.width() * 0.6 - padHero->width() / 2);
  padHero->setY(canvas.y() + canvas.height() * 0.3 - padHero->height() / 2);
  QMetaObject::invokeMethod(padHero, "fStorePoint");
  EXPECT_NEAR(pad->originX(), 60.0, 0.01);
  EXPECT_NEAR(pad->originY(), 30.0, 0.01);
  EXPECT_FALSE(padHero->property("pUnset").toBool());
  QMetaObject::invokeMethod(itemOf(pad), "fDelete");
  EXPECT_EQ(secondaries(), (std::vector<std::string>{"cancelX", "lButtonX", "originX"}));

  // Look-around switched on: its item stands on its point; off again: it goes.
  pan->setIsLookAroundEnabled(true);
  EXPECT_EQ(secondaries(), (std::vector<std::string>{"cancelX", "lButtonX", "lookAroundX", "originX"}));
  QQuickItem* look = nullptr;
  for (const QPointer<QQuickItem>& item : e.extraItems)
    if (item && item->property("pXProperty").toString() == QLatin1String("lookAroundX")) look = item;
  ASSERT_NE(look, nullptr);
  EXPECT_EQ(look->property("pKmmControl").value<QObject*>(), pan);
  EXPECT_NEAR(sceneCentre(look).x(), canvas.x() + canvas.width() * 0.7, 1.0);
  EXPECT_EQ(keyFields(look).value(QStringLiteral("keyLookAround"))->property("pShown").toString(), QStringLiteral("Alt"));
  QMetaObject::invokeMethod(look, "fDelete");  // its delete button switches it off
  EXPECT_FALSE(pan->isLookAroundEnabled());
  EXPECT_EQ(secondaries(), (std::vector<std::string>{"cancelX", "lButtonX", "originX"}));

  // The skill's cancel area dragged writes its own point, clamped to the canvas.
  QQuickItem* cancel = nullptr;
  for (const QPointer<QQuickItem>& item : e.extraItems)
    if (item && item->property("pXProperty").toString() == QLatin1String("cancelX")) cancel = item;
  ASSERT_NE(cancel, nullptr);
  cancel->setX(canvas.x() + canvas.width() * 0.25 - cancel->width() / 2);
  cancel->setY(canvas.y() + canvas.height() * 1.5);
  QMetaObject::invokeMethod(cancel, "fStorePoint");
  EXPECT_NEAR(skill->cancelX(), 25.0, 0.01);
  EXPECT_EQ(skill->cancelY(), 100.0);
  EXPECT_EQ(skill->x(), 80.0);

  // Deleted, the Pan and the skill take their points along.
  pan->setIsLookAroundEnabled(true);
  QMetaObject::invokeMethod(itemOf(pan), "fDelete");
  EXPECT_EQ(secondaries(), (std::vector<std::string>{"cancelX", "originX"}));
  QMetaObject::invokeMethod(itemOf(skill), "fDelete");
  EXPECT_TRUE(secondaries().empty());
  EXPECT_TRUE(controls.empty());
  EXPECT_TRUE(e.visualItems.isEmpty());
}

TEST_F(KmmEditorTest, EveryPaletteEntryDropsAControlWithItsItemOnThePoint) {
  const std::string p = package("palette");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const QRectF canvas = prop("pCanvasRect").toRectF();
  const QVariantList palette = prop("pPalette").toList();
  size_t count = 0;
  for (const QVariant& entry : palette) {
    const QString type = entry.toMap().value(QStringLiteral("type")).toString();
    QVariant made;
    QMetaObject::invokeMethod(window_, "fCreateControl", Q_RETURN_ARG(QVariant, made), Q_ARG(QVariant, entry),
                              Q_ARG(QVariant, 30.0), Q_ARG(QVariant, 40.0));
    auto* item = qvariant_cast<QQuickItem*>(made);
    ASSERT_NE(item, nullptr) << type.toStdString();
    const auto& controls = kmmCfgActiveScheme(working()).GameControls;
    const size_t added = type == QLatin1String("Swipe") ? 4 : 1;
    ASSERT_EQ(controls.size(), count + added) << type.toStdString();
    std::set<int> directions;
    for (size_t k = count; k < controls.size(); ++k) {
      KmmControl* control = controls[k].get();
      EXPECT_EQ(QString::fromLatin1(control->metaObject()->className()), QStringLiteral("KmmControl") + type);
      EXPECT_EQ(itemOf(control), item) << type.toStdString();
      if (auto* swipe = dynamic_cast<KmmControlSwipe*>(control)) {
        EXPECT_EQ(swipe->x1(), 30.0);
        EXPECT_EQ(swipe->y1(), 40.0);
        directions.insert(kmmSwipeSlotOf(swipe->x1(), swipe->y1(), swipe->x2(), swipe->y2()));
      }
    }
    if (added == 4) {
      EXPECT_EQ(directions, (std::set<int>{0, 1, 2, 3})) << "one Swipe per direction";
    }
    count = controls.size();
    EXPECT_NEAR(item->x() + item->width() / 2, canvas.x() + canvas.width() * 0.3, 1.0) << type.toStdString();
    EXPECT_NEAR(item->y() + item->height() / 2, canvas.y() + canvas.height() * 0.4, 1.0) << type.toStdString();
  }
}

TEST_F(KmmEditorTest, ADraggedItemFollowsThePointerFromItsFirstMove) {
  const std::string p = package("drag");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"},
                                             {"Type": "Zoom", "X1": 60, "Y1": 60, "X2": 80, "Y2": 60, "KeyIn": "Z", "KeyOut": "X"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const auto& controls = kmmCfgActiveScheme(working()).GameControls;
  auto* tap = dynamic_cast<KmmControlTap*>(controls.at(0).get());
  auto* zoom = dynamic_cast<KmmControlZoom*>(controls.at(1).get());
  ASSERT_TRUE(tap && zoom);
  const QRectF canvas = prop("pCanvasRect").toRectF();
  ASSERT_GT(canvas.width(), 0);
  const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, at, window_->mapToGlobal(at.toPoint()), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  };
  // Grabbed off its key field, moved in steps of a hand: from the first step past the threshold the
  // point under the pointer stays under it, and the drop writes the pointer's point.
  const struct {
    const char* what;
    QQuickItem* item;
    KmmControl* control;
    const char *xProperty, *yProperty;
    QPointF by;
  } drags[] = {{"tap", itemOf(tap), tap, "x", "y", {77, 61}},
               {"zoom's second point", childNamed(itemOf(zoom), QStringLiteral("zoomSecondPoint")), zoom, "x2", "y2", {-53, 40}}};
  for (const auto& d : drags) {
    ASSERT_NE(d.item, nullptr) << d.what;
    const QPointF centre = sceneCentre(d.item);
    const QPointF grab = centre + QPointF(0, d.item->height() / 2 - 3);
    const QPointF offset = grab - centre;
    send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
    for (int step = 1; step <= 10; ++step) {
      const QPointF at = grab + d.by * step / 10;
      send(QEvent::MouseMove, at, Qt::LeftButton);
      if (step < 2) continue;  // the first step may stay within the threshold
      EXPECT_NEAR(sceneCentre(d.item).x(), at.x() - offset.x(), 0.01) << d.what << " step " << step;
      EXPECT_NEAR(sceneCentre(d.item).y(), at.y() - offset.y(), 0.01) << d.what << " step " << step;
    }
    send(QEvent::MouseButtonRelease, grab + d.by, Qt::NoButton);
    const QPointF dropped = centre + d.by;
    EXPECT_NEAR(d.control->property(d.xProperty).toDouble(), (dropped.x() - canvas.x()) * 100 / canvas.width(), 0.01) << d.what;
    EXPECT_NEAR(d.control->property(d.yProperty).toDouble(), (dropped.y() - canvas.y()) * 100 / canvas.height(), 0.01) << d.what;
    EXPECT_NEAR(sceneCentre(d.item).x(), dropped.x(), 0.01) << d.what;
  }
}

namespace {

// A control of `type` dropped at (px, py) percent of the canvas as the palette drops it; its item.
QQuickItem* dropControl(QQuickWindow* editor, const QString& type, double px, double py) {
  int index = -1;
  const QVariantList palette = editor->property("pPalette").toList();
  for (int i = 0; i < palette.size(); ++i)
    if (palette[i].toMap().value(QStringLiteral("type")).toString() == type) index = i;
  QVariant made;
  QMetaObject::invokeMethod(editor, "fDropFromPalette", Q_RETURN_ARG(QVariant, made), Q_ARG(QVariant, index),
                            Q_ARG(QVariant, px), Q_ARG(QVariant, py));
  return qvariant_cast<QQuickItem*>(made);
}

}  // namespace

// What the palette drops is saved on the picture and does something: a new Zoom's two fingers start
// apart (on one point they pinch nothing), and a Zoom whose points coincide is refused at Save with a
// toast; a Swipe cross dropped at an edge keeps its arms inside the picture, each in its direction.
TEST_F(KmmEditorTest, DroppedControlsKeepTheirPointsApartAndOnThePicture) {
  const std::string p = package("dropped");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const auto& controls = [&]() -> auto& { return kmmCfgActiveScheme(working()).GameControls; };

  // A Zoom or Swipe face (with its corner buttons, 6 pixels out) stays on the canvas: its point keeps
  // this far (percent) from each edge.
  const QRectF canvas = prop("pCanvasRect").toRectF();
  const auto margins = [&](QQuickItem* item) {
    return std::make_pair((item->width() / 2 + 6) * 100 / canvas.width(), (item->height() / 2 + 6) * 100 / canvas.height());
  };
  const struct {
    double px, py, dx;
  } zooms[] = {{40, 50, 15}, {95, 20, -15}};
  for (const auto& z : zooms) {
    QQuickItem* item = dropControl(window_, QStringLiteral("Zoom"), z.px, z.py);
    ASSERT_NE(item, nullptr);
    auto* zoom = dynamic_cast<KmmControlZoom*>(controls().back().get());
    ASSERT_NE(zoom, nullptr);
    const auto [mx, my] = margins(item);
    const double x1 = std::min(z.px, 100 - mx), y1 = std::max(z.py, my);
    EXPECT_EQ(std::vector<double>({zoom->x1(), zoom->y1(), zoom->x2(), zoom->y2()}), std::vector<double>({x1, y1, x1 + z.dx, y1}));
  }
  const auto refusal = [&] {
    QVariant text;
    QMetaObject::invokeMethod(window_, "fSaveRefusal", Q_RETURN_ARG(QVariant, text));
    return text.toString();
  };
  EXPECT_EQ(refusal(), QString());

  // Swipes dropped at the right and the top edges: the crosses step back so every end and the whole face
  // are on the picture.
  const struct {
    double px, py;
  } swipes[] = {{99.5, 50}, {30, 0}, {100, 100}};
  for (const auto& w : swipes) {
    const size_t before = controls().size();
    QQuickItem* item = dropControl(window_, QStringLiteral("Swipe"), w.px, w.py);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(controls().size(), before + 4);
    // The arms are 10 long: the start stays 10 from an edge, or further when the face needs it.
    const auto [mx, my] = margins(item);
    const double x1 = std::clamp(w.px, std::max(10.0, mx), std::min(90.0, 100 - mx));
    const double y1 = std::clamp(w.py, std::max(10.0, my), std::min(90.0, 100 - my));
    std::set<int> directions;
    for (size_t k = before; k < controls().size(); ++k) {
      auto* swipe = dynamic_cast<KmmControlSwipe*>(controls()[k].get());
      ASSERT_NE(swipe, nullptr);
      EXPECT_EQ(swipe->x1(), x1) << w.px << "," << w.py;
      EXPECT_EQ(swipe->y1(), y1) << w.px << "," << w.py;
      for (double v : {swipe->x2(), swipe->y2()}) {
        EXPECT_GE(v, 0.0) << w.px << "," << w.py;
        EXPECT_LE(v, 100.0) << w.px << "," << w.py;
      }
      directions.insert(kmmSwipeSlotOf(swipe->x1(), swipe->y1(), swipe->x2(), swipe->y2()));
    }
    EXPECT_EQ(directions, (std::set<int>{0, 1, 2, 3})) << "one arm per direction at " << w.px << "," << w.py;
  }

  // The second point dragged onto the first: Save is refused with the reason, nothing is written.
  auto* zoom = dynamic_cast<KmmControlZoom*>(controls().front().get());
  ASSERT_NE(zoom, nullptr);
  zoom->setX2(zoom->x1());
  zoom->setY2(zoom->y1());
  EXPECT_FALSE(refusal().isEmpty());
  QMetaObject::invokeMethod(window_, "fSave");
  EXPECT_NE(toastText().find("Zoom"), std::string::npos) << toastText();
  EXPECT_TRUE(prop("pEnableSave").toBool()) << "the edits stay unsaved";
  EXPECT_FALSE(std::filesystem::exists(kmmUserFilesFolder() / (p + ".cfg")));
  // Answered "Save changes" at a close, the same: the editor stays open.
  QMetaObject::invokeMethod(window_, "fAnswerClose", Q_ARG(QVariant, true));
  EXPECT_NE(kmmEditorCtx().editorWindow, nullptr);
  zoom->setX2(zoom->x1() + 10);
  QMetaObject::invokeMethod(window_, "fSave");
  EXPECT_TRUE(std::filesystem::exists(kmmUserFilesFolder() / (p + ".cfg")));
}

// A Tap made by a click on the empty canvas or dropped from the palette goes when it is left without a
// key; saved before that (Save takes no focus), it is not written.
TEST_F(KmmEditorTest, ATapLeftWithoutAKeyIsNotSaved) {
  const std::string p = package("stray");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  QQuickItem* keyed = dropControl(window_, QStringLiteral("Tap"), 60, 60);
  ASSERT_NE(keyed, nullptr);
  dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls.back().get())->setKey({QStringLiteral("B"), QString()});
  const auto saved = [&] {
    std::vector<std::string> out;
    for (const auto& control : kmmCfgActiveScheme(kmmEditorCtx().workingCfg).GameControls)
      if (auto* tap = dynamic_cast<KmmControlTap*>(control.get()))
        out.push_back(std::to_string(int(tap->x())) + " " + tap->key().value(0).toStdString());
    return out;
  };
  // Made last, each keeps the focus up to the Save: one from the palette, one as the canvas's click
  // makes it.
  for (const bool click : {false, true}) {
    SCOPED_TRACE(click ? "a click" : "the palette");
    QQuickItem* unkeyed = nullptr;
    if (click) {
      QVariant made;
      QMetaObject::invokeMethod(window_, "fCreateControl", Q_RETURN_ARG(QVariant, made), Q_ARG(QVariant, prop("pPalette").toList().value(0)),
                                Q_ARG(QVariant, 70), Q_ARG(QVariant, 80));
      unkeyed = qvariant_cast<QQuickItem*>(made);
      ASSERT_NE(unkeyed, nullptr);
      unkeyed->setProperty("pRemoveIfEmpty", true);
    } else {
      unkeyed = dropControl(window_, QStringLiteral("Tap"), 10, 90);
      ASSERT_NE(unkeyed, nullptr);
    }
    QMetaObject::invokeMethod(window_, "fSave");
    EXPECT_EQ(saved(), (std::vector<std::string>{"20 A", "60 B"}));
    EXPECT_FALSE(prop("pEnableSave").toBool());
  }
}

// Every item's settings window opens beside its item, a Swipe's as a D-pad's, and takes all the
// controls the item shows.
TEST_F(KmmEditorTest, SettingsOpenBesideTheirItem) {
  const std::string p = package("beside");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  for (const QString type : {QStringLiteral("Swipe"), QStringLiteral("Dpad")}) {
    QQuickItem* item = dropControl(window_, type, 30, 40);
    ASSERT_NE(item, nullptr);
    QVariant opened;
    QMetaObject::invokeMethod(item, "fOpenSettings", Q_RETURN_ARG(QVariant, opened));
    auto* panel = qvariant_cast<QQuickWindow*>(opened);
    ASSERT_NE(panel, nullptr) << type.toStdString();
    EXPECT_EQ(panel->property("pAnchor").value<QObject*>(), item) << type.toStdString();
    EXPECT_EQ(panel->property("pKmmControls").toList().size(), type == QLatin1String("Swipe") ? 4 : 1) << type.toStdString();
    panel->close();
  }
  // The Tap of the file is still there, drawn.
  KmmControl* tap = kmmCfgActiveScheme(working()).GameControls.front().get();
  ASSERT_NE(dynamic_cast<KmmControlTap*>(tap), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(itemOf(tap), nullptr);
  EXPECT_TRUE(itemOf(tap)->isVisible());
}

// A control's settings window left open when the user switches to another scheme closes: its control
// is no longer shown, and what would be typed there would be lost.
TEST_F(KmmEditorTest, ASwitchToAnotherSchemeClosesTheOldControlsSettings) {
  const std::string p = package("switch");
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 10}, {"B", false, false, 20}}));
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  QQuickItem* item = itemOf(kmmCfgActiveScheme(working()).GameControls.front().get());
  ASSERT_NE(item, nullptr);
  QVariant opened;
  QMetaObject::invokeMethod(item, "fOpenSettings", Q_RETURN_ARG(QVariant, opened));
  QPointer<QQuickWindow> panel = qvariant_cast<QQuickWindow*>(opened);
  ASSERT_NE(panel, nullptr);
  auto* box = window_->findChild<QQuickItem*>(QStringLiteral("schemeBoxColumn"));
  ASSERT_NE(box, nullptr);
  QMetaObject::invokeMethod(window_, "fReinitWindow");
  QVariant names = prop("pSchemeNames");
  if (names.canConvert<QJSValue>()) names = names.value<QJSValue>().toVariant();
  const int b = names.toStringList().indexOf(QStringLiteral("B"));
  ASSERT_GE(b, 0);
  QMetaObject::invokeMethod(box, "fSwitch", Q_ARG(QVariant, b));
  EXPECT_EQ(activeName().toStdString(), "B");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(panel.isNull() || !panel->isVisible());
  QVariant children = prop("pChildWindows");
  if (children.canConvert<QJSValue>()) children = children.value<QJSValue>().toVariant();
  EXPECT_TRUE(children.toList().isEmpty());
}

// A further point (a MOBA skill's hero) standing on another control's key field leaves the field in
// reach: a click there gives the field the focus, and the hero is still dragged where it shows alone.
TEST_F(KmmEditorTest, AHeroOnAKeyFieldLeavesItInReach) {
  const std::string p = package("under");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Swipe", "X1": 50, "Y1": 30, "X2": 50, "Y2": 40, "Key": "J"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  window_->show();
  QQuickItem* swipe = itemOf(kmmCfgActiveScheme(working()).GameControls.front().get());
  ASSERT_NE(swipe, nullptr);
  QQuickItem* down = keyFields(swipe).value(QStringLiteral("key"));
  ASSERT_NE(down, nullptr);
  // The skill dropped elsewhere; its hero then dragged onto the Swipe's down-key field.
  QQuickItem* skillItem = dropControl(window_, QStringLiteral("MOBASkill"), 80, 80);
  ASSERT_NE(skillItem, nullptr);
  auto* skill = dynamic_cast<KmmControlMOBASkill*>(kmmCfgActiveScheme(working()).GameControls.back().get());
  ASSERT_NE(skill, nullptr);
  const QRectF canvas = prop("pCanvasRect").toRectF();
  const QPointF field = sceneCentre(down);
  skill->setOriginX((field.x() - canvas.x()) * 100 / canvas.width());
  skill->setOriginY((field.y() - canvas.y()) * 100 / canvas.height());
  QQuickItem* hero = nullptr;
  for (const QPointer<QQuickItem>& item : kmmEditorCtx().extraItems)
    if (item && item->property("pKmmControl").value<QObject*>() == skill) hero = item;
  ASSERT_NE(hero, nullptr);
  ASSERT_NEAR(sceneCentre(hero).x(), field.x(), 1.0);
  ASSERT_NEAR(sceneCentre(hero).y(), field.y(), 1.0);

  const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, at, window_->mapToGlobal(at.toPoint()), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  };
  send(QEvent::MouseMove, field + QPointF(3, 0), Qt::NoButton);
  send(QEvent::MouseMove, field, Qt::NoButton);
  send(QEvent::MouseButtonPress, field, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, field, Qt::NoButton);
  EXPECT_TRUE(down->hasActiveFocus()) << "the click went to the hero";
  EXPECT_EQ(skill->originY(), (field.y() - canvas.y()) * 100 / canvas.height()) << "the hero moved";
}

// A drag whose grab is taken away before the release puts the item and its point back where the drag
// began: what is shown and what is saved agree, and a drag the user did not finish changes nothing.
TEST_F(KmmEditorTest, ADragCutShortPutsTheItemBack) {
  const std::string p = package("cut");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  window_->show();
  auto* tap = dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls.at(0).get());
  ASSERT_NE(tap, nullptr);
  QQuickItem* item = itemOf(tap);
  ASSERT_NE(item, nullptr);
  const QRectF canvas = prop("pCanvasRect").toRectF();
  const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, at, window_->mapToGlobal(at.toPoint()), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  };
  // Grabbed off its key field and dragged left past the canvas's edge, then the grab goes.
  const QPointF grab = sceneCentre(item) + QPointF(0, item->height() / 2 - 3);
  send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
  for (int step = 1; step <= 10; ++step) send(QEvent::MouseMove, grab + QPointF(-step * 60, step * 10), Qt::LeftButton);
  EXPECT_LT(sceneCentre(item).x(), canvas.x());
  EXPECT_EQ(tap->x(), 0.0) << "the point does not follow the drag";
  QQuickItem* grabber = window_->mouseGrabberItem();
  ASSERT_NE(grabber, nullptr);
  grabber->ungrabMouse();
  EXPECT_EQ(tap->x(), 20.0);
  EXPECT_EQ(tap->y(), 30.0);
  EXPECT_NEAR(sceneCentre(item).x(), canvas.x() + canvas.width() * 0.2, 0.5) << "the item stays where the drag took it";
  EXPECT_NEAR(sceneCentre(item).y(), canvas.y() + canvas.height() * 0.3, 0.5) << "the item stays where the drag took it";
}

// A further point a switch turns on stands on the picture: switched on in the settings panel with no
// point yet, it is put beside its control; read from a file without one, its item shows beside the
// control marked as not set (it stood off the canvas at -1, -1, where nothing could be dragged).
TEST_F(KmmEditorTest, FurtherPointsSwitchedOnStandOnThePicture) {
  const std::string p = package("further");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Pan", "X": 40, "Y": 10, "IsShootOnClickEnabled": true,
                                              "LButtonX": -1, "LButtonY": -1, "KeyStartStop": "F1"}])");
  front(p);
  ASSERT_NO_FATAL_FAILURE(open());
  const QRectF canvas = prop("pCanvasRect").toRectF();
  const auto itemOfPoint = [&](QObject* control, const char* xProperty) -> QQuickItem* {
    for (const QPointer<QQuickItem>& item : kmmEditorCtx().extraItems)
      if (item && item->property("pKmmControl").value<QObject*>() == control && item->property("pXProperty").toString() == QLatin1String(xProperty))
        return item;
    return nullptr;
  };
  auto* filed = dynamic_cast<KmmControlPan*>(kmmCfgActiveScheme(working()).GameControls.at(0).get());
  ASSERT_NE(filed, nullptr);
  QQuickItem* shoot = itemOfPoint(filed, "lButtonX");
  ASSERT_NE(shoot, nullptr);
  EXPECT_TRUE(shoot->property("pUnset").toBool());
  EXPECT_EQ(shoot->property("pNote").toString(), QStringLiteral("not set"));
  EXPECT_NEAR(sceneCentre(shoot).x(), canvas.x() + canvas.width() * 0.4, 1.0);
  EXPECT_NEAR(sceneCentre(shoot).y(), canvas.y() + canvas.height() * 0.3, 1.0) << "below a control near the top";
  EXPECT_FALSE(prop("pEnableSave").toBool()) << "showing it changed nothing";

  // A new Pan's look-around switched on in its panel.
  QQuickItem* item = dropControl(window_, QStringLiteral("Pan"), 50, 50);
  ASSERT_NE(item, nullptr);
  auto* pan = dynamic_cast<KmmControlPan*>(kmmCfgActiveScheme(working()).GameControls.back().get());
  ASSERT_NE(pan, nullptr);
  QVariant opened;
  QMetaObject::invokeMethod(item, "fOpenSettings", Q_RETURN_ARG(QVariant, opened));
  auto* panel = qvariant_cast<QQuickWindow*>(opened);
  ASSERT_NE(panel, nullptr);
  QVariant rowFound;
  QMetaObject::invokeMethod(panel, "fRow", Q_RETURN_ARG(QVariant, rowFound), Q_ARG(QVariant, QStringLiteral("isLookAroundEnabled")));
  auto* row = qvariant_cast<QQuickItem*>(rowFound);
  ASSERT_NE(row, nullptr);
  QQuickItem* toggle = childNamed(row, QStringLiteral("toggle"));
  ASSERT_NE(toggle, nullptr);
  toggle->setProperty("checked", true);
  QMetaObject::invokeMethod(toggle, "toggled");
  EXPECT_TRUE(pan->isLookAroundEnabled());
  EXPECT_EQ(pan->lookAroundX(), 50.0);
  EXPECT_EQ(pan->lookAroundY(), 30.0);
  QQuickItem* look = itemOfPoint(pan, "lookAroundX");
  ASSERT_NE(look, nullptr);
  EXPECT_FALSE(look->property("pUnset").toBool());
  EXPECT_NEAR(sceneCentre(look).y(), canvas.y() + canvas.height() * 0.3, 1.0);
  panel->close();
}

// The scheme files' lock held by another instance for as long as it lives (a thread of this process
// stands in for it: the lock is taken per thread).
class OtherInstanceHoldsSchemeLock {
 public:
  OtherInstanceHoldsSchemeLock() {
    std::promise<void> locked;
    std::future<void> taken = locked.get_future();
    holder_ = std::thread([this, &locked] {
      XmutexNamed other;
      other.init(utlGetObjectName("kmm_schemes"));
      other.lock();
      locked.set_value();
      release_.get_future().wait();
      other.unlock();
    });
    taken.wait();
  }
  ~OtherInstanceHoldsSchemeLock() {
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::thread holder_;
};

// A writer that fails while it lives: a disk full for the package's files, or the lock held.
class FailingSchemeWriter {
 public:
  FailingSchemeWriter(bool lockHeld, const std::string& package) {
    if (lockHeld) held_.emplace();
    else full_.emplace(XFILE_SAVE_WRITE, XERR_NOSPC, package);
  }

 private:
  std::optional<lkvtest::SaveFault> full_;
  std::optional<OtherInstanceHoldsSchemeLock> held_;
};

// Every action of the product's list by which a user saves schemes, on a disk that is full for the
// package's files and with the files' lock held by another instance: the user is told, nothing says
// "saved", the file and so what a restart reads keep what they had, the change stays unsaved; once
// the writer works again the same action (or Save) writes it.
TEST_F(KmmEditorTest, EverySchemeSaveOnAFailingWriterIsToldAndKept) {
  const std::string notSaved = "Changes could not be saved. Save them again.";
  // The X of the saved active scheme's Tap, as the next start reads it.
  const auto savedX = [](const std::string& p) {
    const KmmCfg cfg = kmmCfgLoadForPackage(p);
    for (const KmmScheme& s : cfg.ControlSchemes)
      if (s.Selected && !s.GameControls.empty())
        if (auto* tap = dynamic_cast<KmmControlTap*>(s.GameControls[0].get())) return int(tap->x());
    return -1;
  };
  const auto call = [this](const char* function, std::initializer_list<QVariant> args = {}) {
    const std::vector<QVariant> a(args);
    const bool called = a.empty() ? QMetaObject::invokeMethod(window_, function)
                                  : QMetaObject::invokeMethod(window_, function, Q_ARG(QVariant, a[0]));
    ASSERT_TRUE(called) << function;
  };
  const auto editTap = [this](int x) {
    dynamic_cast<KmmControlTap*>(kmmCfgActiveScheme(working()).GameControls[0].get())->setX(x);
    ASSERT_TRUE(prop("pEnableSave").toBool());
  };
  const auto rows = lkvtest::userSaveActions("scheme");
  ASSERT_FALSE(rows.empty());
  for (const bool lockHeld : {false, true})
  for (const lkvtest::UserSaveAction& row : rows) {
    SCOPED_TRACE(row.file + " " + row.function + (lockHeld ? ", the lock held" : ", a full disk"));
    const std::string p = package("full");
    lkvtest::writeFile(baseFile(p), schemesText({{"A", true, true, 10}, {"B", true, false, 20}}));
    front(p);
    KmmBackend backend;
    const std::string action = row.file + " " + row.function;
    if (action == "kmm/KmmEditorWindow.qml fSave" || action == "kmm/KmmEditorWindow.qml fAnswerClose") {
      ASSERT_NO_FATAL_FAILURE(open());
      editTap(60);
      const bool close = row.function == "fAnswerClose";
      {
        FailingSchemeWriter failing(lockHeld, p);
        call(row.function.c_str(), close ? std::initializer_list<QVariant>{true} : std::initializer_list<QVariant>{});
      }
      EXPECT_EQ(toastText(), notSaved);
      EXPECT_TRUE(prop("pEnableSave").toBool()) << "the edit stays unsaved";
      EXPECT_FALSE(prop("pCloseAnswered").toBool()) << "the editor stays open with its edits";
      EXPECT_EQ(savedX(p), 10);
      call(row.function.c_str(), close ? std::initializer_list<QVariant>{true} : std::initializer_list<QVariant>{});
      EXPECT_EQ(savedX(p), 60);
      if (!close) {
        EXPECT_EQ(toastText(), "Changes saved");
      }
    } else if (action == "kmm/KmmEditorWindow.qml fReset") {
      ASSERT_NO_FATAL_FAILURE(open());
      editTap(60);
      call("fSave");
      ASSERT_EQ(savedX(p), 60);
      {
        FailingSchemeWriter failing(lockHeld, p);
        call("fReset");
      }
      EXPECT_EQ(toastText(), notSaved);
      EXPECT_TRUE(prop("pEnableSave").toBool()) << "the reset stays to be saved";
      EXPECT_EQ(savedX(p), 60);
      call("fSave");
      EXPECT_EQ(savedX(p), 10);
    } else if (action == "kmm/KmmSchemesImportWindow.qml fImport") {
      ASSERT_NO_FATAL_FAILURE(open());
      const std::string file = lkvtest::makeTempDir("fullimport") + "/in.cfg";
      lkvtest::writeFile(file, schemesText({{"C", false, false, 30}}));
      ASSERT_TRUE(backend.getImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(file))));
      {
        FailingSchemeWriter failing(lockHeld, p);
        EXPECT_FALSE(backend.onImportClick({0}));
      }
      EXPECT_EQ(toastText(), "Schemes imported but not saved. Save them again.");
      EXPECT_TRUE(prop("pEnableSave").toBool());
      EXPECT_EQ(kmmCfgLoadForPackage(p).ControlSchemes.size(), 2u);
      call("fSave");
      EXPECT_EQ(kmmCfgLoadForPackage(p).ControlSchemes.size(), 3u);
    } else if (action == "plr/PlrSidebar.qml fChooseScheme") {
      // A choice that cannot be saved is not used: the game and the popup stay on what the file selects.
      backend.kmmPopupStart();
      {
        FailingSchemeWriter failing(lockHeld, p);
        EXPECT_FALSE(backend.setActiveScheme(QStringLiteral("B")));
      }
      EXPECT_EQ(savedX(p), 10);
      EXPECT_EQ(installedTapX(), 10) << "the game stays on the file";
      const QVariantList shown = backend.popupSchemes();  // {selected index, names, built-in count}
      EXPECT_EQ(shown[1].toStringList().value(shown[0].toInt()), QStringLiteral("A"));
      EXPECT_TRUE(backend.setActiveScheme(QStringLiteral("B")));
      EXPECT_EQ(savedX(p), 20);
      EXPECT_EQ(installedTapX(), 20);
    } else if (action == "plr/PlrSidebar.qml fCommit") {
      // The popup's sensitivity, written at its close: kept pending when it cannot be.
      lkvtest::writeFile(baseFile(p), schemesOfText({{"A", true, true, R"([{"Type": "Tap", "X": 10, "Y": 1, "Key": "A"},
          {"Type": "Pan", "X": 50, "Y": 50, "Sensitivity": 1.5, "SensitivityRatioY": 1}])"}}));
      front(package("away"));
      front(p);
      backend.kmmPopupStart();
      backend.setMouseSensitivity(2.5, 2.5);
      {
        FailingSchemeWriter failing(lockHeld, p);
        EXPECT_FALSE(backend.kmmPopupCommit());
      }
      EXPECT_EQ(lkvtest::readFile(userFile(p)).find("2.5"), std::string::npos);
      EXPECT_TRUE(backend.kmmPopupCommit());
      EXPECT_NE(lkvtest::readFile(userFile(p)).find("2.5"), std::string::npos);
    } else {
      ADD_FAILURE() << "no way to drive this save";
    }
    if (window_) {
      kmmEditorClose();
      delete window_;
      window_ = nullptr;
    }
  }
}
