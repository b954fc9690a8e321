// The road of input events through the player's callbacks, with recording fakes of the macro hooks,
// the runtime, the shortcuts and the key-mapping editor; UI events and the guest's volume; and the main
// window's services (Escape, on-battery warning, cursor, translations).
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTranslator>
#include <QVariant>
#include <qpa/qwindowsysteminterface.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "gcall/gcall.h"
#include "log_capture.h"
#include "wait_until.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_key_gate.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// Calls the player's input and window callbacks directly and compares the calls they make with
// expected lists of strings. Before each test a fixture fills the service table with recording
// lambdas and points the shared player context at fake windows and a fake backend; afterwards it
// resets both. Lambdas and fake objects append to one ordered log, which a test drains with
// taken() once queued Qt events have run, so an expectation covers the calls and their order. Many
// lambdas answer from global flags that a test sets before it sends an event. The last pair of
// tests runs this same program a second time as another player process.
extern char** environ;

namespace {

// One log for all fakes, so the order between, say, a shortcut service and a macro hook can be
// checked. The list is created at first use and has no lock, so entries must not be added from two
// threads at once.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}
void record(const std::string& call) { calls().push_back(call); }
// Spells a flag as a word in the log; std::to_string would give 1 or 0, and no expected string
// would match.
std::string b(bool v) { return v ? "true" : "false"; }

}  // namespace

// What the services call by name on the user interface and the backend.
class FakeMainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  Q_INVOKABLE void fGamepadDetectionMessage() { record("main.fGamepadDetectionMessage"); }
  Q_INVOKABLE void fShowChargerWarning() { record("main.fShowChargerWarning"); }
  // An untyped QML function is exposed to C++ with QVariant parameters, and a lookup by name
  // compares parameter types too, so the fake takes a QVariant and not a bool.
  Q_INVOKABLE void fToggleEcoMode(QVariant on) { record("main.fToggleEcoMode(" + b(on.toBool()) + ")"); }
};

class FakeTopbar : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fShowClosePlrMsg() { record("topbar.fShowClosePlrMsg"); }
};

class FakeSidebar : public QObject {
  Q_OBJECT
 public:
  // The second argument is needed for the signature to match but is left out of the log, so tests
  // say nothing about it.
  Q_INVOKABLE void fOpenVolumePopup(QVariant v, QVariant) { record("sidebar.fOpenVolumePopup(" + b(v.toBool()) + ")"); }
  Q_INVOKABLE void fVolumeChangedCb(QVariant muted, QVariant level) {
    record("sidebar.fVolumeChangedCb(" + b(muted.toBool()) + ", " + std::to_string(level.toInt()) + ")");
  }
};

class FakeBackend : public QObject {
  Q_OBJECT
 public slots:
  // A call by name finds a slot by its parameter types as well as its name, so this must stay
  // (bool, int, int) for the call to land here.
  void requestSetVolume(bool muted, int volume, int maxVolume) {
    record("backend.requestSetVolume(" + b(muted) + ", " + std::to_string(volume) + ", " + std::to_string(maxVolume) +
           ")");
  }
  void onFullscreenClicked(bool popup) { record("backend.onFullscreenClicked(" + b(popup) + ")"); }
  void shake() { record("backend.shake"); }
  void muteUnmuteVolume() { record("backend.muteUnmuteVolume"); }
};

namespace {

// QGuiApplication keeps references to argc and argv, so both are static and outlive the call. The
// application is built at the first call, shared by all tests and never deleted, which avoids
// tearing it down during static destruction.
QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "test_plr_input";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

void settle() {
  // Handling one event can post another, such as a queued call that queues the next, so one pass
  // may not be enough. A fixed five passes also ends when something keeps posting events.
  for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
}

// Answers the fakes give. A test changes them before it sends an event; SetUp puts these five back
// to false.
bool g_ctrlHeld = false, g_altHeld = false, g_escapeUsed = false, g_macroPlaying = false, g_shortcutTakes = false;
UiKeyCode g_shortcutKey = 0;          // the key that makes a shortcut with g_shortcutMods held
bool g_macroOwnsShortcut = false;     // that shortcut is a macro's, not the player's
bool g_editingShortcut = false;       // the macro manager records a shortcut
UiKeyModifiers g_shortcutMods = 0;   // the modifiers the shortcut needs (0: whatever is held)
UiKeyCode g_keyForControls = 0;       // the modifier an enabled control uses
// Separate from PlrContext::textEditMode, which other tests set directly. SetUp leaves this flag
// alone, so the test that raises it must lower it again.
bool g_textEditMode = false;          // the runtime's text-edit mode
uint32_t g_padCount = 0;

// A shortcut key of 0 means no shortcut exists. The needed modifiers must all be held, and extra
// ones do not matter: with Ctrl+Shift needed (2 | 8 = 10), a held word of 2 gives 2 & 10 = 2 and
// fails, while 10 passes. With 0 needed, the key alone is enough.
bool isShortcut(uint32_t key, uint16_t modifiers) {
  return g_shortcutKey != 0 && key == g_shortcutKey && (modifiers & g_shortcutMods) == g_shortcutMods;
}

// Every service the callbacks reach, recorded.
void installFakes() {
  PlrInputServices& s = plrInputServices();
  // Logs event type, key name and modifier word, so "mnsOnKeyEvent(1, A, 8)" is A pressed with
  // Shift held, and type 2 is the release.
  s.mnsOnKeyEvent = [](QWindow*, uint32_t type, uint32_t key, uint16_t mods) {
    record("mnsOnKeyEvent(" + std::to_string(type) + ", " + uiKeyNameFromCode(key) + ", " + std::to_string(mods) + ")");
  };
  // Joins the key names with single spaces, so Ctrl and Shift would be logged as "Ctrl Shift" in
  // the order given.
  s.mnsUnrecordShortcutKeys = [](const std::vector<uint32_t>& keys) {
    std::string names;
    for (uint32_t k : keys) names += (names.empty() ? "" : " ") + uiKeyNameFromCode(k);
    record("mnsUnrecordShortcutKeys(" + names + ")");
  };
  s.mnsOnMouseEvent = [](uint32_t type, const UiMousePoint*, int32_t) { record("mnsOnMouseEvent(" + std::to_string(type) + ")"); };
  // The offer is logged whatever the answer, so a test can see that a key was shown to the macro
  // module even when it was not taken. While a shortcut is being recorded the answer is false, and
  // the key goes on as an ordinary one.
  s.mnsHandleMacroShortcut = [](QWindow*, uint32_t, uint32_t key, uint16_t modifiers) {
    record("mnsHandleMacroShortcut(" + uiKeyNameFromCode(key) + ")");
    return g_macroOwnsShortcut && !g_editingShortcut && isShortcut(key, modifiers);
  };
  s.mnsIsEditingShortcut = [] { return g_editingShortcut; };
  s.mnsIsPlayingOrSyncing = [] { return g_macroPlaying; };
  s.imapHandleKeyEvent = [](uint32_t type, uint32_t key, uint16_t) {
    record("imapHandleKeyEvent(" + std::to_string(type) + ", " + uiKeyNameFromCode(key) + ")");
    return 0;
  };
  s.imapHandleGamepadAnalog = [](uint32_t pad, const UiGamepadAnalogState*, bool child) {
    record("imapHandleGamepadAnalog(" + std::to_string(pad) + ", " + b(child) + ")");
    return 0;
  };
  // Knows Ctrl and Alt alone, from the flags and not from the event's modifier word. A test that
  // depends on held modifiers has to set both sides to agree.
  s.imapIsKeyPressed = [](uint32_t key) { return (key == kUiKeyCtrl && g_ctrlHeld) || (key == kUiKeyAlt && g_altHeld); };
  s.imapIsGamepadMouseMode = [] { return false; };
  s.imapIsTextEditMode = [] { return g_textEditMode; };
  // Names a modifier that a control is mapped to. In the key table's Ctrl cases the press then
  // reaches the game although a shortcut follows, and has to be taken back afterwards.
  s.imapKeyGoesToControls = [](uint32_t key) { return key == g_keyForControls; };
  s.imapSetActive = [](bool active) { record("imapSetActive(" + b(active) + ")"); };
  // g_shortcutTakes claims whatever key is offered. Otherwise the set shortcut is claimed here or
  // by mnsHandleMacroShortcut, depending on g_macroOwnsShortcut, so the same key sequence can be
  // run for both owners.
  s.plrShortcutProcessKeyEvent = [](QWindow*, uint32_t, uint32_t key, uint16_t modifiers) {
    record("plrShortcutProcessKeyEvent(" + uiKeyNameFromCode(key) + ")");
    return g_shortcutTakes || (!g_macroOwnsShortcut && isShortcut(key, modifiers));
  };
  s.plrShortcutProcessGlobalKey = [](uint32_t, uint32_t, uint16_t) { return false; };
  s.plrHandleEscapeKey = [] {
    record("plrHandleEscapeKey");
    return g_escapeUsed;
  };
  s.plrToggleMouseCursorLock = [] { record("plrToggleMouseCursorLock"); };
  s.plrSetMouseCursor = [](const std::string& style) {
    record("plrSetMouseCursor(" + style + ")");
    return 0;
  };
  s.plrCheckChargerWarning = [] { record("plrCheckChargerWarning"); };
  s.kmmTrackPressedKey = [](uint32_t type, uint32_t key, uint16_t) {
    record("kmmTrackPressedKey(" + std::to_string(type) + ", " + uiKeyNameFromCode(key) + ")");
    return false;
  };
  s.kmmEditorOnGamepadKey = [](QWindow*, uint32_t, uint32_t, uint16_t) { return false; };
  s.kmmEditorOnMouseEvent = [](uint32_t type, const UiMousePoint&, const UiWindowRect&, double) {
    record("kmmEditorOnMouseEvent(" + std::to_string(type) + ")");
  };
  s.kmmEditorIsOpen = [] { return false; };
  s.kmmSetGamepadConnected = [](bool on) { record("kmmSetGamepadConnected(" + b(on) + ")"); };
  s.kmmIsGamepadConnected = [] { return false; };
  s.kmmOnWindowActivated = [](bool active) { record("kmmOnWindowActivated(" + b(active) + ")"); };
  // Not recorded: an entry here would turn up in tests that compare the whole log and are about
  // something else.
  s.plrUsageStatsOnUserInput = [] {};
  s.plrOnboardingIsActive = [] { return false; };
  s.qstUpdateClickForPackage = [](const std::string& p) { record("qstUpdateClickForPackage(" + p + ")"); };
  s.cldSendGamepadStats = [](const std::string& p, const std::string& kind, const std::string&) {
    record("cldSendGamepadStats(" + p + ", " + kind + ")");
  };
  s.effectOnWindowActivate = [](bool) {};
  s.imgdUpdateScreenPoint = [](float*, float*) {};
  s.plrRefreshDevicesIfChanged = [](bool) {};
  s.gcallSetGamepadStateRpc = [](bool on) { record("gcallSetGamepadStateRpc(" + b(on) + ")"); };
  s.gcallLaunchActivityRpc = [](const char*, const char*, const char*) {};
  s.gamepadCount = [] { return g_padCount; };
  // Left, top, right and bottom: the window is 500 - 100 = 400 wide and 400 - 100 = 300 high. The
  // mouse test divides by these sizes.
  s.renderWindowRect = [] { return UiWindowRect{100, 100, 500, 400}; };
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows cannot be created before the application object exists, so this comes first.
    guiApp();
    // A fatal assertion inside a helper returns from the helper alone; the wrapper makes SetUp
    // stop too, before a test runs without its configuration.
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir_));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    calls().clear();
    g_ctrlHeld = g_altHeld = g_escapeUsed = g_macroPlaying = g_shortcutTakes = false;
    g_macroOwnsShortcut = g_editingShortcut = false;
    g_shortcutKey = g_keyForControls = 0;
    g_shortcutMods = 0;
    // The gate remembers held keys from one event to the next, so a key left down by an earlier
    // test would change what this one sees.
    plrKeyGateReset();
    g_padCount = 0;
    main_ = std::make_unique<FakeMainWindow>();
    (new FakeTopbar)->setParent(main_.get());
    // As a child of main_ the top bar is deleted with the window, and its object name lets a
    // lookup from the window find it.
    main_->findChild<FakeTopbar*>()->setObjectName("topbar");
    sidebar_ = new FakeSidebar;
    sidebar_->setObjectName("sidebar");
    // From here main_ owns the side bar; sidebar_ is a plain pointer for tests to set properties
    // through and must not be deleted.
    sidebar_->setParent(main_.get());
    render_ = std::make_unique<QWindow>();
    other_ = std::make_unique<QWindow>();
    // The context is shared by the whole process and outlives a test, so the fields that tests
    // change often are put back to known values here.
    PlrContext* ctx = plrCtx();
    ctx->mainWindow = main_.get();
    ctx->renderWindow = render_.get();
    ctx->backend = reinterpret_cast<PlrBackend*>(&backend_);
    ctx->textEditMode = false;
    ctx->fullScreen = ctx->cursorLocked = false;
    ctx->appCursorType.clear();
    ctx->foregroundPackage = "com.example.game";
    ctx->gamepadMessageShown = false;
    ctx->gamepadCount = 0;
    // Volume tests that need another guest maximum set it themselves, mostly to 25.
    ctx->maxVolume = 15;
    plrSetState(PLR_STATE_READY);
    installFakes();
  }
  void TearDown() override {
    // Queued calls have to run while the fakes and windows they aim at still exist, so the events
    // are drained before the services are put back.
    settle();
    plrInputServicesReset();
    PlrContext* ctx = plrCtx();
    // The windows and the backend are members of the fixture and end with it. The context lives
    // on, so its pointers are cleared to keep them from dangling until the next SetUp.
    ctx->mainWindow = nullptr;
    ctx->renderWindow = nullptr;
    ctx->backend = nullptr;
    ctx->settingsWindow = nullptr;
  }
  // Runs pending events first so that queued calls are included, then swaps the log out. Each call
  // therefore returns what was recorded since the one before, and calling it without using the
  // result just discards that.
  std::vector<std::string> taken() {
    settle();
    std::vector<std::string> out;
    out.swap(calls());
    return out;
  }
  // Returns the base type so that a braced list with render_.get() and other_.get() has one
  // element type, which a range-for over such a list needs.
  QWindow* mainWindow() { return main_.get(); }

  std::string dataDir_;
  std::unique_ptr<FakeMainWindow> main_;
  FakeSidebar* sidebar_ = nullptr;
  std::unique_ptr<QWindow> render_;
  // Neither the main nor the render window: it stands for another window of the player, such as
  // the settings.
  std::unique_ptr<QWindow> other_;
  FakeBackend backend_;
};

using Calls = std::vector<std::string>;
constexpr UiKeyModifiers kAltF4Word = 0x0405;

UiKeyCode key(const char* name) { return uiKeyCodeFromName(name); }

TEST_F(InputTest, AltF4RunsTheClosingFlowFromEveryWindowAndIsConsumed) {
  // The key-up that ends each round finishes the press, so Alt+F4 in the next window counts as a
  // new request and not as a held key.
  for (QWindow* w : {mainWindow(), render_.get(), other_.get()}) {
    EXPECT_TRUE(plrOnKeyEvent(w, KeyDown, key("F4"), kAltF4Word));
    EXPECT_EQ(taken(), Calls{"topbar.fShowClosePlrMsg"}) << "nothing else sees the key";
    // Still returns true, so the repeat is swallowed, but no second question is asked.
    EXPECT_TRUE(plrOnKeyEvent(w, KeyDown, key("F4"), kAltF4Word | kUiModAutoRepeat));
    EXPECT_EQ(taken(), Calls{}) << "a held Alt+F4 asks once";
    // The key-up of the same keys is not a close request, and it is the closing flow's as well.
    EXPECT_TRUE(plrOnKeyEvent(w, KeyUp, key("F4"), kUiModAlt));
    EXPECT_EQ(taken(), Calls{});
  }
}

TEST_F(InputTest, PlayerWindowKeysGoToThePlayersShortcutsFirstAndOtherWindowsOnlyToShortcuts) {
  EXPECT_FALSE(plrOnKeyEvent(render_.get(), KeyDown, key("A"), 0));
  // The full order for a key in the game window: the player's shortcuts, the macros' shortcuts,
  // the game through the macro hook, then the key-mapping editor's tracking.
  EXPECT_EQ(taken(), (Calls{"plrShortcutProcessKeyEvent(A)", "mnsHandleMacroShortcut(A)", "mnsOnKeyEvent(1, A, 0)",
                            "kmmTrackPressedKey(1, A)"}))
      << "a macro's shortcut is known before the game gets the key";
  // Lets go of A so that the gate does not count it as held in the steps that follow; the calls it
  // makes are not of interest.
  EXPECT_FALSE(plrOnKeyEvent(render_.get(), KeyUp, key("A"), 0));
  taken();
  // "Undefined" goes nowhere.
  EXPECT_FALSE(plrOnKeyEvent(mainWindow(), KeyDown, kUiKeyUndefined, 0));
  EXPECT_EQ(taken(), Calls{});
  // A settings-window key runs a shortcut but never reaches a control.
  g_shortcutTakes = true;
  EXPECT_TRUE(plrOnKeyEvent(other_.get(), KeyDown, key("A"), kUiModCtrl));
  // Once the player's shortcut takes the key, the macro module is not asked and the editor does
  // not see it.
  EXPECT_EQ(taken(), Calls{"plrShortcutProcessKeyEvent(A)"});
  // Taken although no service is asked: the gate remembers that the press belonged to a shortcut.
  EXPECT_TRUE(plrOnKeyEvent(other_.get(), KeyUp, key("A"), kUiModCtrl));
  EXPECT_EQ(taken(), Calls{}) << "the shortcut's key-up is its own";
  g_shortcutTakes = false;
  EXPECT_FALSE(plrOnKeyEvent(other_.get(), KeyDown, key("B"), kUiModCtrl));
  EXPECT_FALSE(plrOnKeyEvent(other_.get(), KeyUp, key("B"), kUiModCtrl));
  // B is no shortcut, so the macro module is asked as well, but there is no mnsOnKeyEvent: a key
  // from this window does not reach the game. The release goes to the editor's tracking alone.
  EXPECT_EQ(taken(), (Calls{"plrShortcutProcessKeyEvent(B)", "mnsHandleMacroShortcut(B)", "kmmTrackPressedKey(1, B)",
                            "kmmTrackPressedKey(2, B)"}))
      << "no quest click from another window";
  // While the macro manager records a shortcut, no shortcut of the player runs: the macro module takes
  // down the key, in every window.
  g_editingShortcut = true;
  // The player's shortcuts would claim M if they were asked, so their absence from the lists below
  // shows that they were passed over.
  g_shortcutTakes = true;
  EXPECT_FALSE(plrOnKeyEvent(other_.get(), KeyDown, key("M"), kUiModCtrl | kUiModShift));
  EXPECT_EQ(taken(), (Calls{"mnsHandleMacroShortcut(M)", "kmmTrackPressedKey(1, M)"}));
  plrOnKeyEvent(other_.get(), KeyUp, key("M"), kUiModCtrl | kUiModShift);
  taken();
  EXPECT_FALSE(plrOnKeyEvent(render_.get(), KeyDown, key("M"), 0));
  // In the render window a refused shortcut key still goes to the macro hook, unlike in the other
  // window above.
  EXPECT_EQ(taken(), (Calls{"mnsHandleMacroShortcut(M)", "mnsOnKeyEvent(1, M, 0)", "kmmTrackPressedKey(1, M)"}));
}

// The key gate as one table of key sequences: each press, release, repeat and focus change of a case,
// and what the game (the macro hooks, and through them the runtime, the sync targets and the guest)
// receives. Nothing of a shortcut's key or of the modifiers pressed for it; every key the game got
// pressed released to it, whatever took the key or the focus; the rest with every modifier held for
// it, in the order pressed; a held key's shortcut run once per press. These are the gate's own choices,
// with stand-ins for the shortcuts and the controls; what the input of every source ends as in the
// guest, on the sync targets, in the recorder and in a key field is the table of test_input_sources.cpp.
TEST_F(InputTest, KeySequencesAndWhatTheGameReceives) {
  struct Step {
    char window;  // 'r' render window, 'o' another window of the player, 'd' the focus leaves the player
                  // and comes back, 'g' the desktop's grab took the key for a global shortcut
    UiInputEventType type;
    // Empty and unused for 'd', as are the type and the modifiers of such a step.
    const char* key;
    UiKeyModifiers mods;
  };
  // In the expected strings these appear as numbers: Ctrl 2, Shift 8, both 10.
  constexpr UiKeyModifiers C = kUiModCtrl, S = kUiModShift, CS = kUiModCtrl | kUiModShift, R = kUiModAutoRepeat;
  struct Case {
    const char* name;
    // With Ctrl here, Ctrl+Shift+F6 gives three entries for the game: Ctrl pressed, Ctrl
    // unrecorded, Ctrl released with 8, the Shift that is still held. With null the same keys give
    // none, since the modifiers wait until it is known what they are for.
    const char* controlsKey;  // the modifier an enabled control uses, or null
    std::vector<Step> steps;
    // The complete list of macro hook calls, in order. In "Ctrl+C, then Shift+F6", C is no
    // shortcut, so Ctrl is sent ahead of it with 2; when F6 then makes a shortcut, Ctrl is
    // unrecorded and released, and Shift, which was still waiting, never appears.
    Calls game;
    // Counts presses that satisfied the shortcut, not key events: F6 down, two repeats and a
    // release count 1, while a press, a loss of focus and another press count 2.
    int runs;                          // how often the shortcut ran
    // Left at 0, F6 is the shortcut under whatever modifiers the step carries. The cases that
    // press F6 without its modifiers, and expect the game to get it, set this.
    UiKeyModifiers shortcutMods = 0;   // the modifiers the shortcut needs
    bool playingOrSyncing = false;     // a macro plays or a sync runs while the focus leaves
  } cases[] = {
      {"Ctrl+Shift+F6", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'r', KeyUp, "F6", CS},
        {'r', KeyUp, "Shift", CS}, {'r', KeyUp, "Ctrl", C}},
       {}, 1},
      {"Ctrl+Shift+F6, Ctrl used by a control: the recorder forgets Ctrl", "Ctrl",
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'r', KeyUp, "F6", CS},
        {'r', KeyUp, "Shift", CS}, {'r', KeyUp, "Ctrl", C}},
       {"mnsOnKeyEvent(1, Ctrl, 2)", "mnsUnrecordShortcutKeys(Ctrl)", "mnsOnKeyEvent(2, Ctrl, 8)"}, 1},
      {"Shift+A", nullptr,
       {{'r', KeyDown, "Shift", S}, {'r', KeyDown, "A", S}, {'r', KeyUp, "A", S}, {'r', KeyUp, "Shift", 0}},
       {"mnsOnKeyEvent(1, Shift, 8)", "mnsOnKeyEvent(1, A, 8)", "mnsOnKeyEvent(2, A, 8)", "mnsOnKeyEvent(2, Shift, 0)"},
       0},
      {"no shortcut for Ctrl+Shift+I (shortcuts off): every modifier, in the order pressed", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "I", CS}, {'r', KeyUp, "I", CS},
        {'r', KeyUp, "Shift", C}, {'r', KeyUp, "Ctrl", 0}},
       {"mnsOnKeyEvent(1, Ctrl, 2)", "mnsOnKeyEvent(1, Shift, 10)", "mnsOnKeyEvent(1, I, 10)",
        "mnsOnKeyEvent(2, I, 10)", "mnsOnKeyEvent(2, Shift, 2)", "mnsOnKeyEvent(2, Ctrl, 0)"},
       0},
      {"Shift alone", nullptr,
       {{'r', KeyDown, "Shift", S}, {'r', KeyUp, "Shift", 0}},
       {"mnsOnKeyEvent(1, Shift, 8)", "mnsOnKeyEvent(2, Shift, 0)"}, 0},
      {"Ctrl+C, then Shift+F6 with Ctrl held", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "C", C}, {'r', KeyUp, "C", C}, {'r', KeyDown, "Shift", CS},
        {'r', KeyDown, "F6", CS}, {'r', KeyUp, "F6", CS}, {'r', KeyUp, "Shift", CS}, {'r', KeyUp, "Ctrl", C}},
       {"mnsOnKeyEvent(1, Ctrl, 2)", "mnsOnKeyEvent(1, C, 2)", "mnsOnKeyEvent(2, C, 2)", "mnsUnrecordShortcutKeys(Ctrl)",
        "mnsOnKeyEvent(2, Ctrl, 8)"},
       1},
      {"a key after the shortcut with its modifiers still held", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'r', KeyUp, "F6", CS},
        {'r', KeyDown, "Q", CS}, {'r', KeyUp, "Q", CS}, {'r', KeyUp, "Shift", CS}, {'r', KeyUp, "Ctrl", C}},
       {"mnsOnKeyEvent(1, Ctrl, 2)", "mnsOnKeyEvent(1, Shift, 10)", "mnsOnKeyEvent(1, Q, 10)",
        "mnsOnKeyEvent(2, Q, 10)", "mnsOnKeyEvent(2, Shift, 10)", "mnsOnKeyEvent(2, Ctrl, 2)"},
       1},
      {"a modifier pressed while no window of the player had the focus", nullptr,
       {{'r', KeyDown, "Q", C}, {'r', KeyUp, "Q", C}, {'r', KeyDown, "A", 0}, {'r', KeyUp, "A", 0}},
       {"mnsOnKeyEvent(1, Ctrl, 2)", "mnsOnKeyEvent(1, Q, 2)", "mnsOnKeyEvent(2, Q, 2)", "mnsOnKeyEvent(2, Ctrl, 0)",
        "mnsOnKeyEvent(1, A, 0)", "mnsOnKeyEvent(2, A, 0)"},
       0},
      {"releases in the window the shortcut opened", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'o', KeyUp, "F6", CS},
        {'o', KeyUp, "Shift", CS}, {'o', KeyUp, "Ctrl", C}, {'r', KeyDown, "A", 0}, {'r', KeyUp, "A", 0}},
       {"mnsOnKeyEvent(1, A, 0)", "mnsOnKeyEvent(2, A, 0)"}, 1},
      {"releases that reach no player window", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'o', KeyUp, "F6", CS},
        {'r', KeyDown, "A", 0}, {'r', KeyUp, "A", 0}},
       {"mnsOnKeyEvent(1, A, 0)", "mnsOnKeyEvent(2, A, 0)"}, 1},
      {"a modifier waiting while W is held, released where no player window saw it", nullptr,
       {{'r', KeyDown, "W", 0}, {'r', KeyDown, "Shift", S}, {'r', KeyUp, "W", S}, {'r', KeyDown, "A", 0},
        {'r', KeyUp, "A", 0}},
       {"mnsOnKeyEvent(1, W, 0)", "mnsOnKeyEvent(2, W, 8)", "mnsOnKeyEvent(1, A, 0)", "mnsOnKeyEvent(2, A, 0)"},
       0},
      {"the shortcut's key pressed alone after its release went to another program", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'o', KeyUp, "Shift", CS},
        {'o', KeyUp, "Ctrl", C}, {'d', KeyDown, "", 0}, {'r', KeyDown, "F6", 0}, {'r', KeyUp, "F6", 0}},
       {"mnsOnKeyEvent(1, F6, 0)", "mnsOnKeyEvent(2, F6, 0)"}, 1, CS},
      {"the shortcut typed again after its releases went to another program", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'d', KeyDown, "", 0},
        {'r', KeyDown, "Ctrl", C},
        {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'r', KeyUp, "F6", CS}, {'r', KeyUp, "Shift", C},
        {'r', KeyUp, "Ctrl", 0}},
       {}, 2, CS},
      {"the shortcut typed again after its releases went to another program and another key went down", "Ctrl",
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS}, {'r', KeyDown, "Q", 0},
        {'r', KeyUp, "Q", 0}, {'d', KeyDown, "", 0}, {'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyDown, "F6", CS},
        {'r', KeyUp, "F6", CS}, {'r', KeyUp, "Shift", C}, {'r', KeyUp, "Ctrl", 0}},
       {"mnsOnKeyEvent(1, Ctrl, 2)", "mnsUnrecordShortcutKeys(Ctrl)", "mnsOnKeyEvent(2, Ctrl, 8)",
        "mnsOnKeyEvent(1, Q, 0)", "mnsOnKeyEvent(2, Q, 0)", "mnsOnKeyEvent(1, Ctrl, 2)",
        "mnsUnrecordShortcutKeys(Ctrl)", "mnsOnKeyEvent(2, Ctrl, 8)"},
       2, CS},
      {"a held shortcut key runs it once", nullptr,
       {{'r', KeyDown, "F6", 0}, {'r', KeyDown, "F6", R}, {'r', KeyDown, "F6", R}, {'r', KeyUp, "F6", 0}},
       {}, 1},
      {"a held shortcut key runs it once in the window it opened too", nullptr,
       {{'r', KeyDown, "F6", 0}, {'o', KeyDown, "F6", R}, {'o', KeyUp, "F6", 0}, {'r', KeyDown, "F6", 0},
        {'r', KeyUp, "F6", 0}},
       {}, 2},
      {"the shortcut pressed again after the focus left the player", nullptr,
       {{'r', KeyDown, "F6", 0}, {'d', KeyDown, "", 0}, {'r', KeyDown, "F6", 0}, {'r', KeyUp, "F6", 0}},
       {}, 2},
      {"a game key held while its repeat would complete a shortcut stays the game's (its repeats no presses)", nullptr,
       {{'r', KeyDown, "F6", 0}, {'r', KeyDown, "Shift", S}, {'r', KeyDown, "F6", S}, {'r', KeyDown, "F6", S},
        {'r', KeyUp, "F6", S}, {'r', KeyUp, "Shift", 0}},
       {"mnsOnKeyEvent(1, F6, 0)", "mnsOnKeyEvent(2, F6, 8)", "mnsOnKeyEvent(1, Shift, 8)", "mnsOnKeyEvent(2, Shift, 0)"},
       0, S},
      {"Shift while W is held waits: the shortcut made with it keeps it from the game", nullptr,
       {{'r', KeyDown, "W", 0}, {'r', KeyDown, "Shift", S}, {'r', KeyDown, "F6", S}, {'r', KeyUp, "F6", S},
        {'r', KeyUp, "Shift", 0}, {'r', KeyUp, "W", 0}},
       {"mnsOnKeyEvent(1, W, 0)", "mnsOnKeyEvent(2, W, 0)"},
       1},
      {"the focus leaves while Shift waits", nullptr,
       {{'r', KeyDown, "Shift", S}, {'d', KeyDown, "", 0}, {'r', KeyUp, "Shift", 0}},
       {}, 0},
      {"the focus leaves with keys held: the game lets go of each", nullptr,
       {{'r', KeyDown, "W", 0}, {'r', KeyDown, "Shift", S}, {'r', KeyDown, "E", S}, {'d', KeyDown, "", 0},
        {'o', KeyUp, "E", S}, {'o', KeyUp, "W", S}, {'o', KeyUp, "Shift", 0}},
       {"mnsOnKeyEvent(1, W, 0)", "mnsOnKeyEvent(1, Shift, 8)", "mnsOnKeyEvent(1, E, 8)", "mnsOnKeyEvent(2, E, 0)",
        "mnsOnKeyEvent(2, Shift, 0)", "mnsOnKeyEvent(2, W, 0)"},
       0},
      {"the focus leaves with a key held during a sync or a macro's playback", nullptr,
       {{'r', KeyDown, "E", 0}, {'d', KeyDown, "", 0}, {'r', KeyDown, "E", 0}, {'r', KeyUp, "E", 0}},
       {"mnsOnKeyEvent(1, E, 0)", "mnsOnKeyEvent(2, E, 0)", "mnsOnKeyEvent(1, E, 0)", "mnsOnKeyEvent(2, E, 0)"},
       0, 0, true},
      {"a global shortcut's key taken by the desktop's grab", nullptr,
       {{'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'g', KeyDown, "X", CS}, {'r', KeyUp, "Shift", C},
        {'r', KeyUp, "Ctrl", 0}},
       {}, 0},
      {"the boss key's report ahead of a Ctrl a control uses", "Ctrl",
       {{'g', KeyDown, "X", CS}, {'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyUp, "Shift", C},
        {'r', KeyUp, "Ctrl", 0}},
       {}, 0},
      {"the grab's report ahead of the modifiers' presses", nullptr,
       {{'g', KeyDown, "X", CS}, {'r', KeyDown, "Ctrl", C}, {'r', KeyDown, "Shift", CS}, {'r', KeyUp, "Shift", C},
        {'r', KeyUp, "Ctrl", 0}, {'r', KeyDown, "Shift", S}, {'r', KeyUp, "Shift", 0}},
       {"mnsOnKeyEvent(1, Shift, 8)", "mnsOnKeyEvent(2, Shift, 0)"}, 0},
  };
  // Each case with F6 as one of the player's shortcuts and as a macro's.
  for (const bool macro : {false, true})
  for (const Case& c : cases) {
    // Names the pass in a failure message, since both passes run the same cases under the same
    // names.
    SCOPED_TRACE(macro ? "a macro's shortcut" : "a shortcut of the player");
    // Several cases end with keys whose release never arrived, and these would otherwise still be
    // held when the next case starts.
    plrKeyGateReset();
    g_macroOwnsShortcut = macro;
    g_shortcutKey = key("F6");
    g_shortcutMods = c.shortcutMods;
    // A null name becomes 0, which stands for no control using a modifier.
    g_keyForControls = c.controlsKey ? key(c.controlsKey) : 0;
    int shortcutRuns = 0;
    Calls game;
    for (const Step& step : c.steps) {
      if (step.window == 'd') {
        // Raised just for the change of focus. In that case E must still be released when the
        // focus leaves and be pressed anew afterwards, so the playback must not leave it held.
        g_macroPlaying = c.playingOrSyncing;
        // Losing and regaining the focus in one step: the releases the gate owes the game are made
        // here, and the steps after it start with the window active again.
        plrOnWindowActivate(mainWindow(), false);
        plrOnWindowActivate(mainWindow(), true);
        g_macroPlaying = false;
      } else if (step.window == 'g') {
        // In text-edit mode the report is not matched (the matching runs on a thread of its own, which
        // would outlive the test's services); what the key gate makes of it is the same.
        g_textEditMode = true;
        plrOnGlobalKeyEvent(step.type, key(step.key), step.mods);
        g_textEditMode = false;
      } else {
        // The return value is not checked here; the table is about what reaches the game.
        plrOnKeyEvent(step.window == 'r' ? render_.get() : other_.get(), step.type, key(step.key), step.mods);
      }
      // The log is drained after every step so that a call can be matched with that step's
      // modifiers. Offers, editor tracking and quest clicks are dropped from the game's list.
      for (const std::string& call : taken()) {
        if (call.rfind("mnsOnKeyEvent", 0) == 0 || call.rfind("mnsUnrecord", 0) == 0) game.push_back(call);
        // The fakes log every offer of F6, taken or not, so the modifiers are checked again before
        // counting. With Ctrl+Shift needed, a later F6 with modifiers 0 is offered but gives 0 &
        // 10 = 0, not 10, and is not counted.
        if (call == (macro ? "mnsHandleMacroShortcut(F6)" : "plrShortcutProcessKeyEvent(F6)") &&
            isShortcut(key("F6"), step.mods))
          ++shortcutRuns;
      }
    }
    EXPECT_EQ(game, c.game) << c.name;
    EXPECT_EQ(shortcutRuns, c.runs) << c.name;
  }
}

TEST_F(InputTest, EscapeIsOfferedFirstAndConsumedWhenUsed) {
  g_escapeUsed = true;
  EXPECT_TRUE(plrOnKeyEvent(render_.get(), KeyDown, kUiKeyEsc, 0));
  EXPECT_EQ(taken(), Calls{"plrHandleEscapeKey"});
  // The release is taken without asking the handler a second time; the gate remembers who took the
  // press.
  EXPECT_TRUE(plrOnKeyEvent(render_.get(), KeyUp, kUiKeyEsc, 0));
  EXPECT_EQ(taken(), Calls{}) << "its release is the escape's";
  g_escapeUsed = false;
  // In text-edit mode an Esc that nobody used goes straight to the macro hook: no shortcut is
  // asked and the editor does not track it.
  plrCtx()->textEditMode = true;
  EXPECT_FALSE(plrOnKeyEvent(render_.get(), KeyDown, kUiKeyEsc, 0));
  EXPECT_EQ(taken(), (Calls{"plrHandleEscapeKey", "mnsOnKeyEvent(1, Esc, 0)"}));
}

TEST_F(InputTest, GuestTextInputKeepsTypedKeysForTheTextPath) {
  plrCtx()->textEditMode = true;
  // Typed characters, Enter and Backspace stay away from the macro hook. Ctrl with a letter is a
  // command and passes, but Ctrl and Alt together type a character and do not; F5 types nothing
  // and passes.
  struct Case {
    const char* key;
    bool ctrl, alt;
    bool reachesMacros;
  } cases[] = {
      {"A", false, false, false},     {"A", true, true, false},  // AltGr types a character
      {"A", true, false, true},       {"A", false, true, true},     {"Enter", false, false, false},
      {"Enter", true, false, false},  {"Backspace", false, false, false}, {"F5", false, false, true},
  };
  for (const Case& c : cases) {
    // The held state is given twice, through the key-pressed service and in the event's modifier
    // word, so that both tell the same story.
    g_ctrlHeld = c.ctrl;
    g_altHeld = c.alt;
    const UiKeyModifiers mods = UiKeyModifiers((c.ctrl ? kUiModCtrl : 0) | (c.alt ? kUiModAlt : 0));
    for (UiInputEventType type : {KeyDown, KeyUp}) {
      // False for held-back keys as well: the callback does not consume them, so the text path can
      // still take them.
      EXPECT_FALSE(plrOnKeyEvent(mainWindow(), type, key(c.key), mods));
      // For A with Ctrl this gives "mnsOnKeyEvent(1, A, 2)" for the press and "mnsOnKeyEvent(2, A,
      // 2)" for the release; a held-back key expects an empty list for both.
      const Calls expected = c.reachesMacros ? Calls{"mnsOnKeyEvent(" + std::to_string(type) + ", " + c.key + ", " +
                                                     std::to_string(mods) + ")"}
                                             : Calls{};
      EXPECT_EQ(taken(), expected) << c.key << " ctrl " << c.ctrl << " alt " << c.alt << " type " << type;
    }
  }
}

TEST_F(InputTest, KeyUpCountsAQuestClickKeyDownDoesNot) {
  plrOnKeyEvent(mainWindow(), KeyDown, key("W"), 0);
  // Searches each entry instead of comparing the list, because the other calls a key press makes
  // are beside the point here.
  for (const std::string& call : taken()) EXPECT_EQ(call.find("qstUpdateClickForPackage"), std::string::npos) << call;
  plrOnKeyEvent(mainWindow(), KeyUp, key("W"), 0);
  const Calls up = taken();
  EXPECT_NE(std::find(up.begin(), up.end(), "qstUpdateClickForPackage(com.example.game)"), up.end());
}

TEST_F(InputTest, MobaRightButtonCursorOnlyWhileHeld) {
  // The two pairs fit the fake render rectangle, whose corner is at 100, 100: the point 150, 150
  // lies 50, 50 inside it.
  UiMousePoint p{150, 150, 50, 50, 0, 0};
  plrCtx()->appCursorType = "moba";
  plrOnMouseEvent(render_.get(), MouseRButtonDown, &p, 0);
  // The press counts a quest click and changes the cursor before the macro hook gets the event;
  // the release below restores the cursor first and counts no click.
  EXPECT_EQ(taken(), (Calls{"qstUpdateClickForPackage(com.example.game)", "plrSetMouseCursor(moba_right)", "mnsOnMouseEvent(8)"}));
  EXPECT_EQ(plrCtx()->appCursorType, "moba") << "the style stays";
  plrOnMouseEvent(render_.get(), MouseRButtonUp, &p, 0);
  EXPECT_EQ(taken(), (Calls{"plrSetMouseCursor(moba)", "mnsOnMouseEvent(9)"}));
  plrCtx()->appCursorType = "moba_right";
  plrOnMouseEvent(render_.get(), MouseRButtonDown, &p, 0);
  // The style is already the right-button one, so there is nothing to switch and no cursor call.
  EXPECT_EQ(taken(), (Calls{"qstUpdateClickForPackage(com.example.game)", "mnsOnMouseEvent(8)"}));
  // A left click places the input method's candidate window 20 pixels below it.
  plrOnMouseEvent(render_.get(), MouseDown, &p, 0);
  // Stored as a fraction of the window's size: 50 of 400 across, and 50 + 20 = 70 of 300 down.
  EXPECT_DOUBLE_EQ(plrCtx()->lastMouseX, 50.0 / 400.0);
  EXPECT_DOUBLE_EQ(plrCtx()->lastMouseY, 70.0 / 300.0);
  taken();
  // Elsewhere only the editor sees moves and presses; nothing reaches the runtime but the release of the
  // left button the game has, once.
  for (UiInputEventType t : {MouseMove, MouseDown, MouseUp, MouseRButtonDown, MouseWheel, MouseUp})
    EXPECT_FALSE(plrOnMouseEvent(other_.get(), t, &p, 0));
  // Move is 3, left down 4, left up 5, right down 8. The left button went down in the render
  // window above, so its first release goes to the macro hook even from here; the second finds
  // nothing held and is dropped, and the wheel leaves no entry.
  EXPECT_EQ(taken(),
            (Calls{"kmmEditorOnMouseEvent(3)", "kmmEditorOnMouseEvent(4)", "mnsOnMouseEvent(5)", "kmmEditorOnMouseEvent(8)"}));
}

TEST_F(InputTest, DeactivationDuringMacroPlaybackKeepsTheRuntimesKeys) {
  // The recording fake does not clear this flag, so the second deactivation below logs the toggle
  // again.
  plrCtx()->cursorLocked = true;
  g_macroPlaying = true;
  plrOnWindowActivate(mainWindow(), false);
  // While a macro plays, losing the focus unlocks the cursor and does no more;
  // imapSetActive(false) would disturb the runtime the macro is playing into.
  EXPECT_EQ(taken(), Calls{"plrToggleMouseCursorLock"});
  g_macroPlaying = false;
  plrOnWindowActivate(mainWindow(), false);
  EXPECT_EQ(taken(), (Calls{"plrToggleMouseCursorLock", "imapSetActive(false)", "kmmOnWindowActivated(false)",
                            "plrCheckChargerWarning"}));
  plrCtx()->cursorLocked = false;
  g_macroPlaying = true;
  plrOnWindowActivate(mainWindow(), true);
  // Playback holds back the deactivation but not the activation: key mapping is switched on as
  // usual.
  EXPECT_EQ(taken(), (Calls{"imapSetActive(true)", "kmmOnWindowActivated(true)", "plrCheckChargerWarning"}));
  EXPECT_TRUE(plrCtx()->windowActive);
  // Another window's activation reaches only the editor.
  plrOnWindowActivate(other_.get(), false);
  EXPECT_EQ(taken(), (Calls{"kmmOnWindowActivated(false)", "plrCheckChargerWarning"}));
}

// The window system moves the keyboard focus; each window's focus change reaches the callback as the
// user-interface framework's filter passes it on.
class FocusForwarder : public QObject {
 protected:
  // Returns false so that the window still handles the event itself. The cast holds because the
  // filter is installed on QWindow objects alone.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
      plrOnWindowActivate(static_cast<QWindow*>(watched), event->type() == QEvent::FocusIn);
    return false;
  }
};

TEST_F(InputTest, FocusPassingBetweenMainAndRenderWindowKeepsKeyMappingOn) {
  FocusForwarder forwarder;
  for (QWindow* w : {mainWindow(), render_.get(), other_.get()}) w->installEventFilter(&forwarder);
  const auto focus = [](QWindow* w) {
    // Synchronous delivery handles the change before it returns, so the focus-out and focus-in
    // events have already reached the filter. A null window means that no window of this process
    // has the focus.
    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(w);
  };
  const auto mapping = [&] {
    std::vector<std::string> out;
    // Keeps the calls that switch key mapping on or off; the editor and charger calls that come
    // with each change are ignored.
    for (const std::string& c : taken())
      if (c.rfind("imapSetActive", 0) == 0) out.push_back(c);
    return out;
  };
  struct Step {
    const char* what;
    QWindow* to;
    // Empty where the mapping must not be touched. Going from the main to the render window sends
    // a focus-out and then a focus-in, and the pair must not show up as an off and an on.
    Calls mapping;
  } steps[] = {
      {"a click on the main window", mainWindow(), {"imapSetActive(true)"}},
      {"the main window hands the focus to the render window", render_.get(), {}},
      {"a click on the side bar", mainWindow(), {}},
      {"back into the game", render_.get(), {}},
      {"another program", nullptr, {"imapSetActive(false)"}},
      {"a click straight into the game", render_.get(), {"imapSetActive(true)"}},
      {"a settings window of the player", other_.get(), {"imapSetActive(false)"}},
      {"the game again", render_.get(), {"imapSetActive(true)"}},
  };
  for (const Step& step : steps) {
    focus(step.to);
    EXPECT_EQ(mapping(), step.mapping) << step.what;
    // A settings window keeps the player active while key mapping is off, so windowActive and the
    // mapping state are checked separately.
    EXPECT_EQ(plrCtx()->windowActive, step.to != nullptr) << step.what;
  }
  // Leaves no window focused and empties the log, so nothing carries over into the next test.
  focus(nullptr);
  taken();
}

TEST_F(InputTest, GamepadMessageOnACountRiseNotAgainWithinTenSeconds) {
  // Time moves when the test advances it, so the pause can be checked without ten real seconds
  // passing. The clock is a local object, which is why the default is put back at the end of the
  // test.
  XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  // Start-up: no main window yet, nothing shows, but the pause begins.
  plrCtx()->mainWindow = nullptr;
  g_padCount = 1;
  plrOnGamepadStateUpdate(true);
  EXPECT_EQ(taken(), (Calls{"kmmSetGamepadConnected(true)", "gcallSetGamepadStateRpc(false)"}));
  EXPECT_TRUE(plrCtx()->gamepadMessageShown);
  plrCtx()->mainWindow = main_.get();
  // The count rises from 1 to 2, which would normally show the message, but the pause that began
  // at start-up is still running.
  g_padCount = 2;
  plrOnGamepadStateUpdate(true);
  EXPECT_EQ(taken(), (Calls{"kmmSetGamepadConnected(true)", "gcallSetGamepadStateRpc(false)"}));
  // Ten million microseconds are the 10 s of the pause.
  clock.advanceUs(10'000'000);
  // The flag may drop a little after the clock moves, so it is polled for at most 500 waits of 2
  // ms, about a second of real time.
  for (int i = 0; i < 500 && plrCtx()->gamepadMessageShown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(plrCtx()->gamepadMessageShown) << "the pause ends after 10 s of the clock";
  // Fewer pads: no message.
  g_padCount = 1;
  plrOnGamepadStateUpdate(true);
  // A message would come first in the list, as in the rise below, so this first entry shows that
  // there was none.
  EXPECT_EQ(taken().front(), "kmmSetGamepadConnected(true)");
  g_padCount = 2;
  plrOnGamepadStateUpdate(true);
  EXPECT_EQ(taken().front(), "main.fGamepadDetectionMessage");
  EXPECT_EQ(plrCtx()->gamepadCount, 2);
  xtimeSetClock(nullptr);
}

TEST_F(InputTest, GamepadButtonsAndSticks) {
  plrCtx()->foregroundPackage = "com.larkvale.launcher";
  // Pads already reported are remembered in the shared context; clearing them makes this press the
  // first one for the pad.
  plrCtx()->announcedGamepads.clear();
  const UiKeyCode a = uiGamepadKeyCode(0, 10);
  plrOnGamepadKeyEvent(mainWindow(), KeyDown, a, kUiModGamepad, true, "pad");
  plrOnGamepadKeyEvent(mainWindow(), KeyUp, a, kUiModGamepad, true, "pad");
  const Calls c = taken();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0], "cldSendGamepadStats(Home, XBox)") << "the launcher is reported as Home, once";
  // Press and release both name the pad, yet it is reported a single time.
  EXPECT_EQ(std::count(c.begin(), c.end(), "cldSendGamepadStats(Home, XBox)"), 1);
  // With a child window active the runtime gets the stick with the child flag.
  plrCtx()->childWindowActive = true;
  UiGamepadAnalogState state;
  plrOnGamepadAnalogEvent(1, &state);
  // SetUp does not reset this flag, so the test puts it back itself.
  plrCtx()->childWindowActive = false;
  EXPECT_EQ(taken(), Calls{"imapHandleGamepadAnalog(1, true)"});
}

// Over a child window in gamepad-mouse mode A clicks the host's button; A's release goes to the
// runtime too after that click gave the focus to another program (no window of the process has it).
TEST_F(InputTest, AGamepadButtonDrivingTheMouseIsReleasedWhereverTheFocusWent) {
  // Replaces one fake after installFakes has run; the reset in TearDown removes it with the
  // others.
  plrInputServices().imapIsGamepadMouseMode = [] { return true; };
  plrCtx()->childWindowActive = true;
  other_->show();
  other_->requestActivate();
  // A window gets the focus some time after it asks for it, so events are run until it has. The
  // button press below depends on this window being the focused one.
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    QCoreApplication::processEvents();
    return QGuiApplication::focusWindow() == other_.get();
  }));
  const UiKeyCode a = uiGamepadKeyCode(0, 10);
  plrOnGamepadKeyEvent(other_.get(), KeyDown, a, kUiModGamepad, true, "pad");
  // The click's focus goes to another program, as the window system reports it.
  QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(nullptr);
  ASSERT_EQ(QGuiApplication::focusWindow(), nullptr);
  // By the time of the release the condition that routed the press is gone, so the release has to
  // follow the press and not the present state.
  plrCtx()->childWindowActive = false;
  plrOnGamepadKeyEvent(other_.get(), KeyUp, a, kUiModGamepad, true, "pad");
  plrOnGamepadKeyEvent(other_.get(), KeyUp, a, kUiModGamepad, true, "pad");  // once only
  Calls runtime;
  for (const std::string& call : taken())
    if (call.rfind("imapHandleKeyEvent", 0) == 0) runtime.push_back(call);
  const std::string name = uiKeyNameFromCode(a);
  // One press and one release, although the release was sent twice.
  EXPECT_EQ(runtime, (Calls{"imapHandleKeyEvent(1, " + name + ")", "imapHandleKeyEvent(2, " + name + ")"}));
  other_->hide();
}

TEST_F(InputTest, WindowManagerCloseOfTheMainWindowIsRefused) {
  plrInputServicesReset();  // the real closing flow: the top bar's function
  plrRefuseMainWindowClose(mainWindow());
  main_->show();
  // The window manager's close request, as the platform delivers it.
  QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(mainWindow());
  settle();
  // The request did not close the window; it ended as the top bar's question instead.
  EXPECT_TRUE(main_->isVisible());
  EXPECT_EQ(taken(), Calls{"topbar.fShowClosePlrMsg"});
  // Once the player stops it closes the window itself.
  plrSetState(PLR_STATE_STOPPING);
  main_->close();
  EXPECT_FALSE(main_->isVisible());
}

// ---- Services

TEST_F(InputTest, EscapePrecedence) {
  // Full screen comes before the cursor lock, and each needs its own setting: with both ready to
  // act, the first row expects the full-screen call alone. While Android starts, Esc is consumed
  // with nothing done.
  struct Case {
    bool fullScreen, escFullscreen, locked, escCursor;
    PlrState state;
    bool used;
    Calls calls;
  } cases[] = {
      {true, true, true, true, PLR_STATE_READY, true, {"backend.onFullscreenClicked(true)"}},
      {true, true, false, false, PLR_STATE_STARTING_ANDROID, true, {}},  // consumed, full screen kept
      {true, false, true, true, PLR_STATE_READY, true, {"plrToggleMouseCursorLock"}},
      {true, false, false, true, PLR_STATE_READY, false, {}},
      {false, true, true, false, PLR_STATE_READY, false, {}},
      {false, false, false, false, PLR_STATE_READY, false, {}},
  };
  for (const Case& c : cases) {
    confSetBool("lkv.enable_esc_fullscreen", c.escFullscreen);
    confSetBool("lkv.enable_esc_mousecursor", c.escCursor);
    plrCtx()->fullScreen = c.fullScreen;
    plrCtx()->cursorLocked = c.locked;
    plrSetState(c.state);
    // The real function, called directly and not through the fake in the service table; the cursor
    // lock toggle it reaches is still the recording one.
    EXPECT_EQ(plrHandleEscapeKey(), c.used) << c.fullScreen << c.escFullscreen << c.locked << c.escCursor;
    EXPECT_EQ(taken(), c.calls) << c.fullScreen << c.escFullscreen << c.locked << c.escCursor;
  }
}

TEST_F(InputTest, BlankHidesTheCursorEvenWithCustomCursorsOff) {
  confSetBool("lkv.custom_cursor_enabled", false);
  plrCtx()->appCursorType = "moba";
  plrSetMouseCursor("blank");
  settle();
  EXPECT_EQ(render_->cursor().shape(), Qt::BlankCursor);
  plrSetMouseCursor("moba");
  settle();
  EXPECT_EQ(render_->cursor().shape(), Qt::ArrowCursor) << "custom cursors off: the system cursor";
  // On, but without the image: the system cursor stays and the missing file is reported.
  confSetBool("lkv.custom_cursor_enabled", true);
  // Started right before the call under test, so that the warning found is the one from this call.
  lkvtest::LogCapture log;
  plrSetMouseCursor("moba");
  settle();
  EXPECT_EQ(render_->cursor().shape(), Qt::ArrowCursor);
  EXPECT_TRUE(log.contains(XLOG_W, "Moba_cursor.png"));
}

// ---- UI events and volume

struct GuestChannel {
  // Created before each volume change that is looked for in the log. The reply buffer is static,
  // so it is allocated once and stays valid after the constructor returns.
  GuestChannel() {
    static std::vector<uint8_t> reply(kGcallBufferSize);
    uint32_t length = 0;
    gcallOnRequest(7, nullptr, 0, reply.data(), &length);
  }
};

TEST_F(InputTest, GuestVolumeIsRescaledToTheGuestsMaximum) {
  struct Case {
    int guestMax;
    // A level out of max is scaled by the guest's maximum and rounded down: 7 * 25 / 15 = 11.67
    // gives 11. The rows near 2147483647 multiply past 32 bits and must still come out right.
    uint32_t volume, max;
    // With a guest maximum of -1 there is nothing to scale to: 1000 out of 15 is cut to 15 and
    // sent as it is, and 4294967295 without a maximum ends at 2147483647, the largest int.
    std::string sent;
  } cases[] = {{25, 7, 15, "11"}, {15, 15, 15, "15"}, {25, 15, 15, "25"}, {25, 0, 15, "0"},
               {25, 30, 0, "25"}, {25, 9, 0, "9"},  // no maximum: the level kept inside the guest's range
               // A peer's level past its own maximum is that maximum, on any scale.
               {15, 1000, 15, "15"}, {25, 2147483647, 15, "25"}, {15, 2147483647, 2147483647, "15"},
               {25, 2147483647, 2147483646, "25"}, {-1, 1000, 15, "15"}, {-1, 4294967295u, 0, "2147483647"}};
  for (const Case& c : cases) {
    plrCtx()->maxVolume = c.guestMax;
    GuestChannel guest;
    // A capture for each case, so that a line logged by an earlier one cannot satisfy this check.
    lkvtest::LogCapture log;
    plrSetGuestVolume(false, c.volume, c.max);
    EXPECT_TRUE(log.contains("gcallSetVolumeRpc(0, " + c.sent + ")"))
        << c.volume << "/" << c.max << " on " << c.guestMax;
  }
}

TEST_F(InputTest, VolumeEventsStepTheSideBarsLevel) {
  // Code 3 steps the level up by one and 4 down by one, each stopping at its end of the range with
  // a warning and no request. Code 5 shakes and 6 does nothing here.
  struct Case {
    uint32_t code;
    int current, max;
    Calls calls;
    const char* warning;
  } cases[] = {
      {3, 7, 15, {"backend.requestSetVolume(false, 8, 15)"}, nullptr},
      {4, 7, 15, {"backend.requestSetVolume(false, 6, 15)"}, nullptr},
      {3, 15, 15, {}, "Current volume already maximum!"},
      {4, 0, 15, {}, "Current volume already minimum!"},
      {5, 0, 0, {"backend.shake"}, nullptr},
      {6, 7, 15, {}, nullptr},
  };
  for (const Case& c : cases) {
    // The fake declares no such properties, so Qt adds them as dynamic ones, which are read by
    // name just like those of a QML item.
    sidebar_->setProperty("pCurrentVolumeLevel", c.current);
    sidebar_->setProperty("pMaxVolumeLevel", c.max);
    lkvtest::LogCapture log;
    plrInjectUiEvent(c.code);
    EXPECT_EQ(taken(), c.calls) << c.code;
    if (c.warning) {
      EXPECT_TRUE(log.contains(XLOG_W, c.warning)) << c.code;
    }
  }
  // From another thread (playback, sync) the side bar is read on the main thread.
  sidebar_->setProperty("pCurrentVolumeLevel", 3);
  // join() waits for the injecting thread alone. The request shows up once taken() runs the main
  // thread's events: level 3 becomes 4, and the maximum of 15 is left from the last case.
  std::thread([] { plrInjectUiEvent(3); }).join();
  EXPECT_EQ(taken(), Calls{"backend.requestSetVolume(false, 4, 15)"});
  // The macro module's volume event lands in plrSetGuestVolume through the player's hook.
  plrInstallMacroHooks();
  plrCtx()->maxVolume = 25;
  GuestChannel guest;
  lkvtest::LogCapture log;
  mnsOnUiVolumeSetEvent(false, 7, 15);
  // 7 out of 15 on a guest scale of 25, rounded down to 11 as in the rescaling test.
  EXPECT_TRUE(log.contains("gcallSetVolumeRpc(0, 11)"));
}

// The level the guest is given is the player's volume from then on (what the boss key and the mute
// toggles send back) and the side bar shows it.
TEST_F(InputTest, TheVolumeSetIsKeptAndShownByTheSideBar) {
  plrCtx()->maxVolume = 25;
  plrCtx()->volume = 7;
  GuestChannel guest;
  plrSetGuestVolume(false, 7, 15);
  // What is kept is the level on the guest's scale, 7 * 25 / 15 rounded down, and not the 7 that
  // was asked for.
  EXPECT_EQ(plrCtx()->volume, 11);
  EXPECT_FALSE(plrCtx()->muted);
  EXPECT_EQ(taken(), Calls{"sidebar.fVolumeChangedCb(false, 11)"});
  plrSetGuestVolume(true, 5, 25);
  EXPECT_EQ(taken(), Calls{"sidebar.fVolumeChangedCb(true, 5)"});
  EXPECT_EQ(plrCtx()->volume, 5);
  EXPECT_TRUE(plrCtx()->muted);
  // SetUp sets neither of these two fields, so they are put back here for the tests that follow.
  plrCtx()->muted = false;
  plrCtx()->volume = 7;
}

TEST_F(InputTest, VolumePopupOpensOnlyOutsideFullScreen) {
  plrOpenVolumePopup();
  EXPECT_EQ(taken(), Calls{"sidebar.fOpenVolumePopup(true)"});
  plrCtx()->fullScreen = true;
  plrOpenVolumePopup();
  EXPECT_EQ(taken(), Calls{});
}

// ---- Translations

TEST_F(InputTest, TranslationsRetranslateAndAMissingOneKeepsThePrevious) {
  // The QML engine belongs to the process, so it is started just once, by whoever needs it first.
  if (!uiGetQmlEngine()) {
    ASSERT_EQ(uiInit(), 0);
  }
  QQmlComponent component(uiGetQmlEngine());
  // qsTr looks a text up under the base name of the document, here PlrInputTest from the URL, so
  // the test translation has to hold "Close" under that name.
  component.setData("import QtQuick 2.15\nItem { property string pText: qsTr(\"Close\") }",
                    QUrl(QStringLiteral("qrc:/PlrInputTest.qml")));
  std::unique_ptr<QObject> item(component.create());
  ASSERT_TRUE(item) << component.errorString().toStdString();
  EXPECT_EQ(item->property("pText").toString(), "Close");
  plrLoadTranslations("zz");
  settle();
  // The item was created before the translation was loaded, so its binding must have been
  // evaluated again for the new text to appear.
  EXPECT_EQ(item->property("pText").toString(), "Zclose");
  lkvtest::LogCapture log;
  plrLoadTranslations("xx");
  settle();
  EXPECT_TRUE(log.contains(XLOG_E, "Failed to load translation : xx"));
  // Forces the texts to be looked up again. If the failed load had removed the previous
  // translation, "Close" would come back here.
  uiGetQmlEngine()->retranslate();
  EXPECT_EQ(item->property("pText").toString(), "Zclose") << "the previous translation stays";
  // No translation asked for is no error: the interface's own texts come back.
  const int failures = log.count(XLOG_E, "Failed to load translation");
  plrLoadTranslations("");
  settle();
  EXPECT_EQ(log.count(XLOG_E, "Failed to load translation"), failures);
  EXPECT_EQ(plrCtx()->translator, nullptr);
  EXPECT_EQ(item->property("pText").toString(), "Close");
}

// ---- The on-battery warning across two players

void setPowerLine(uint32_t line) {
  // The tests use 0 for battery and 1 for mains. The 4 is the size in bytes of the value. A failed
  // assertion leaves this helper, not the test that called it.
  ASSERT_TRUE(xregSetValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "ACLineStatus", REG_DWORD, &line, 4));
}

// Readies this process as a visible, active, Ready player and runs one check; true when the warning
// was asked for.
bool chargerCheck(FakeMainWindow* main) {
  // Cleared so that the count covers this check alone; the events are then run because the warning
  // may arrive as a queued call.
  calls().clear();
  plrCheckChargerWarning();
  settle();
  (void)main;
  return std::count(calls().begin(), calls().end(), "main.fShowChargerWarning") > 0;
}

// The second player: started by the test below with LKV_CHARGER_PEER set, it checks on battery, says
// whether it warned, and checks again (now on mains) when told.
TEST_F(InputTest, DISABLED_ChargerPeer) {
  const char* root = std::getenv("LKV_CHARGER_PEER");
  // Without the variable there is no parent at the other end of the pipes, so the test skips even
  // when disabled tests are run by hand.
  if (!root) GTEST_SKIP();
  // Points this process at the parent's root, so that both read the same power line value.
  setenv("LKV_SYSROOT", root, 1);
  PlrContext* ctx = plrCtx();
  // The same name as in the parent, so the two processes compete for one mutex.
  ctx->chargerWarningMutex.init(utlGetGlobalObjectName("plrDisplayChargerWarning"));
  main_->show();
  ctx->windowActive = true;
  std::printf("warned %d\n", chargerCheck(main_.get()) ? 1 : 0);
  // stdout is a pipe here and therefore fully buffered; without the flush the line would stay in
  // this process while the parent waits for it.
  std::fflush(stdout);
  char line[16];
  // Blocks until the parent writes its line; if the parent closes the pipe instead, the test ends
  // here.
  if (!std::fgets(line, sizeof line, stdin)) return;
  chargerCheck(main_.get());
  std::printf("checked\n");
  std::fflush(stdout);
  main_->hide();
}

TEST_F(InputTest, OnlyThePlayerHoldingTheMutexWarnsOnBattery) {
  PlrContext* ctx = plrCtx();
  ctx->chargerWarningMutex.init(utlGetGlobalObjectName("plrDisplayChargerWarning"));
  main_->show();
  ctx->windowActive = true;
  // Set before the peer starts, so that its first check already finds the player on battery.
  setPowerLine(0);
  int toPeer[2], fromPeer[2];
  // The parent writes to toPeer[1] and the peer reads toPeer[0] as its stdin; the peer's stdout
  // comes back through fromPeer. Index 0 is the reading end of a pipe.
  ASSERT_EQ(pipe(toPeer), 0);
  ASSERT_EQ(pipe(fromPeer), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toPeer[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromPeer[1], 1);
  // If the peer kept the writing end of its own stdin open, it would never see the end of input
  // after the parent closes its side.
  posix_spawn_file_actions_addclose(&fa, toPeer[1]);
  posix_spawn_file_actions_addclose(&fa, fromPeer[0]);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string env = "LKV_CHARGER_PEER=" + lkvtest::sysRoot();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back(env);
  std::vector<char*> envp;
  // The pointers are taken once envs is complete, because adding a string can move the earlier
  // ones. envs must then stay unchanged until the spawn.
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The peer test has the DISABLED_ prefix, so the filter alone would not make it run.
  std::string a0 = exe, a1 = "--gtest_filter=InputTest.DISABLED_ChargerPeer", a2 = "--gtest_also_run_disabled_tests";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(toPeer[0]);
  // While this process held a writing end, reading the peer's output to its end would never
  // finish.
  close(fromPeer[1]);
  FILE* in = fdopen(fromPeer[0], "r");
  // Skips the test framework's own lines until one begins with the prefix. An empty string means
  // that the peer's output ended first.
  auto readUntil = [in](const std::string& prefix) {
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
      if (std::string(line).rfind(prefix, 0) == 0) return std::string(line);
    }
    return std::string();
  };
  EXPECT_EQ(readUntil("warned"), "warned 1\n") << "the first player on battery warns";
  EXPECT_FALSE(chargerCheck(main_.get())) << "the second one does not";
  setPowerLine(1);
  // The newline ends the peer's fgets, which would otherwise go on waiting for more input.
  ASSERT_EQ(write(toPeer[1], "go\n", 3), 3);
  // Waiting for this line makes sure the peer has done its check on mains, and so let go of the
  // mutex, before the power line goes back to battery.
  EXPECT_EQ(readUntil("checked"), "checked\n");
  setPowerLine(0);
  EXPECT_TRUE(chargerCheck(main_.get())) << "back on mains the first let go: the next unplugging warns here";
  close(toPeer[1]);
  // Read the peer's output to its end: closing the pipe first would end a peer still writing its
  // test report with SIGPIPE.
  char rest[512];
  while (std::fgets(rest, sizeof rest, in)) {
  }
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  // The peer's exit code is that of its own test run, so 0 also means that nothing failed over
  // there.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // On mains this player lets go too.
  setPowerLine(1);
  chargerCheck(main_.get());
  // The lock lives in the shared context, so it would otherwise stay held after this test has
  // ended.
  EXPECT_FALSE(ctx->chargerWarningLock.owns_lock());
  main_->hide();
}

}  // namespace

#include "test_plr_input.moc"
