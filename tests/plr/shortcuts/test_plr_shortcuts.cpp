// The keyboard shortcuts: combination texts, the list and its rebuild, matching, editing mode, the boss
// key and where each action lands (a recording main window, side bar, top bar and backend).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QVariant>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "gr/gr.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_shortcuts.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"

namespace {

// One list for the whole program. The fake window, bars, backend and the recording forwards append
// to it through record(), in the order they are called, and the tests compare it as a whole, so a
// missing, extra or swapped call fails. It outlives a test, which is why SetUp empties it, and it
// has no lock, so recorders belong on one thread at a time.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}
void record(const std::string& call) { calls().push_back(call); }
// A boolean QVariant turns into "true" or "false", which gives texts such as
// "sidebar.fToggleGameControlsState(true)" in the expected lists.
std::string arg(const QVariant& v) { return v.toString().toStdString(); }

}  // namespace

// What the shortcuts call by name on the user interface.
class FakeMainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  // Q_INVOKABLE puts the method into Qt's meta-object, where a call by name finds it at run time.
  // A changed name still compiles and shows up only as a missing entry in calls().
  Q_INVOKABLE void fOpenMacroManagerWindow() { record("main.fOpenMacroManagerWindow"); }
  Q_INVOKABLE void fOpenSettingsWindow() { record("main.fOpenSettingsWindow"); }
  Q_INVOKABLE void fOpenSyncOperationsWindow() { record("main.fOpenSyncOperationsWindow"); }
  Q_INVOKABLE void fOpenScreenTranslateWindow() { record("main.fOpenScreenTranslateWindow"); }
};

// Parameters and results are QVariant because untyped QML functions have that signature in the
// meta-object, and a call by name has to match it.
class FakeSidebar : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fToggleGameControlsState(QVariant v) { record("sidebar.fToggleGameControlsState(" + arg(v) + ")"); }
  Q_INVOKABLE void fHandleInstallApkBtnClicked() { record("sidebar.fHandleInstallApkBtnClicked"); }
  Q_INVOKABLE void fRequestMuteUnmute() { record("sidebar.fRequestMuteUnmute"); }
  Q_INVOKABLE void fOpenControlsEditorWindow() { record("sidebar.fOpenControlsEditorWindow"); }
  // Answers from the field and records nothing, so an allowed Ctrl + Shift + 7 leaves just
  // "main.fOpenMacroManagerWindow" in the list.
  Q_INVOKABLE QVariant fGetMacroBtnEnabled() { return macroButtonEnabled; }
  Q_INVOKABLE void fHandleScreenshotBtnClicked() { record("sidebar.fHandleScreenshotBtnClicked"); }
  Q_INVOKABLE void fToggleGameControlsVisibility(QVariant v) {
    record("sidebar.fToggleGameControlsVisibility(" + arg(v) + ")");
  }
  Q_INVOKABLE void fTrimMemoryClick() { record("sidebar.fTrimMemoryClick"); }
  Q_INVOKABLE void fToggleAirplaneModeSetting(QVariant v) { record("sidebar.fToggleAirplaneModeSetting(" + arg(v) + ")"); }
  bool macroButtonEnabled = true;
};

class FakeTopbar : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fToggleMacroPause(QVariant v) { record("topbar.fToggleMacroPause(" + arg(v) + ")"); }
};

// Slots are in the meta-object too, so they can be called by name as the invokables above. Their
// parameters keep their C++ types, QString and bool, since they mimic a C++ class and not a QML
// item.
class FakeBackend : public QObject {
  Q_OBJECT
 public slots:
  void onVolumeDown() { record("backend.onVolumeDown"); }
  void onVolumeUp() { record("backend.onVolumeUp"); }
  void onBackClicked() { record("backend.onBackClicked"); }
  void onHomeClicked() { record("backend.onHomeClicked"); }
  void openMediaFolder(QString file) { record("backend.openMediaFolder(" + file.toStdString() + ")"); }
  void openLocationProvider() { record("backend.openLocationProvider"); }
  void launchMultiInstanceManager() { record("backend.launchMultiInstanceManager"); }
  void onRecentAppsClicked() { record("backend.onRecentAppsClicked"); }
  void onRotateClicked() { record("backend.onRotateClicked"); }
  void shake() { record("backend.shake"); }
  void onFullscreenClicked(bool showHint) { record(std::string("backend.onFullscreenClicked(") + (showHint ? "true" : "false") + ")"); }
  void setAirplaneModeSetting(bool on) { record(std::string("backend.setAirplaneModeSetting(") + (on ? "true" : "false") + ")"); }
};

namespace {

// QGuiApplication keeps a reference to argc and the argv pointers for its whole life, hence the
// statics. The application is made at the first call and never deleted, so each test gets the same
// one.
QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "test_plr_shortcuts";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

// One bit per modifier, so sets are joined with |: Ctrl + Shift is 0x02 | 0x08 = 0x0A.
constexpr uint16_t kCtrl = 0x02, kAlt = 0x04, kShift = 0x08, kWin = 0x10;

UiKeyCode key(const char* name) { return uiKeyCodeFromName(name); }

// Sends a key-down along the player's normal key path. The result tells whether the player took
// the key, which can be true even when no action ran, so tests check calls() as well.
bool press(const char* name, uint16_t mods) { return plrShortcutProcessKeyEvent(nullptr, KeyDown, key(name), mods); }

// The player's context, forwards, shortcut list and settings are shared by the whole process.
// SetUp points them at this fixture's objects and TearDown detaches them before those objects are
// destroyed. The shortcut list is not built here: a test calls rebuild() once its settings are in
// place.
class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first window is constructed, so this precedes
    // FakeMainWindow.
    guiApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir_));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    calls().clear();
    window_ = std::make_unique<FakeMainWindow>();
    // The window owns both bars through setParent and deletes them with itself, so sidebar_ is
    // valid just as long as window_. The object names are what identifies the two among the
    // window's children.
    sidebar_ = new FakeSidebar;
    sidebar_->setObjectName("sidebar");
    sidebar_->setParent(window_.get());
    auto* topbar = new FakeTopbar;
    topbar->setObjectName("topbar");
    topbar->setParent(window_.get());
    PlrContext* ctx = plrCtx();
    ctx->mainWindow = window_.get();
    ctx->backend = reinterpret_cast<PlrBackend*>(&backend_);
    // With no UI backend the text-field and shortcuts-off checks block nothing. The test of those
    // flags sets its own.
    ctx->uiBackend = nullptr;
    ctx->hidden = false;
    ctx->muted = false;
    ctx->screenPointProbe = false;
    plrShortcutSetEditingMode(false);
    // The services of modules the player does not have yet, recorded.
    PlrShortcutForwards& f = plrShortcutForwards();
    // The copy has to be taken before the recorders go in. Otherwise TearDown would put the
    // recorders back, and the one capturing this would outlive its fixture.
    saved_ = f;
    f.plrOpenVolumePopup = [] { record("plrOpenVolumePopup"); };
    f.kmmToggleKeyMapping = [] {
      record("kmmToggleKeyMapping");
      return true;
    };
    // Reads the member at each call, so a test can start or stop the pretended macro at any moment
    // after SetUp.
    f.mnsIsMacroPlaying = [this] { return macroPlaying_; };
    f.mnsSyncPauseResume = [] { record("mnsSyncPauseResume"); };
    f.plrToggleEcoMode = [](bool on) { record(std::string("plrToggleEcoMode(") + (on ? "true" : "false") + ")"); };
    f.plrToggleMouseCursorLock = [] { record("plrToggleMouseCursorLock"); };
    f.plrSetMute = [](bool on) { record(std::string("plrSetMute(") + (on ? "true" : "false") + ")"); };
    f.kmmOverlayToggleVisibility = [](bool visible, bool commit) {
      record(std::string("kmmOverlayToggleVisibility(") + (visible ? "true" : "false") + ", " + (commit ? "true" : "false") + ")");
    };
    // Most entries act only in the ready state, and a test may have left an earlier one behind.
    plrSetState(PLR_STATE_READY);
  }
  void TearDown() override {
    // Settings changed here stay in the store across tests: put them back.
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) confSetString(it->first, it->second);
    // Tests switch this one directly and not through set(), so changed_ does not know it.
    confSetBool("lkv.feature.macros", false);
    plrShortcutForwards() = saved_;
    PlrContext* ctx = plrCtx();
    // GoogleTest runs TearDown before the fixture's destructor, so the context lets go of the
    // window and backend while they still exist.
    ctx->mainWindow = nullptr;
    ctx->backend = nullptr;
    ctx->uiBackend = nullptr;
    plrShortcutCtx()->shortcutItems.clear();
  }
  // Remembers the old value before writing the new one, for TearDown. Only the store changes: the
  // active shortcuts follow at the next rebuild(). A failed ASSERT here leaves this helper, not
  // the calling test.
  void set(const std::string& key, const std::string& value) {
    changed_.emplace_back(key, confGetString(key));
    ASSERT_EQ(confSetString(key, value), 0) << key;
  }
  void rebuild() { plrShortcutListReinit(); }

  std::string dataDir_;
  std::unique_ptr<FakeMainWindow> window_;
  FakeSidebar* sidebar_ = nullptr;
  FakeBackend backend_;
  PlrShortcutForwards saved_;
  bool macroPlaying_ = false;
  std::vector<std::pair<std::string, std::string>> changed_;
};

TEST_F(ShortcutTest, CombinationTextsInAnyOrderSpacingAndCaseGiveOneItem) {
  // Names match without regard to case or surrounding spaces, and empty parts are dropped: "Ctrl
  // ++ Shift + X +" splits into Ctrl, nothing, Shift, X, nothing and still gives Ctrl, Shift and
  // X.
  const char* texts[] = {"Ctrl + Shift + X", "Shift + Ctrl + X", "Ctrl+Shift+X", "  ctrl   +SHIFT+  x ",
                         "Ctrl ++ Shift + X +", "X + Shift + Ctrl"};
  for (const char* text : texts) {
    set("lkv.shortcut.boss_key", text);
    // A new item each round, so that flags set by the previous text cannot make this one pass.
    PlrShortcutItem item;
    plrCreateShortcutItem(item, "lkv.shortcut.boss_key", {}, {});
    EXPECT_EQ(item.keyCode, key("X")) << text;
    EXPECT_TRUE(item.ctrl && item.shift) << text;
    EXPECT_FALSE(item.alt || item.win) << text;
  }
  // Every modifier, and the last of two keys.
  set("lkv.shortcut.boss_key", "WinCmd + Alt + A + F11");
  PlrShortcutItem item;
  plrCreateShortcutItem(item, "lkv.shortcut.boss_key", {}, {});
  EXPECT_EQ(item.keyCode, key("F11"));
  EXPECT_TRUE(item.alt && item.win);
  EXPECT_FALSE(item.ctrl || item.shift);
}

TEST_F(ShortcutTest, UnknownNamesAndEmptyTextsNeverFire) {
  set("lkv.shortcut.go_back", "Ctrl + Shift + Nope");
  set("lkv.shortcut.go_home", "");
  set("lkv.shortcut.rotate", "Ctl + Shft + 4");
  lkvtest::LogCapture log(XLOG_TAG_PLR);
  rebuild();
  rebuild();  // the settings page saved again: the same texts log nothing more
  EXPECT_EQ(log.count(XLOG_W, "plrCreateShortcutItem: Unknown shortcut key name: Nope"), 1);
  // One line per text, naming its first unknown part wherever it stands.
  EXPECT_EQ(log.count(XLOG_W, "plrCreateShortcutItem: Unknown shortcut key name: Ctl"), 1);
  // Two warnings in total: Nope and Ctl. The empty text is a valid way to have no shortcut and
  // logs nothing, and Shft goes unmentioned because Ctl came first in its text.
  EXPECT_EQ(log.at(XLOG_W).size(), 2u) << log.text(XLOG_TAG_PLR);
  // Undefined keys from the window system match nothing either.
  EXPECT_FALSE(plrShortcutProcessKeyEvent(nullptr, KeyDown, kUiKeyUndefined, kCtrl | kShift));
  // The event before carried the modifiers of the "Nope" text; these two carry none, like the
  // empty text. An entry without a usable key must not be matched by an event without one.
  EXPECT_FALSE(plrShortcutProcessKeyEvent(nullptr, KeyDown, kUiKeyUndefined, 0));
  EXPECT_FALSE(plrShortcutProcessKeyEvent(nullptr, KeyDown, kUiKeyNone, 0));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ShortcutTest, ListHasTwentyFiveItemsWithoutMacrosAndTwentySevenWithThem) {
  ASSERT_EQ(confSetBool("lkv.feature.macros", false), 0);
  rebuild();
  EXPECT_EQ(plrShortcutCtx()->shortcutItems.size(), 25u);
  // A macro is playing, so the miss below comes from the absent entry and not from having nothing
  // to pause.
  macroPlaying_ = true;
  EXPECT_FALSE(press("U", kCtrl | kShift));  // falls through to the macro shortcuts
  ASSERT_EQ(confSetBool("lkv.feature.macros", true), 0);
  rebuild();
  EXPECT_EQ(plrShortcutCtx()->shortcutItems.size(), 27u);
  EXPECT_TRUE(press("U", kCtrl | kShift));
}

TEST_F(ShortcutTest, EveryDefaultReachesItsAction) {
  ASSERT_EQ(confSetBool("lkv.feature.macros", true), 0);
  // The overlay starts out shown, so the F6 case expects a request to hide it, with false.
  ASSERT_EQ(confSetBool("lkv.key_controls_overlay_enabled", true), 0);
  macroPlaying_ = true;
  rebuild();
  struct ActionCase {
    const char* key;
    uint16_t mods;
    std::vector<std::string> calls;
  };
  // One row for each of the 27 entries, with its calls in the order they must happen: the volume
  // popup opens before the volume changes, for example.
  const ActionCase cases[] = {
      {"Down", kCtrl | kShift, {"plrOpenVolumePopup", "backend.onVolumeDown"}},
      {"F10", kCtrl | kShift, {"kmmToggleKeyMapping", "sidebar.fToggleGameControlsState(true)"}},
      {"2", kCtrl | kShift, {"backend.onBackClicked"}},
      {"1", kCtrl | kShift, {"backend.onHomeClicked"}},
      {"Up", kCtrl | kShift, {"plrOpenVolumePopup", "backend.onVolumeUp"}},
      {"B", kCtrl | kShift, {"sidebar.fHandleInstallApkBtnClicked"}},
      {"M", kCtrl | kShift, {"sidebar.fRequestMuteUnmute"}},
      {"A", kCtrl | kShift, {"sidebar.fOpenControlsEditorWindow"}},
      {"7", kCtrl | kShift, {"main.fOpenMacroManagerWindow"}},
      {"U", kCtrl | kShift, {"topbar.fToggleMacroPause(true)"}},
      {"6", kCtrl | kShift, {"backend.openMediaFolder()"}},
      {"K", kCtrl | kShift, {"backend.openLocationProvider"}},
      {"8", kCtrl | kShift, {"backend.launchMultiInstanceManager"}},
      {"5", kCtrl | kShift, {"backend.onRecentAppsClicked"}},
      {"I", kCtrl | kShift, {"main.fOpenSettingsWindow"}},
      {"9", kCtrl | kShift, {"main.fOpenSyncOperationsWindow"}},
      {"P", kCtrl | kShift, {"mnsSyncPauseResume"}},
      {"4", kCtrl | kShift, {"backend.onRotateClicked"}},
      {"L", kCtrl | kShift, {"main.fOpenScreenTranslateWindow"}},
      {"3", kCtrl | kShift, {"backend.shake"}},
      {"F6", kCtrl | kShift, {"kmmOverlayToggleVisibility(false, true)", "sidebar.fToggleGameControlsVisibility(false)"}},
      {"S", kCtrl | kShift, {"sidebar.fHandleScreenshotBtnClicked"}},
      {"F", kCtrl | kShift, {"plrToggleEcoMode(true)"}},
      {"F11", 0, {"backend.onFullscreenClicked(true)"}},
      {"F8", kCtrl | kShift, {"plrToggleMouseCursorLock"}},
      {"T", kCtrl | kShift, {"sidebar.fTrimMemoryClick"}},
      {"H", kCtrl | kShift, {"backend.setAirplaneModeSetting(true)", "sidebar.fToggleAirplaneModeSetting(true)"}},
  };
  for (const ActionCase& c : cases) {
    calls().clear();
    EXPECT_TRUE(press(c.key, c.mods)) << c.key;
    EXPECT_EQ(calls(), c.calls) << c.key;
    // Delivered again, it fires again; its key-up fires nothing.
    calls().clear();
    EXPECT_TRUE(press(c.key, c.mods)) << c.key;
    // Toggles repeat the same value, such as true for H both times, because the recorders leave
    // the player's state as it was.
    EXPECT_EQ(calls(), c.calls) << c.key;
    calls().clear();
    EXPECT_FALSE(plrShortcutProcessKeyEvent(nullptr, KeyUp, key(c.key), c.mods)) << c.key;
    EXPECT_TRUE(calls().empty()) << c.key;
  }
  // The macro recorder asks the side bar's button; a side bar that says no keeps it closed, and the
  // keys stay the player's, as do those of pause with no macro playing.
  sidebar_->macroButtonEnabled = false;
  macroPlaying_ = false;
  calls().clear();
  EXPECT_TRUE(press("7", kCtrl | kShift));
  EXPECT_TRUE(press("U", kCtrl | kShift));
  EXPECT_TRUE(calls().empty());
}

// Modifiers must match exactly. Ctrl + Shift + 2 is 0x0A, so 0x1A with Win added and 0x02 without
// Shift both miss, and a plain F11 does not accept Shift.
TEST_F(ShortcutTest, ExtraOrMissingModifiersNeverFire) {
  rebuild();
  EXPECT_FALSE(press("X", kCtrl | kShift));  // the boss key is not in the list
  EXPECT_FALSE(press("2", kCtrl | kShift | kWin));
  EXPECT_FALSE(press("2", kCtrl));
  EXPECT_FALSE(press("F11", kShift));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ShortcutTest, BeforeReadyOnlyTheAlwaysEnabledEntriesFire) {
  ASSERT_EQ(confSetBool("lkv.feature.macros", true), 0);
  rebuild();
  plrSetState(PLR_STATE_STARTING_ANDROID);
  macroPlaying_ = true;
  // The others do nothing yet, and their keys are still taken.
  const char* ready[] = {"Down", "F10", "2", "1", "Up", "B", "M", "A", "K", "5", "9", "4", "L", "3", "F6", "S", "F", "F8", "T", "H"};
  // These 20 keys and F11 are the entries that wait for the ready state; with the six below they
  // make up the 27. A press is taken although nothing runs, so it does not travel on as ordinary
  // input.
  for (const char* k : ready) EXPECT_TRUE(press(k, kCtrl | kShift)) << k;
  EXPECT_TRUE(press("F11", 0));
  EXPECT_TRUE(calls().empty());
  const char* always[] = {"6", "8", "I", "P", "7", "U"};
  for (const char* k : always) EXPECT_TRUE(press(k, kCtrl | kShift)) << k;
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(ShortcutTest, EditingModeRecordsAndFiresNothing) {
  rebuild();
  plrShortcutSetEditingMode(true);
  // The additional 0x01 bit must not show in the text. The press is recorded but not taken, hence
  // false.
  EXPECT_FALSE(press("K", kCtrl | kShift | 0x01));
  EXPECT_EQ(plrShortcutGetCombo(), "Ctrl + Shift + K");
  EXPECT_FALSE(press("F11", kCtrl | kAlt | kShift | kWin));
  // The modifiers are written in a fixed order, Ctrl, Alt, Shift, WinCmd, with the key last.
  EXPECT_EQ(plrShortcutGetCombo(), "Ctrl + Alt + Shift + WinCmd + F11");
  // A modifier alone leaves the text empty; a key-up changes nothing.
  EXPECT_FALSE(press("Shift", kShift));
  EXPECT_EQ(plrShortcutGetCombo(), "");
  EXPECT_FALSE(press("F11", 0));
  EXPECT_FALSE(plrShortcutProcessKeyEvent(nullptr, KeyUp, key("A"), 0));
  EXPECT_EQ(plrShortcutGetCombo(), "F11");
  EXPECT_TRUE(calls().empty());
  plrShortcutSetEditingMode(false);
  EXPECT_TRUE(press("F11", 0));
}

TEST_F(ShortcutTest, TheSettingsPageRecordsThroughTheBackend) {
  rebuild();
  // A real backend drives the same editing mode and list as the direct calls. The actions still
  // land in the fake one, which stays in the player's context.
  PlrBackend backend(nullptr, nullptr);
  backend.shortcutsEditingMode(true);
  EXPECT_FALSE(press("K", kCtrl | kShift | 0x01));
  EXPECT_EQ(backend.getShortcutCombo(), QString("Ctrl + Shift + K"));
  backend.shortcutsEditingMode(false);
  // A combination stored by the page takes effect when the page asks for the list again.
  set("lkv.shortcut.go_home", "Ctrl + Alt + J");
  // The new text is in the store, but matching uses the list built earlier, so nothing fires until
  // updateShortcutList().
  EXPECT_FALSE(press("J", kCtrl | kAlt));
  backend.updateShortcutList();
  EXPECT_TRUE(press("J", kCtrl | kAlt));
  EXPECT_EQ(calls(), std::vector<std::string>{"backend.onHomeClicked"});
}

TEST_F(ShortcutTest, TheEarlierOfTwoOnOneCombinationFires) {
  set("lkv.shortcut.go_home", "Ctrl + Shift + 2");
  rebuild();
  // Going back has this combination by default and stands before going home in the list. The
  // search stops at the first match, so one action runs, not both.
  EXPECT_TRUE(press("2", kCtrl | kShift));
  EXPECT_EQ(calls(), std::vector<std::string>{"backend.onBackClicked"});
}

TEST_F(ShortcutTest, ThreeModifierKeysGoToTheRendererAndTheProbe) {
  rebuild();
  // Static so that the lambda below can use it without a capture: processKey is a plain function
  // pointer, and a capturing lambda does not convert to one.
  static std::vector<uint32_t> scans;
  scans.clear();
  GrApi* api = grGetApi();
  auto* saved = api->processKey;
  api->processKey = [](uint32_t scan) { scans.push_back(scan); };
  EXPECT_TRUE(press("F", kCtrl | kAlt | kShift));
  // Unlike the list shortcuts, these keys accept Win as an addition to the three modifiers.
  EXPECT_TRUE(press("O", kCtrl | kAlt | kShift | kWin));
  EXPECT_TRUE(press("T", kCtrl | kAlt | kShift));
  EXPECT_FALSE(press("Q", kCtrl | kAlt | kShift));
  api->processKey = saved;
  // One scan code for each of F, O and T in the order pressed; Q is not taken and adds none.
  EXPECT_EQ(scans, (std::vector<uint32_t>{0x21, 0x18, 0x14}));

  EXPECT_TRUE(press("I", kCtrl | kAlt | kShift));
  EXPECT_TRUE(plrCtx()->screenPointProbe);
  EXPECT_TRUE(press("I", kCtrl | kAlt | kShift));
  EXPECT_FALSE(plrCtx()->screenPointProbe);
  // The question a macro's shortcut field asks agrees with the key path, with Win held or not.
  api->processKey = [](uint32_t) {};
  for (const char* k : {"F", "O", "T", "I", "Q"}) {
    for (const uint16_t mods : {kCtrl | kAlt | kShift, kCtrl | kAlt | kShift | kWin, kCtrl | kShift}) {
      const bool taken = press(k, mods);
      EXPECT_EQ(plrIsPlayerShortcutKey(key(k), mods), taken) << k << " " << mods;
      if (std::string(k) == "I" && taken) press(k, mods);  // the probe back off
    }
  }
  api->processKey = saved;
  // The Ctrl + Shift rounds above fired list shortcuts, which would spoil the comparison at the
  // end.
  calls().clear();
  // Bound to a list shortcut, the combination is that shortcut's.
  set("lkv.shortcut.open_settings", "Ctrl + Alt + Shift + I");
  rebuild();
  // The list is searched before the three-modifier keys, so the settings open and the probe stays
  // off.
  EXPECT_TRUE(press("I", kCtrl | kAlt | kShift));
  EXPECT_FALSE(plrCtx()->screenPointProbe);
  EXPECT_EQ(calls(), std::vector<std::string>{"main.fOpenSettingsWindow"});
}

TEST_F(ShortcutTest, TextFieldAndShortcutsOffFlagsBlock) {
  rebuild();
  UiBackend ui(nullptr, QStringLiteral("Larkvale"));
  plrCtx()->uiBackend = &ui;
  ui.pIsEditingTextfield = true;
  EXPECT_FALSE(press("2", kCtrl | kShift));
  ui.pIsEditingTextfield = false;
  ui.pIsShortcutsEnabled = false;
  EXPECT_FALSE(press("2", kCtrl | kShift));
  EXPECT_TRUE(calls().empty());
  ui.pIsShortcutsEnabled = true;
  EXPECT_TRUE(press("2", kCtrl | kShift));
  // The boss key comes through the desktop's grab, which no text field sees: it answers while one edits.
  ui.pIsEditingTextfield = true;
  EXPECT_TRUE(plrProcessBossKeyEvent(KeyDown, key("X"), kCtrl | kShift));
  EXPECT_TRUE(plrCtx()->hidden);
}

TEST_F(ShortcutTest, BossKeyHidesWithMuteAndShowsOnTheNextPress) {
  rebuild();
  window_->show();
  plrCtx()->muted = true;
  // Only a key-down of exactly the boss combination counts.
  EXPECT_FALSE(plrProcessBossKeyEvent(KeyUp, key("X"), kCtrl | kShift));
  EXPECT_FALSE(plrProcessBossKeyEvent(KeyDown, key("X"), kCtrl | kAlt | kShift));
  EXPECT_TRUE(window_->isVisible());

  EXPECT_TRUE(plrProcessBossKeyEvent(KeyDown, key("X"), kCtrl | kShift));
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(plrCtx()->mutedBeforeHide);
  EXPECT_TRUE(plrCtx()->mutedForHide);
  // The player was already muted, yet hiding asks for mute all the same. mutedBeforeHide holds the
  // earlier state.
  EXPECT_EQ(calls(), std::vector<std::string>{"plrSetMute(true)"});

  // The global key comes on a thread of its own; the window work is the main thread's.
  std::thread([] { EXPECT_TRUE(plrProcessBossKeyEvent(KeyDown, key("X"), kCtrl | kShift)); }).join();
  // The other thread only hands the work over, so showing the window needs the main thread's event
  // loop to run. The wait is bounded at 100 rounds of up to 10 ms each, about a second.
  for (int i = 0; i < 100 && !window_->isVisible(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(window_->isVisible());

  // Another combination after a rebuild; the old one no longer counts.
  set("lkv.shortcut.boss_key", "Ctrl + Alt + B");
  rebuild();
  EXPECT_FALSE(plrProcessBossKeyEvent(KeyDown, key("X"), kCtrl | kShift));
  EXPECT_TRUE(plrProcessBossKeyEvent(KeyDown, key("B"), kCtrl | kAlt));
}

TEST_F(ShortcutTest, BossKeyIsReadWhileTheListIsRebuilt) {
  set("lkv.shortcut.boss_key", "Ctrl + Alt + Q");
  rebuild();
  // Records nothing, so a wrong match on the reader thread cannot write to the unlocked calls()
  // list and is counted in misses instead.
  plrShortcutForwards().plrSetMute = [](bool) {};
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  // A key that is not the boss key, checked while the main thread replaces the item.
  std::thread reader([&] {
    while (!stop) {
      // W comes with the boss key's own modifiers, so only the key code tells them apart, and an
      // item seen half replaced has the best chance of showing up as a match.
      if (plrProcessBossKeyEvent(KeyDown, key("W"), kCtrl | kAlt)) ++misses;
    }
  });
  for (int i = 0; i < 200; ++i) rebuild();
  stop = true;
  // The thread uses stop and misses by reference, and destroying a std::thread that was not joined
  // ends the process, so the join comes before the check and the end of the scope.
  reader.join();
  EXPECT_EQ(misses, 0);
}

}  // namespace

#include "test_plr_shortcuts.moc"
