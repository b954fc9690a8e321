// Macro shortcuts on a virtual display: matching key names and modifiers, the text captured while the
// manager edits a shortcut, the conditions that keep shortcuts off, and a key press that plays a
// macro, stops it, or refuses a second macro with one dialog (the real message dialog).
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStringListModel>

#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "mns/mns_metadata.h"
#include "mns/mns_playback.h"
#include "mns/mns_shortcuts.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"
#include "wait_until.h"

namespace mnstest {
namespace {

namespace fs = std::filesystem;

uint32_t key(const char* name) { return uiKeyCodeFromName(name); }
constexpr uint16_t kCtrl = 2, kAlt = 4, kShift = 8, kWin = 16;

// The player's main window as the shortcuts call it.
class ShortcutRoot : public QQuickWindow {
  Q_OBJECT
 public:
  Q_INVOKABLE void fCloseMacroManagerWindow() { calls.push_back("closeManager"); }
  Q_INVOKABLE void fStopMacro() { calls.push_back("stop"); }
  Q_INVOKABLE void fDestroyMacroManagerWindow() { calls.push_back("destroyManager"); }
  Q_INVOKABLE void fTopbarMacroControlVisibility(QVariant, QVariant, QVariant) {}
  Q_INVOKABLE void fTopbarMacroControlIterationUpdate(QVariant) {}
  Q_INVOKABLE void fTopbarMacroControlNameUpdate(QVariant, QVariant) {}
  std::vector<std::string> calls;
};

class TopBar : public QObject {
  Q_OBJECT
 public:
  explicit TopBar(std::vector<std::string>& calls) : calls_(calls) { setObjectName("topbar"); }
  Q_INVOKABLE void fStopMacro() { calls_.push_back("topbar stop"); }

 private:
  std::vector<std::string>& calls_;
};

class MnsShortcutTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::uiTestApp();
    uiInit();
    ASSERT_TRUE(freshMacroFolder());
    mnsServices().instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    MnsContext& ctx = mnsCtx();
    root_ = std::make_unique<ShortcutRoot>();
    ctx.mainWindow = root_.get();
    ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
    for (const auto& [name, shortcut] : {std::pair{"Folder", ""}, {"A", "Ctrl + Alt + F5"}, {"B", "Ctrl + Alt + F6"}}) {
      auto r = std::make_shared<MnsMacroInfo>();
      r->name = name;
      r->id = -1;
      r->shortcut = shortcut;
      r->isFolder = std::string(name) == "Folder";
      r->loopType = kMnsLoopUntilStopped;
      r->loopInterval = 1;  // on the test's still clock a playback waits until it is stopped
      ctx.macroViewModel->insertMacro(r);
      if (!r->isFolder) {
        MnsMacro macro;
        macro.events.push_back(std::make_unique<MnsKeyEvent>());
        ASSERT_TRUE(mnsSaveMacroToFile(macro, name));
      }
    }
    setHooks(false, true);
    mnsSetEditingShortcutMode(false);
  }
  void TearDown() override {
    mnsOnMacroStop();
    EXPECT_TRUE(lkvtest::uiWaitFor([] { return !playing(); }));
    // A playback ends before its thread's last calls to the main window: the window goes after them.
    EXPECT_TRUE(mnsWaitPlaybackThreads(20000));
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (auto* d = qobject_cast<UiDialogWindow*>(w)) delete d;
    mnsFlushMacroLogs(20000);
    mnsCtx().mainWindow = nullptr;
    root_.reset();
    mnsCtx().macroViewModel.reset();
    MnsTest::TearDown();
  }

  static void setHooks(bool editingText, bool shortcutsOn) {
    MnsPlayerHooks hooks;
    hooks.isEditingTextfield = [editingText] { return editingText; };
    hooks.isShortcutsEnabled = [shortcutsOn] { return shortcutsOn; };
    mnsSetPlayerHooks(hooks);
  }
  static bool playing() {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    return mnsCtx().playback != nullptr;
  }
  static std::string playingName() {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    return mnsCtx().playback ? mnsCtx().playback->name : std::string();
  }
  static bool press(const char* name, uint16_t mods) { return mnsHandleMacroShortcut(nullptr, 1, key(name), mods); }
  static std::vector<UiDialogWindow*> dialogs() {
    std::vector<UiDialogWindow*> out;
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (auto* d = qobject_cast<UiDialogWindow*>(w); d && d->isVisible()) out.push_back(d);
    return out;
  }

  std::unique_ptr<ShortcutRoot> root_;
};

struct MatchCase {
  const char* shortcut;
  const char* key;
  uint16_t mods;
  bool matches;
};

TEST_F(MnsShortcutTest, AShortcutMatchesItsKeyAndExactlyItsModifiers) {
  const MatchCase cases[] = {
      {"Ctrl + Alt + F5", "F5", kCtrl | kAlt, true},
      {"Ctrl + Alt + F5", "F5", kCtrl, false},
      {"Ctrl + Alt + F5", "F5", kCtrl | kAlt | kShift, false},
      {"Ctrl + Alt + F5", "F6", kCtrl | kAlt, false},
      {"Ctrl+Alt+F5", "F5", kCtrl | kAlt, true},
      {" ctrl +alt+ +F5 + ", "F5", kCtrl | kAlt, true},
      {"WinCmd + A", "A", kWin, true},
      {"Ctrl + Alt", "Alt", kCtrl | kAlt, false},
      {"", "A", 0, false},
      {"Ctrl + Alt + Eff5", "F5", kCtrl | kAlt, false},
      {"Undefined", "Undefined", 0, false},
      // The last key part wins, an unknown one too; a modifier counts wherever it stands.
      {"Foo + F5", "F5", 0, true},
      {"F5 + Foo", "F5", 0, false},
      {"F5 + Ctrl + A", "A", kCtrl, true},
      {"F5 + Ctrl + A", "F5", kCtrl, false},
      {"Ctl + Bar + F5", "F5", 0, true},
  };
  lkvtest::LogCapture log(XLOG_TAG_MNS, XLOG_W);
  // Each text read twice: a text read again logs nothing more.
  for (int round = 0; round < 2; ++round) {
    for (const MatchCase& c : cases) {
      SCOPED_TRACE(c.shortcut);
      EXPECT_EQ(mnsShortcutMatch(c.shortcut, key(c.key), c.mods & kCtrl, c.mods & kAlt, c.mods & kShift, c.mods & kWin),
                c.matches);
    }
  }
  // One line per text, naming its first unknown part wherever it stands.
  EXPECT_EQ(log.count(XLOG_W, "Unknown shortcut key name: Eff5"), 1);
  EXPECT_EQ(log.count(XLOG_W, "Unknown shortcut key name: Foo"), 2) << "Foo + F5 and F5 + Foo";
  EXPECT_EQ(log.count(XLOG_W, "Unknown shortcut key name: Ctl"), 1);
  EXPECT_EQ(log.count(XLOG_W, "Unknown shortcut key name: Bar"), 0) << "the first unknown part only";
  EXPECT_EQ(log.at(XLOG_W).size(), 5u) << log.text(XLOG_TAG_MNS);
}

TEST_F(MnsShortcutTest, EditingCapturesTheTextAndConsumesNothing) {
  mnsSetEditingShortcutMode(true);
  const std::tuple<const char*, uint16_t, std::string> presses[] = {
      {"Shift", kShift, ""},
      {"A", kCtrl | kShift, "Ctrl + Shift + A"},
      {"A", kWin, "A"},
      {"F5", kCtrl | kAlt | kWin, "Ctrl + Alt + WinCmd + F5"},
      {"0", kCtrl, "Ctrl + 0"},
      {"0", 0, ""},
  };
  for (const auto& [name, mods, text] : presses) {
    EXPECT_FALSE(press(name, mods)) << name;
    EXPECT_EQ(mnsGetShortcutKeyPressed(), text) << name;
  }
  EXPECT_EQ(root_->calls, std::vector<std::string>{"stop"}) << "0 alone stops what runs";
  EXPECT_FALSE(playing()) << "a macro's own shortcut only becomes text";
  mnsSetEditingShortcutMode(false);
  EXPECT_EQ(mnsGetShortcutKeyPressed(), "");
  EXPECT_FALSE(mnsIsEditingShortcut());
}

TEST_F(MnsShortcutTest, AShortcutPlaysStopsOrRefusesWithOneDialog) {
  for (const auto& [editing, enabled] : {std::pair{true, true}, {false, false}}) {
    setHooks(editing, enabled);
    EXPECT_FALSE(press("F5", kCtrl | kAlt));
  }
  setHooks(false, true);
  EXPECT_FALSE(mnsHandleMacroShortcut(nullptr, 2, key("F5"), kCtrl | kAlt)) << "a key up";
  EXPECT_FALSE(press("F5", kCtrl));
  EXPECT_FALSE(playing());

  EXPECT_TRUE(press("F5", kCtrl | kAlt));
  EXPECT_EQ(playingName(), "A");
  EXPECT_EQ(mnsGetShortcutKeyPressed(), "Ctrl + Alt + F5");
  ASSERT_TRUE(lkvtest::uiWaitFor([] {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    return mnsCtx().playingMacroIndex == 1;
  }));

  EXPECT_TRUE(press("F6", kCtrl | kAlt));
  ASSERT_EQ(dialogs().size(), 1u);
  UiDialogWindow* dialog = dialogs()[0];
  EXPECT_EQ(dialog->title(), "Cannot run multiple macros");
  EXPECT_EQ(dialog->description(), "Only a single macro can be played at a time");
  ASSERT_EQ(dialog->buttonsList()->buttonList().size(), 1u);
  EXPECT_EQ(dialog->buttonsList()->buttonList()[0]->text(), "Okay");
  ASSERT_TRUE(lkvtest::uiWaitForFrame(dialog));
  EXPECT_GT(lkvtest::uiColourCount(lkvtest::uiGrab(dialog, "mns_shortcut_conflict")), 2u);
  EXPECT_TRUE(press("F6", kCtrl | kAlt));
  EXPECT_EQ(dialogs().size(), 1u) << "a second refusal shows no second dialog";
  EXPECT_EQ(playingName(), "A") << "A plays on";

  emit dialog->buttonsList()->buttonList()[0]->clicked();
  EXPECT_TRUE(lkvtest::uiWaitFor([] { return dialogs().empty(); }));
  EXPECT_TRUE(press("F6", kCtrl | kAlt));
  EXPECT_EQ(dialogs().size(), 1u) << "a new refusal after the dialog closed";

  root_->calls.clear();
  EXPECT_TRUE(press("F5", kCtrl | kAlt));
  EXPECT_EQ(root_->calls, std::vector<std::string>{"stop"}) << "the playing macro's own shortcut stops it";
}

// The conflict dialog switches the player's shortcuts off as every dialog does: while it is the only
// thing that does, the playing macro's own shortcut still stops the macro and another macro's shortcut
// still meets the open dialog; with another dialog open too, no macro shortcut runs.
TEST_F(MnsShortcutTest, ThePlayingMacrosShortcutStopsItWhileTheConflictDialogIsOpen) {
  MnsPlayerHooks hooks;
  hooks.isEditingTextfield = [] { return false; };
  hooks.isShortcutsEnabled = [] { return UiDialogWindow::shortcutHolds() == 0; };
  mnsSetPlayerHooks(hooks);
  ASSERT_TRUE(press("F5", kCtrl | kAlt));
  ASSERT_TRUE(lkvtest::uiWaitFor([] {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    return mnsCtx().playingMacroIndex == 1;
  }));
  EXPECT_TRUE(press("F6", kCtrl | kAlt));
  ASSERT_EQ(dialogs().size(), 1u);
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return UiDialogWindow::shortcutHolds() == 1; })) << "the dialog holds them";
  EXPECT_TRUE(press("F6", kCtrl | kAlt)) << "B's shortcut meets the open dialog";
  EXPECT_EQ(dialogs().size(), 1u);
  root_->calls.clear();
  // Another window that switches shortcuts off (a settings window) beside the dialog.
  UiShortcutHold other;
  other.setHeld(true);
  EXPECT_FALSE(press("F5", kCtrl | kAlt));
  EXPECT_TRUE(root_->calls.empty());
  other.setHeld(false);
  EXPECT_TRUE(press("F5", kCtrl | kAlt));
  EXPECT_EQ(root_->calls, std::vector<std::string>{"stop"});
}

// The macro folder is shared with the guest, so a record's shortcut text can be of any size: one of
// 5,000,000 names (up to 15 MB) is read once, with one W line for the record; every key press then logs
// nothing and matches nothing, and the text is written back as it was read.
TEST_F(MnsShortcutTest, AShortcutOfMillionsOfNamesIsReadOnceAndPressesLogNothing) {
  constexpr int kNames = 5'000'000;
  struct Case {
    const char* what;
    std::string name;  // each of the names after "Ctrl"
    const char* line;  // the record's one line, or null for none
    const char* matching;  // the key that plays it with Ctrl, or null for none
  } cases[] = {
      {"unknown names", "Zq", "Unknown shortcut key name: Zq", nullptr},
      {"known names", "A", nullptr, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "Ctrl";
    text.reserve(static_cast<size_t>(kNames) * (c.name.size() + 1));
    for (int i = 1; i < kNames; ++i) text += "+" + c.name;
    lkvtest::writeFile(mnsMetaDataPath(),
                       R"({"Macros": [{"Name": "A", "CreationTime": "20240101T100000", "LoopType": "TillLoopNumber",)"
                       R"( "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1, "DoNotShowWindowOnFinish": true,)"
                       R"( "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Shortcut": ")" +
                           text +
                           R"("}], "Organization": [{"Name": "A", "ID": 0, "IsFolder": false, "ParentFolder": -1,)"
                           R"( "IsOpen": false, "IsVisible": true}], "NextMacroId": 1, "TabIndex": 0})");
    lkvtest::LogCapture log(XLOG_TAG_MNS, XLOG_W);
    auto model = std::make_shared<MnsMacroViewModel>();
    ASSERT_TRUE(model->populate()) << log.text(XLOG_TAG_MNS);
    ASSERT_EQ(model->rowCount(), 1);
    if (c.line) {
      EXPECT_EQ(log.count(XLOG_W, c.line), 1);
    }
    EXPECT_EQ(log.at(XLOG_W).size(), c.line ? 1u : 0u) << "one line at most for the record";
    mnsCtx().macroViewModel = model;
    log.clear();
    for (const char* k : {"Zq", "F5", "A"}) {
      EXPECT_FALSE(press(k, 0)) << k;
      if (!c.matching || std::string(k) != c.matching) {
        EXPECT_FALSE(press(k, kCtrl)) << k;
      }
    }
    EXPECT_TRUE(log.at(XLOG_W).empty()) << "a key press logged " << log.at(XLOG_W).size() << " lines";
    EXPECT_FALSE(playing());
    if (c.matching) {
      EXPECT_EQ(model->rows()[0]->shortcut.key(), key(c.matching));
    }
    EXPECT_TRUE(model->rows()[0]->shortcut == QString::fromStdString(text)) << "the text is kept as read";
    EXPECT_EQ(model->rows()[0]->toJson().value("Shortcut").toString().size(), static_cast<int>(text.size()));
  }
}

// A peer's "macros changed" notice has the list read from the shared file again. 2,000 macros whose
// shortcuts name unknown keys, read 200 times: one W line per text, 2,000 in all (each load logged
// them all again before: 400,000 lines).
TEST_F(MnsShortcutTest, UnknownKeyNamesInAListReadAgainAndAgainLogOncePerText) {
  constexpr int kMacros = 2000, kLoads = 200;
  std::string macros, organization;
  for (int i = 0; i < kMacros; ++i) {
    const std::string name = "M" + std::to_string(i);
    macros += std::string(i ? ", " : "") + R"({"Name": ")" + name +
              R"(", "CreationTime": "20240101T100000", "LoopType": "TillLoopNumber", "LoopIterations": 1,)"
              R"( "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1, "DoNotShowWindowOnFinish": true,)"
              R"( "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Shortcut": "Ctl + Zq)" +
              std::to_string(i) + R"("})";
    organization += std::string(i ? ", " : "") + R"({"Name": ")" + name + R"(", "ID": )" + std::to_string(i) +
                    R"(, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true})";
  }
  lkvtest::writeFile(mnsMetaDataPath(), R"({"Macros": [)" + macros + R"(], "Organization": [)" + organization +
                                            R"(], "NextMacroId": )" + std::to_string(kMacros) + R"(, "TabIndex": 0})");
  lkvtest::LogCapture log(XLOG_TAG_MNS, XLOG_W);
  for (int load = 0; load < kLoads; ++load) {
    auto model = std::make_shared<MnsMacroViewModel>();
    ASSERT_TRUE(model->populate()) << log.text(XLOG_TAG_MNS);
    ASSERT_EQ(model->rowCount(), kMacros);
  }
  EXPECT_EQ(log.at(XLOG_W).size(), size_t(kMacros));
  EXPECT_EQ(log.count(XLOG_W, "Unknown shortcut key name: Ctl"), kMacros) << "the first unknown part of each";
}

TEST_F(MnsShortcutTest, ClosingTheManagerStopsWhatRunsThroughTheTopBar) {
  TopBar topbar(root_->calls);
  topbar.setParent(root_.get());
  mnsCloseMacroManager();
  EXPECT_EQ(root_->calls, std::vector<std::string>{"destroyManager"});
  root_->calls.clear();
  mnsCtx().macroState = kMnsRecordingPaused;
  std::thread([] { mnsCloseMacroManager(); }).join();
  EXPECT_TRUE(root_->calls.empty()) << "another thread's call waits for the GUI thread";
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return root_->calls.size() == 2; }));
  EXPECT_EQ(root_->calls, (std::vector<std::string>{"topbar stop", "destroyManager"}));
  topbar.setParent(nullptr);
  mnsCtx().macroState = kMnsStopped;
}

}  // namespace
}  // namespace mnstest

#include "xvfb_mns_shortcuts.moc"
