// Input from every source the player has, through the real key gate, macro module and input mapping,
// with recording stand-ins only at the far ends: the guest's input channel and the mirror senders to
// the sync targets. One table of key sequences: each row a source, what it sends and how its input
// ends, and what the guest receives, what each sync target receives, what the recorder keeps and what
// the editor's key field sees.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickWindow>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "imap_fixture.h"
#include "log_capture.h"
#include "mns/mns_playback.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_key_gate.h"
#include "plr/windows/plr_windows.h"
#include "vmsg/vmsg.h"

namespace {

using Calls = std::vector<std::string>;

QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "test_input_sources";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

uint32_t key(const char* name) { return uiKeyCodeFromName(name); }

// The names of the keys the rows use, by code and by the guest's scan code.
const char* const kNames[] = {"Ctrl", "Shift", "Alt", "Q", "R", "W", "E", "X", "GamepadA"};
std::string nameOfKey(uint32_t code) { return uiKeyNameFromCode(static_cast<UiKeyCode>(code)); }
std::string nameOfScan(uint32_t scan) {
  for (const char* n : kNames)
    if (uiKeyCodeToScanCode(key(n)) == scan) return n;
  return std::to_string(scan);
}

// What the guest received, in order: "+Q" and "-Q" for a key, "fingers N" whenever the number of
// fingers on the touch screen changes. Under the input mapping's lock.
Calls& guest() {
  static Calls g;
  return g;
}
// Written by whichever thread sends the touch frame (a sync's mirrored input arrives on the IPC
// worker), read by the test's waits.
std::atomic<int>& fingers() {
  static std::atomic<int> n{0};
  return n;
}
Calls guestTaken() {
  ImapLockGuard lock(imapCtx()->imapLock);
  Calls out;
  out.swap(guest());
  return out;
}

// Everything the user's window gives the key field: the key events of a player window the player did
// not keep for itself.
Calls& keyField() {
  static Calls k;
  return k;
}
// How often F8 or Ctrl+Shift+A, the shortcuts of the player here, ran.
int& shortcutRuns() {
  static int n = 0;
  return n;
}

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The state of the input mapping a started runtime has, with the guest's channel recorded.
class MappingState : public imaptest::ImapTest {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
};

std::unique_ptr<MnsInputEvent> keyAt(int64_t at, const char* name, uint32_t action) {
  auto e = std::make_unique<MnsKeyEvent>();
  e->timestamp = at;
  e->keyCode = key(name);
  e->action = action;
  return e;
}
std::unique_ptr<MnsInputEvent> buttonAt(int64_t at, uint32_t type) {
  auto e = std::make_unique<MnsMouseEvent>();
  e->timestamp = at;
  e->type = type;
  e->x = 12.5;
  e->y = 40;
  return e;
}

class InputSources : public mnstest::MnsTest {
 public:
  void SetUp() override {
    guiApp();
    mapping_.start();
    MnsTest::SetUp();
    ASSERT_TRUE(mnstest::freshMacroFolder());
    // The guest: keys as they go down and up, the number of fingers down as it changes.
    ImapServices& guestChannel = imapServices();
    guestChannel.sendScancode = [](uint32_t scan, bool down) {
      guest().push_back((down ? "+" : "-") + nameOfScan(scan));
      return 0;
    };
    guestChannel.sendTouchFrame = [](const uint32_t* points) {
      int n = 0;
      for (int i = 0; i < 16; ++i) n += points[2 * i] != kImapPointUp ? 1 : 0;
      if (n != fingers()) guest().push_back("fingers " + std::to_string(n));
      fingers() = n;
      return 0;
    };
    guestTaken();
    fingers() = 0;
    // The zooms use Ctrl; W and the gamepad's A put a finger down.
    zoom_ = std::make_unique<imaptest::ProbeControl>("Ctrl + OemPlus", true);
    tapW_ = imaptest::makeTap(50, 50, "W");
    tapA_ = imaptest::makeTap(20, 20, "GamepadA");
    imapSetControls({zoom_.get(), tapW_.get(), tapA_.get()}, "com.example.game");
    guestTaken();
    // The macro module performs on the real input mapping; the sync targets are recorded.
    MnsServices& s = mnsServices();
    s.imapHandleKeyEvent = imapHandleKeyEvent;
    s.imapHandleReplayedKeyEvent = imapHandleReplayedKeyEvent;
    s.imapHandleHostMouseEvent = imapHandleHostMouseEvent;
    s.imapHandleEventMouse = imapHandleEventMouse;
    s.imapSetActive = [](bool) {};
    s.syncKeyEvent = [](IpcClient* t, int code, bool down) {
      return mnstest::sent(t, (down ? "+" : "-") + nameOfKey(static_cast<uint32_t>(code)));
    };
    s.syncMouseEvent = [](IpcClient* t, int type, double, double, int) {
      return mnstest::sent(t, type == MouseDown ? "+finger" : type == MouseUp ? "-finger" : "mouse");
    };
    s.instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    s.setExtraData = [](const std::string&) {};
    s.syncStart = [](IpcClient*, const char*, const char*) {};
    s.syncStop = [](IpcClient*, const char*) {};
    s.syncPauseResume = [](IpcClient*) {};
    MnsPlayerHooks hooks;
    hooks.releaseMirroredInput = plrReleaseMirroredInput;
    mnsSetPlayerHooks(hooks);
    MnsContext& ctx = mnsCtx();
    ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
    ctx.nextMacroId = 1;
    ctx.mainWindow = nullptr;
    ctx.instanceName = "Pie64";
    // The player's windows and key callbacks with the real gate and hooks; no shortcut of the player
    // or of a macro, and the key field sees what its window gets.
    plrInputServicesReset();
    PlrInputServices& p = plrInputServices();
    p.plrShortcutProcessKeyEvent = [](QWindow*, uint32_t type, uint32_t code, uint16_t mods) {
      constexpr uint16_t kCtrlShift = kUiModCtrl | kUiModShift;
      const bool taken = type == KeyDown && (code == key("F8") || (code == key("A") && (mods & kCtrlShift) == kCtrlShift));
      if (taken) ++shortcutRuns();
      return taken;
    };
    p.plrShortcutProcessGlobalKey = [](uint32_t, uint32_t, uint16_t) { return false; };
    p.mnsHandleMacroShortcut = [](QWindow*, uint32_t, uint32_t, uint16_t) { return false; };
    p.kmmTrackPressedKey = [](uint32_t, uint32_t, uint16_t) { return false; };
    p.kmmEditorOnGamepadKey = [](QWindow*, uint32_t, uint32_t, uint16_t) { return false; };
    p.kmmOnWindowActivated = [](bool) {};
    p.effectOnWindowActivate = [](bool) {};
    p.plrUsageStatsOnUserInput = [] {};
    p.qstUpdateClickForPackage = [](const std::string&) {};
    p.cldSendGamepadStats = [](const std::string&, const std::string&, const std::string&) {};
    p.plrRefreshDevicesIfChanged = [](bool) {};
    p.plrCheckChargerWarning = [] {};
    p.plrHandleEscapeKey = [] { return false; };
    main_ = std::make_unique<QQuickWindow>();
    render_ = std::make_unique<QWindow>();
    other_ = std::make_unique<QWindow>();
    PlrContext* pc = plrCtx();
    pc->mainWindow = main_.get();
    pc->renderWindow = render_.get();
    pc->textEditMode = false;
    pc->foregroundPackage = "com.example.game";
    keyField().clear();
    shortcutRuns() = 0;
    mnstest::taken();
  }

  void TearDown() override {
    mnsOnMacroStop();
    EXPECT_TRUE(eventually([] { return !playing() && mnsWaitPlaybackThreads(0); }));
    EXPECT_TRUE(mnsFlushMacroLogs(20000));
    // What a row's mirrored input holds, or its source's silence let go of, goes with it, as at the
    // end of a sync.
    plrReleaseMirroredInput();
    plrFiniGuestRequests();
    plrInputServicesReset();
    PlrContext* pc = plrCtx();
    pc->mainWindow = nullptr;
    pc->renderWindow = nullptr;
    pc->textEditMode = false;
    pc->hidden = false;
    pc->minimized = false;
    other_->hide();
    imapSetControls({}, "");
    mnsCtx().macroViewModel.reset();
    MnsTest::TearDown();
    mapping_.stop();
  }

  static bool playing() {
    MnsContext& ctx = mnsCtx();
    std::lock_guard<std::mutex> lock(ctx.mutex);
    return ctx.playback != nullptr;
  }

  // ---- What a row's steps do.

  // A key of the player's render window (its modifier word from the keys named held).
  void type(UiInputEventType t, const char* name, UiKeyModifiers mods = 0) {
    if (!plrOnKeyEvent(render_.get(), t, key(name), mods))
      keyField().push_back((t == KeyDown ? "+" : "-") + std::string(name));
  }
  void pad(UiInputEventType t, const char* name, bool inPlayerWindow = true) {
    plrOnGamepadKeyEvent(inPlayerWindow ? render_.get() : other_.get(), t, key(name), kUiModGamepad, true, "pad");
  }
  // A mouse button or move of the player's render window, or of another window of the process.
  void mouse(UiInputEventType t, bool inRenderWindow = true, int32_t wheel = 0) {
    UiMousePoint p;
    p.xPercent = 12.5f;
    p.yPercent = 40;
    plrOnMouseEvent(inRenderWindow ? render_.get() : other_.get(), t, &p, wheel);
  }
  // The focus goes to another program and comes back.
  void focusLeaves() {
    plrOnWindowActivate(main_.get(), false);
    plrOnWindowActivate(main_.get(), true);
  }
  // Another window of the process (the controls editor) takes the focus.
  void otherWindowTakesFocus() {
    other_->show();
    other_->requestActivate();
    ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == other_.get(); }));
    plrOnWindowActivate(main_.get(), false);
  }
  // Each of the gate's ends as the product meets it.
  void end(PlrInputEnd e) {
    switch (e) {
      case PlrInputEnd::FocusLeft: focusLeaves(); break;
      case PlrInputEnd::OtherWindow: otherWindowTakesFocus(); break;
      case PlrInputEnd::Hidden:
        // The boss key: the desktop's grab takes Ctrl+Shift+X, whose action hides the main window.
        grab("X", kUiModCtrl | kUiModShift);
        plrHideMainWindow(false);
        break;
      case PlrInputEnd::Minimized: {
        PlrBackend backend(nullptr, nullptr);
        backend.setWindowMinimizedState(true);
        break;
      }
      default: ADD_FAILURE() << "not an end of the player's windows"; break;
    }
  }
  // The desktop's grab took the key for a global shortcut (its matching is left out: it runs on a
  // thread of its own, which would outlive the test's services).
  void grab(const char* name, UiKeyModifiers mods) {
    {
      ImapLockGuard lock(imapCtx()->imapLock);
      imapCtx()->textEditMode = true;
    }
    plrOnGlobalKeyEvent(KeyDown, key(name), mods);
    ImapLockGuard lock(imapCtx()->imapLock);
    imapCtx()->textEditMode = false;
  }
  void textFieldOpens() {
    plrCtx()->textEditMode = true;
    ImapLockGuard lock(imapCtx()->imapLock);
    imapCtx()->textEditMode = true;
  }
  // A sync from this instance to targets "A" and "B".
  void syncing() { setStates(kMnsStopped, kMnsSyncSourceActive); }
  // This instance a target of Pie64_1's sync.
  void targetOfPie64_1() {
    mnsOnInstanceStateChanged("Pie64_1", 2, "Stopped");
    mnsOnSyncStart("Pie64_1", "Pie64");
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    ASSERT_EQ(mnsCtx().syncState, kMnsSyncTarget);
  }
  // Another instance's input arriving here: its request, as the player's server gets it.
  static void request(uint32_t opcode, std::vector<RpcValue> args) {
    const PlrRequestInfo* info = plrGetRequestInfo(opcode);
    std::vector<uint8_t> bytes(vmsgIpcPacketSize(info->signature, args.data()));
    bytes.resize(vmsgEncodeIpcPacket(bytes.data(), static_cast<uint32_t>(bytes.size()), opcode, info->outLen,
                                     info->signature, args.data()));
    EXPECT_TRUE(plrDecodeAll(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0));
  }
  static RpcValue num(int value) {
    RpcValue v;
    v.i = value;
    return v;
  }
  static RpcValue dbl(double value) {
    RpcValue v;
    v.d = value;
    return v;
  }
  void mirrored(const char* name, bool down) {
    request(2011, {num(static_cast<int>(key(name))), num(down ? 1 : 0)});
    // The request worker performs it in order.
    EXPECT_TRUE(eventually([&] {
      ImapLockGuard lock(imapCtx()->imapLock);
      return imapCtx()->pressedKeys.contains(key(name)) == down;
    }));
  }
  void mirroredButton(uint32_t type) {
    request(2012, {num(static_cast<int>(type)), dbl(12.5), dbl(40), num(0)});
    EXPECT_TRUE(eventually([&] {
      ImapLockGuard lock(imapCtx()->imapLock);
      return (imapCtx()->autoPointers[1].slot != -1) == (type == MouseDown);
    }));
  }
  // W and a finger held in sync, and the source silent past the silence: the target lets go.
  void mirrorStalled() {
    targetOfPie64_1();
    mirrored("W", true);
    mirroredButton(MouseDown);
    EXPECT_FALSE(plrMirroredInputWatch(xtimeSteadyUs() + kPlrMirrorSilenceUs, [](int) { return true; }));
    mirrorReleased();
  }
  // The mirrored input's release, queued on the request worker, has run.
  void mirrorReleased() {
    EXPECT_TRUE(eventually([] {
      ImapLockGuard lock(imapCtx()->imapLock);
      return imapCtx()->pressedKeys.empty() && fingers() == 0;
    }));
  }

  // A macro of these events, played; with `more`, an event far ahead keeps it playing after them.
  void play(std::vector<std::unique_ptr<MnsInputEvent>> events, bool more) {
    MnsMacro macro;
    for (auto& e : events) macro.events.push_back(std::move(e));
    if (more) macro.events.push_back(keyAt(1000000, "E", 1));
    ASSERT_TRUE(mnsSaveMacroToFile(macro, "Hold"));
    auto info = std::make_shared<MnsMacroInfo>();
    info->name = "Hold";
    info->id = -1;
    mnsCtx().macroViewModel->insertMacro(info);
    mnsPlayMacro("Hold", 0);
    if (!more) {
      EXPECT_TRUE(eventually([] { return !playing() && mnsWaitPlaybackThreads(0); }));
    }
  }
  // The playback performed its first `n` events (the clock stays, so it waits for the next one).
  void played(size_t n) {
    EXPECT_TRUE(eventually([n] {
      ImapLockGuard lock(imapCtx()->imapLock);
      return imapCtx()->pressedKeys.size() + (fingers() > 1 ? 1 : 0) >= n;
    }));
  }
  void stopMacro() {
    mnsOnMacroStop();
    EXPECT_TRUE(eventually([] { return !playing() && mnsWaitPlaybackThreads(0); }));
  }
  // A mark in the guest's column and in each sync target's (what came before and after a pause).
  void mark(const char* what) {
    EXPECT_TRUE(mnsSyncWaitIdle(30000));
    for (const char* target : {"A", "B"}) mnstest::record(std::string(target) + ": " + what);
    ImapLockGuard lock(imapCtx()->imapLock);
    guest().push_back(what);
  }

  void record() { mnsStartRecording(); }
  // The recording stopped: its macro's events, "KeyDown W".
  Calls stopRecording() {
    mnsOnMacroStop();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QJsonArray events =
        mnstest::parseObject(lkvtest::readFile(mnstest::macroFile("Macro (1)"))).value("Events").toArray();
    Calls out;
    for (const QJsonValue& v : events) {
      const QJsonObject e = v.toObject();
      std::string text = e.value("EventType").toString().toStdString();
      const std::string name = e.value("KeyName").toString().toStdString();
      if (!name.empty()) text += " " + name;
      out.push_back(text);
    }
    return out;
  }
  // What a running recording holds so far.
  static Calls recording() {
    Calls out;
    for (const std::string& json : recorded()) {
      const QJsonObject e = mnstest::parseObject(json);
      std::string text = e.value("EventType").toString().toStdString();
      const std::string name = e.value("KeyName").toString().toStdString();
      if (!name.empty()) text += " " + name;
      out.push_back(text);
    }
    return out;
  }

  // When the recording took the first event named so ("KeyDown Shift"), in its own time unit.
  static int64_t recordedAt(const std::string& what) {
    for (const std::string& json : recorded()) {
      const QJsonObject e = mnstest::parseObject(json);
      const std::string name = e.value("KeyName").toString().toStdString();
      if (e.value("EventType").toString().toStdString() + (name.empty() ? "" : " " + name) == what)
        return e.value("Timestamp").toVariant().toLongLong();
    }
    ADD_FAILURE() << "nothing recorded as " << what;
    return -1;
  }
  void timePasses(int64_t us) { clock_.advanceUs(us); }
  // A modifier's wait passes with nothing else pressed: the game gets what waited (`reached`).
  void modifierWaitPasses(const std::string& reached) {
    clock_.advanceUs(kPlrModifierWaitUs);
    EXPECT_TRUE(eventually([&] {
      ImapLockGuard lock(imapCtx()->imapLock);
      return std::find(guest().begin(), guest().end(), reached) != guest().end();
    })) << reached << " did not reach the game when its wait was over";
  }

  MappingState mapping_;
  std::unique_ptr<imaptest::ProbeControl> zoom_;
  std::unique_ptr<ImapControlTap> tapW_, tapA_;
  std::unique_ptr<QQuickWindow> main_;
  std::unique_ptr<QWindow> render_, other_;
};

std::string sourceName(PlrInputSource s) {
  switch (s) {
    case PlrInputSource::Keyboard: return "keyboard";
    case PlrInputSource::Mouse: return "mouse";
    case PlrInputSource::Gamepad: return "gamepad";
    case PlrInputSource::GlobalGrab: return "global grab";
    case PlrInputSource::Replay: return "replay";
    case PlrInputSource::Mirror: return "mirror";
  }
  return "?";
}

// Every source of the player's input, each with the ways its input ends: what the guest receives
// (keys as they go down and up, fingers as their number changes), what each sync target receives,
// what a recording keeps and what the editor's key field sees. A key reaches the guest with the
// modifiers that came with it, whatever its source; whatever ends a source's input, everything it
// holds is released in every guest it reached; nothing of a key a shortcut or the desktop's grab took
// reaches the recorder or a key field. Every source has its rows: a source added to the player's list
// has none until it gets them, and the test fails.
std::string endName(PlrInputEnd e) {
  switch (e) {
    case PlrInputEnd::FocusLeft: return "focus left";
    case PlrInputEnd::OtherWindow: return "another window of the process";
    case PlrInputEnd::Hidden: return "hidden";
    case PlrInputEnd::Minimized: return "minimized";
    case PlrInputEnd::RouteChanged: return "route changed";
    case PlrInputEnd::MacroStopped: return "macro stopped";
    case PlrInputEnd::MacroEnded: return "macro ended";
    case PlrInputEnd::SyncStopped: return "sync stopped";
    case PlrInputEnd::SourceGone: return "source gone";
    case PlrInputEnd::SourceReplaced: return "source replaced";
    case PlrInputEnd::PeerGone: return "peer gone";
    case PlrInputEnd::PeerSilent: return "peer silent";
  }
  return "?";
}

// The sources a row holds input of, and the end it shows when it ends them.
struct Of {
  Of(PlrInputSource s) : sources{s} {}  // NOLINT: a row of one source reads as the source
  Of(std::vector<PlrInputSource> s, PlrInputEnd e) : sources(std::move(s)), end(e) {}
  std::vector<PlrInputSource> sources;
  std::optional<PlrInputEnd> end;
};

// W, a drag of the left button and the gamepad's A held during a sync and a recording, then the end:
// everything is released in the guest, the targets and the recording (source by source); the releases
// the user gives later reach no one, and a plain move after is no drag.
std::function<Calls(InputSources&)> endRow(PlrInputEnd end) {
  return [end](InputSources& f) {
    f.syncing();
    f.record();
    f.type(KeyDown, "W");
    f.mouse(MouseDown);
    f.pad(KeyDown, "GamepadA");
    f.end(end);
    f.type(KeyUp, "W");
    f.mouse(MouseUp);
    f.pad(KeyUp, "GamepadA");
    plrOnWindowActivate(f.main_.get(), true);
    f.mouse(MouseMove);
    return f.recording();
  };
}
// A key held two minutes with the window system's auto-repeat: what the key field sees of it.
constexpr int64_t kRepeatUs = 33'000;
constexpr int kLongHoldRepeats = int(120'000'000 / kRepeatUs);
const Calls kLongHoldKeyField = [] {
  Calls c(1 + kLongHoldRepeats, "+W");
  c.push_back("-W");
  return c;
}();
const Calls kEndGuest = {"fingers 1", "fingers 2", "fingers 3", "fingers 2", "fingers 1", "fingers 0"};
const Calls kEndTargets = {"+W", "+finger", "+GamepadA", "-W", "-finger", "-GamepadA"};
const Calls kEndRecorder = {"KeyDown W", "MouseDown", "KeyDown GamepadA", "KeyUp W", "MouseUp", "KeyUp GamepadA"};

TEST_F(InputSources, KeySequencesFromEverySourceAndWhatEachEndLeaves) {
  using F = InputSources;
  using S = PlrInputSource;
  using E = PlrInputEnd;
  constexpr UiKeyModifiers C = kUiModCtrl, CS = kUiModCtrl | kUiModShift;
  struct Row {
    Of source;
    const char* what;
    std::function<Calls(F&)> steps;  // the recording's events, when the row records
    Calls guest;
    Calls eachTarget;  // what the sync targets "A" and "B" receive, each
    Calls recorder;
    Calls keyField;
    int shortcutRuns = 0;  // how often F8 or Ctrl+Shift+A, shortcuts of the player, ran
  };
  const Row rows[] = {
      // ---- The keyboard.
      {PlrInputSource::Keyboard, "Ctrl+Q typed while a zoom uses Ctrl, during a sync and a recording",
       [](F& f) {
         f.syncing();
         f.record();
         f.type(KeyDown, "Ctrl", C);
         f.type(KeyDown, "Q", C);
         f.type(KeyUp, "Q", C);
         f.type(KeyUp, "Ctrl", 0);
         return recording();
       },
       {"+Ctrl", "+Q", "-Q", "-Ctrl"}, {"+Ctrl", "+Q", "-Q", "-Ctrl"},
       {"KeyDown Ctrl", "KeyDown Q", "KeyUp Q", "KeyUp Ctrl"}, {"+Ctrl", "+Q", "-Q", "-Ctrl"}},
      {PlrInputSource::Keyboard, "W held with a repeat when the recording is stopped: the macro ends with its release",
       [](F& f) {
         f.record();
         f.type(KeyDown, "W");
         f.type(KeyDown, "W", kUiModAutoRepeat);
         const Calls kept = f.stopRecording();
         f.type(KeyUp, "W");
         return kept;
       },
       {"fingers 1", "fingers 0"}, {}, {"KeyDown W", "KeyUp W"}, {"+W", "+W", "-W"}},
      // Two minutes of a held key on the test's clock: the window system's repeats every 33 ms are one
      // press for the game, the targets and the recording, however long the hold. The timelines that
      // need the real player's process or display are PlayerImap.MirroredInputAlongTheUsersTimeline and
      // HostCursorFixture.TheGuestsPanModeLetsThePointerGoWhileThePlayerIsInactive.
      {PlrInputSource::Keyboard, "W held 120 s with auto-repeat on, during a sync and a recording",
       [](F& f) {
         f.syncing();
         f.record();
         f.type(KeyDown, "W");
         for (int i = 0; i < kLongHoldRepeats; ++i) {
           f.timePasses(kRepeatUs);
           f.type(KeyDown, "W");  // unmarked: the player tells a repeat by itself
         }
         f.type(KeyUp, "W");
         return f.recording();
       },
       {"fingers 1", "fingers 0"}, {"+W", "-W"}, {"KeyDown W", "KeyUp W"}, kLongHoldKeyField},
      {PlrInputSource::Keyboard, "W held when the sync is paused, let go after",
       [](F& f) {
         f.syncing();
         f.type(KeyDown, "W");
         mnsOnSyncPauseResume();
         f.type(KeyUp, "W");
         return Calls{};
       },
       {"fingers 1", "fingers 0"}, {"+W", "-W"}, {}, {"+W", "-W"}},
      {PlrInputSource::Keyboard, "W held when the sync is stopped, let go after",
       [](F& f) {
         f.syncing();
         f.type(KeyDown, "W");
         mnsOnSyncStopped();
         f.type(KeyUp, "W");
         return Calls{};
       },
       {"fingers 1", "fingers 0"}, {"+W", "-W"}, {}, {"+W", "-W"}},
      {PlrInputSource::Keyboard, "W let go after the guest's text field opened, during a sync and a recording",
       [](F& f) {
         f.syncing();
         f.record();
         f.type(KeyDown, "W");
         f.textFieldOpens();
         f.type(KeyUp, "W");
         return recording();
       },
       {"fingers 1", "fingers 0"}, {"+W", "-W"}, {"KeyDown W", "KeyUp W"}, {"+W", "-W"}},
      {{{S::Keyboard}, E::FocusLeft}, "W held when the focus leaves the player during a sync",
       [](F& f) {
         f.syncing();
         f.type(KeyDown, "W");
         f.focusLeaves();
         return Calls{};
       },
       {"fingers 1", "fingers 0"}, {"+W", "-W"}, {}, {"+W"}},
      {PlrInputSource::Keyboard,
       "F8, a shortcut, held and let go while another program had the focus, then pressed again: it runs again",
       [](F& f) {
         f.type(KeyDown, "F8");
         f.type(KeyDown, "F8", kUiModAutoRepeat);
         f.focusLeaves();
         f.type(KeyDown, "F8");
         f.type(KeyUp, "F8");
         return Calls{};
       },
       {}, {}, {}, {}, 2},
      {PlrInputSource::Keyboard,
       "F8, a shortcut, held with auto-repeat on while the window its run opens takes the focus: the repeats "
       "there come unmarked and run nothing; let go and pressed again, it runs again",
       [](F& f) {
         f.type(KeyDown, "F8");
         f.otherWindowTakesFocus();
         for (int i = 0; i < 3; ++i) plrOnKeyEvent(f.other_.get(), KeyDown, key("F8"), 0);
         plrOnKeyEvent(f.other_.get(), KeyUp, key("F8"), 0);
         plrOnKeyEvent(f.other_.get(), KeyDown, key("F8"), 0);
         plrOnKeyEvent(f.other_.get(), KeyUp, key("F8"), 0);
         return Calls{};
       },
       {}, {}, {}, {}, 2},
      {PlrInputSource::Keyboard,
       "F8, a shortcut, held while the window its run opens takes the focus by way of none: its repeats there "
       "run nothing",
       [](F& f) {
         f.type(KeyDown, "F8");
         plrOnWindowActivate(f.main_.get(), false);
         plrOnKeyEvent(f.other_.get(), KeyDown, key("F8"), kUiModAutoRepeat);
         plrOnKeyEvent(f.other_.get(), KeyDown, key("F8"), kUiModAutoRepeat);
         plrOnKeyEvent(f.other_.get(), KeyUp, key("F8"), 0);
         return Calls{};
       },
       {}, {}, {}, {}, 1},
      {PlrInputSource::Keyboard, "Q pressed in another program, its repeats in the player: no press reaches the game",
       [](F& f) {
         f.type(KeyDown, "Q", kUiModAutoRepeat);
         f.type(KeyDown, "Q", kUiModAutoRepeat);
         f.type(KeyUp, "Q");
         return Calls{};
       },
       {}, {}, {}, {"+Q", "+Q", "-Q"}},
      {PlrInputSource::Keyboard, "W held with repeats, then the guest's text field opens: W types nothing into it",
       [](F& f) {
         f.syncing();
         f.record();
         f.type(KeyDown, "W");
         f.type(KeyDown, "W", kUiModAutoRepeat);
         f.textFieldOpens();
         f.type(KeyDown, "W", kUiModAutoRepeat);
         f.type(KeyDown, "W");
         f.type(KeyUp, "W");
         return recording();
       },
       {"fingers 1", "fingers 0"}, {"+W", "-W"}, {"KeyDown W", "KeyUp W"}, {"+W", "+W", "-W"}},
      // ---- Modifiers pressed while the game holds W: one a control uses goes at once, another waits
      // for what it is for, at most its wait.
      {PlrInputSource::Keyboard,
       "W held, Ctrl+Shift+A, a shortcut of the player, during a sync and a recording: Ctrl, which a zoom uses, "
       "goes at once and is taken back before the shortcut runs, Shift waits and never reaches the game",
       [](F& f) {
         f.syncing();
         f.record();
         f.type(KeyDown, "W");
         f.type(KeyDown, "Ctrl", C);
         f.type(KeyDown, "Shift", CS);
         f.type(KeyDown, "A", CS);
         f.type(KeyUp, "A", CS);
         f.type(KeyUp, "Shift", C);
         f.type(KeyUp, "Ctrl", 0);
         f.type(KeyUp, "W");
         return recording();
       },
       {"fingers 1", "fingers 0"}, {"+W", "+Ctrl", "-Ctrl", "-W"}, {"KeyDown W", "KeyUp W"},
       {"+W", "+Ctrl", "+Shift", "-W"}, 1},
      {PlrInputSource::Keyboard,
       "W held, then Shift held a second (no control uses it) during a recording: Shift reaches the game when "
       "its wait is over, long before its release, and the recording keeps its press and release apart",
       [](F& f) {
         f.record();
         f.type(KeyDown, "W");
         f.type(KeyDown, "Shift", kUiModShift);
         f.modifierWaitPasses("+Shift");
         f.timePasses(1'000'000);
         f.type(KeyUp, "Shift", 0);
         f.type(KeyUp, "W");
         const Calls kept = recording();
         EXPECT_GE(recordedAt("KeyUp Shift") - recordedAt("KeyDown Shift"), 900) << "Shift held a second";
         return kept;
       },
       {"fingers 1", "+Shift", "-Shift", "fingers 0"}, {}, {"KeyDown W", "KeyDown Shift", "KeyUp Shift", "KeyUp W"},
       {"+W", "+Shift", "-Shift", "-W"}},
      {PlrInputSource::Keyboard,
       "Shift held past its wait during a sync, then Ctrl+A with it (Ctrl+Shift+A, a shortcut of the player): the "
       "game and the targets let go of Shift and Ctrl before the shortcut runs, nothing stays held",
       [](F& f) {
         f.syncing();
         f.type(KeyDown, "Shift", kUiModShift);
         f.modifierWaitPasses("+Shift");
         f.type(KeyDown, "Ctrl", CS);
         f.type(KeyDown, "A", CS);
         f.type(KeyUp, "A", CS);
         f.type(KeyUp, "Ctrl", kUiModShift);
         f.type(KeyUp, "Shift", 0);
         return Calls{};
       },
       {"+Shift", "-Shift"}, {"+Shift", "+Ctrl", "-Ctrl", "-Shift"}, {}, {"+Shift", "+Ctrl"}, 1},
      {PlrInputSource::Keyboard, "W held, Shift+Q and then Shift alone: no shortcut, Shift goes with Q, then as a tap",
       [](F& f) {
         f.type(KeyDown, "W");
         f.type(KeyDown, "Shift", kUiModShift);
         f.type(KeyDown, "Q", kUiModShift);
         f.type(KeyUp, "Q", kUiModShift);
         f.type(KeyUp, "Shift", 0);
         f.type(KeyDown, "Shift", kUiModShift);
         f.type(KeyUp, "Shift", 0);
         f.type(KeyUp, "W");
         return Calls{};
       },
       {"fingers 1", "+Shift", "+Q", "-Q", "-Shift", "+Shift", "-Shift", "fingers 0"}, {}, {},
       {"+W", "+Shift", "+Q", "-Q", "-Shift", "+Shift", "-Shift", "-W"}},
      {PlrInputSource::Keyboard, "W held, Alt+Tab: the window manager takes Tab and the focus, Alt goes up elsewhere",
       [](F& f) {
         f.syncing();
         f.type(KeyDown, "W");
         f.type(KeyDown, "Alt", kUiModAlt);
         plrOnWindowActivate(f.main_.get(), false);
         plrOnWindowActivate(f.main_.get(), true);
         f.type(KeyDown, "Q");
         f.type(KeyUp, "Q");
         return Calls{};
       },
       {"fingers 1", "fingers 0", "+Q", "-Q"}, {"+W", "-W", "+Q", "-Q"}, {}, {"+W", "+Alt", "+Q", "-Q"}},
      {{{S::Keyboard, S::Gamepad}, E::RouteChanged},
       "W and A (Taps) held during a sync while another app comes in front and this one again, then let go",
       [](F& f) {
         f.syncing();
         f.type(KeyDown, "W");
         f.pad(KeyDown, "GamepadA");
         imapSetControls({}, "com.example.other");
         imapSetControls({f.zoom_.get(), f.tapW_.get(), f.tapA_.get()}, "com.example.game");
         f.type(KeyDown, "W", kUiModAutoRepeat);
         f.type(KeyUp, "W");
         f.pad(KeyUp, "GamepadA");
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 0"}, {"+W", "+GamepadA", "-W", "-GamepadA"}, {}, {"+W", "+W", "-W"}},
      // ---- The mouse.
      {PlrInputSource::Mouse, "a drag during a sync and a recording, let go over another window of the process",
       [](F& f) {
         f.syncing();
         f.record();
         f.mouse(MouseDown);
         f.mouse(MouseMove);
         f.mouse(MouseUp, false);
         f.mouse(MouseMove);
         return recording();
       },
       {"fingers 1", "fingers 0"}, {"+finger", "mouse", "-finger"}, {"MouseDown", "MouseMove", "MouseUp"}, {}},
      // ---- A gamepad.
      {{{S::Gamepad}, E::FocusLeft}, "A held when the focus leaves during a sync, let go in another window",
       [](F& f) {
         f.syncing();
         f.pad(KeyDown, "GamepadA");
         f.focusLeaves();
         f.pad(KeyUp, "GamepadA", false);
         return Calls{};
       },
       {"fingers 1", "fingers 0"}, {"+GamepadA", "-GamepadA"}, {}, {}},
      {PlrInputSource::Gamepad, "A let go in another window",
       [](F& f) {
         f.pad(KeyDown, "GamepadA");
         f.pad(KeyUp, "GamepadA", false);
         return Calls{};
       },
       {"fingers 1", "fingers 0"}, {}, {}, {}},
      // ---- The desktop's grab.
      {PlrInputSource::GlobalGrab,
       "the boss key while the key field waits and a recording runs (Ctrl, which a zoom uses, went to the game "
       "at once), then Q",
       [](F& f) {
         f.record();
         f.type(KeyDown, "Ctrl", C);
         f.type(KeyDown, "Shift", CS);
         f.grab("X", CS);
         f.type(KeyUp, "Shift", C);
         f.type(KeyUp, "Ctrl", 0);
         f.type(KeyDown, "Q");
         f.type(KeyUp, "Q");
         return recording();
       },
       {"+Q", "-Q"}, {}, {"KeyDown Q", "KeyUp Q"}, {"+Ctrl", "+Shift", "+Q", "-Q"}},
      // ---- A macro's replay, during a sync.
      {PlrInputSource::Replay, "Ctrl+Q and Ctrl+R played to the end",
       [](F& f) {
         f.syncing();
         std::vector<std::unique_ptr<MnsInputEvent>> e;
         e.push_back(keyAt(0, "Ctrl", 1));
         e.push_back(keyAt(0, "Q", 1));
         e.push_back(keyAt(0, "Q", 2));
         e.push_back(keyAt(0, "R", 1));
         e.push_back(keyAt(0, "R", 2));
         e.push_back(keyAt(0, "Ctrl", 2));
         f.play(std::move(e), false);
         return Calls{};
       },
       {"+Ctrl", "+Q", "-Q", "+R", "-R", "-Ctrl"}, {"+Ctrl", "+Q", "-Q", "+R", "-R", "-Ctrl"}, {}, {}},
      {PlrInputSource::Replay, "Ctrl+Q played while another program has the focus",
       [](F& f) {
         imapSetActive(false);
         std::vector<std::unique_ptr<MnsInputEvent>> e;
         e.push_back(keyAt(0, "Ctrl", 1));
         e.push_back(keyAt(0, "Q", 1));
         e.push_back(keyAt(0, "Q", 2));
         e.push_back(keyAt(0, "Ctrl", 2));
         f.play(std::move(e), false);
         imapSetActive(true);
         return Calls{};
       },
       {"+Ctrl", "+Q", "-Q", "-Ctrl"}, {}, {}, {}},
      {{{S::Replay}, E::MacroStopped}, "W, Shift and a finger held, the macro stopped by its shortcut",
       [](F& f) {
         f.syncing();
         std::vector<std::unique_ptr<MnsInputEvent>> e;
         e.push_back(keyAt(0, "W", 1));
         e.push_back(keyAt(0, "Shift", 1));
         e.push_back(buttonAt(0, MouseDown));
         f.play(std::move(e), true);
         f.played(3);
         f.stopMacro();
         return Calls{};
       },
       {"fingers 1", "+Shift", "fingers 2", "-Shift", "fingers 1", "fingers 0"},
       {"+W", "+Shift", "+finger", "-Shift", "-W", "-finger"}, {}, {}},
      {PlrInputSource::Replay, "W, Shift and a finger held, paused (all stay down), then stopped",
       [](F& f) {
         f.syncing();
         std::vector<std::unique_ptr<MnsInputEvent>> e;
         e.push_back(keyAt(0, "W", 1));
         e.push_back(keyAt(0, "Shift", 1));
         e.push_back(buttonAt(0, MouseDown));
         f.play(std::move(e), true);
         f.played(3);
         mnsTogglePause(false);
         f.mark("paused");
         f.stopMacro();
         return Calls{};
       },
       {"fingers 1", "+Shift", "fingers 2", "paused", "-Shift", "fingers 1", "fingers 0"},
       {"+W", "+Shift", "+finger", "paused", "-Shift", "-W", "-finger"}, {}, {}},
      {{{S::Replay}, E::MacroEnded}, "a file that ends on W, Shift and a finger down",
       [](F& f) {
         f.syncing();
         std::vector<std::unique_ptr<MnsInputEvent>> e;
         e.push_back(keyAt(0, "W", 1));
         e.push_back(keyAt(0, "Shift", 1));
         e.push_back(buttonAt(0, MouseDown));
         f.play(std::move(e), false);
         return Calls{};
       },
       {"fingers 1", "+Shift", "fingers 2", "-Shift", "fingers 1", "fingers 0"},
       {"+W", "+Shift", "+finger", "-Shift", "-W", "-finger"}, {}, {}},
      // ---- Another instance's input, here a target of its sync.
      {PlrInputSource::Mirror, "Ctrl+Q while a zoom uses Ctrl",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("Ctrl", true);
         f.mirrored("Q", true);
         f.mirrored("Q", false);
         f.mirrored("Ctrl", false);
         return Calls{};
       },
       {"+Ctrl", "+Q", "-Q", "-Ctrl"}, {}, {}, {}},
      {{{S::Mirror}, E::SyncStopped}, "W and a finger held, the source stops its sync",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("W", true);
         f.mirroredButton(MouseDown);
         mnsOnSyncStop("Pie64_1");
         f.mirrorReleased();
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0"}, {}, {}, {}},
      {{{S::Mirror}, E::SourceGone}, "W and a finger held, the source instance closed, killed or gone: reported not running",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("W", true);
         f.mirroredButton(MouseDown);
         mnsOnInstanceStateChanged("Pie64_1", 0, "");
         f.mirrorReleased();
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0"}, {}, {}, {}},
      {{{S::Mirror}, E::SourceReplaced}, "W and a finger held, another source takes this target over",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("W", true);
         f.mirroredButton(MouseDown);
         mnsOnInstanceStateChanged("Pie64_2", 2, "Stopped");
         mnsOnSyncStart("Pie64_2", "Pie64");
         f.mirrorReleased();
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0"}, {}, {}, {}},
      // ---- Each end of the player's windows, with a key, a mouse button and a gamepad button held during
      // a sync and a recording; released after (the release reaches no one) and then a plain move.
      {{{S::Keyboard, S::Mouse, S::Gamepad}, E::FocusLeft}, "W, a drag and A held, the focus leaves", endRow(E::FocusLeft),
       kEndGuest, kEndTargets, kEndRecorder, {"+W", "-W"}},
      {{{S::Keyboard, S::Mouse, S::Gamepad}, E::OtherWindow}, "W, a drag and A held, the controls editor takes the focus",
       endRow(E::OtherWindow), kEndGuest, kEndTargets, kEndRecorder, {"+W", "-W"}},
      {{{S::Keyboard, S::Mouse, S::Gamepad}, E::Hidden}, "W, a drag and A held, the boss key hides the window",
       endRow(E::Hidden), kEndGuest, kEndTargets, kEndRecorder, {"+W", "-W"}},
      {{{S::Keyboard, S::Mouse, S::Gamepad}, E::Minimized}, "W, a drag and A held, the window minimized",
       endRow(E::Minimized), kEndGuest, kEndTargets, kEndRecorder, {"+W", "-W"}},
      // ---- The peer that sent the mirrored input, with W and a finger held.
      {{{S::Mirror}, E::PeerGone}, "W and a finger held, the peer's process ended",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("W", true);
         f.mirroredButton(MouseDown);
         EXPECT_FALSE(plrMirroredInputWatch(xtimeSteadyUs(), [](int) { return false; }));
         f.mirrorReleased();
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0"}, {}, {}, {}},
      {{{S::Mirror}, E::PeerSilent}, "W and a finger held, the peer silent for the silence's length (not before)",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("W", true);
         f.mirroredButton(MouseDown);
         const auto alive = [](int) { return true; };
         EXPECT_TRUE(plrMirroredInputWatch(xtimeSteadyUs() + kPlrMirrorSilenceUs / 2, alive)) << "released early";
         EXPECT_FALSE(plrMirroredInputWatch(xtimeSteadyUs() + kPlrMirrorSilenceUs, alive));
         f.mirrorReleased();
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0"}, {}, {}, {}},
      {PlrInputSource::Mirror, "W held 120 s in this target's sync source, which tells it runs every keep-alive interval",
       [](F& f) {
         f.targetOfPie64_1();
         f.mirrored("W", true);
         for (int64_t us = 0; us < 120'000'000; us += kPlrSyncKeepAliveUs) {
           f.timePasses(kPlrSyncKeepAliveUs);
           // The watch looks at the longest quiet there is, just before the next keep-alive.
           if (!plrMirroredInputWatch(xtimeSteadyUs(), [](int) { return true; })) {
             ADD_FAILURE() << "let go of at " << us / 1000 << " ms";
             break;
           }
           request(PLR_RPC_MNS_SYNC_UI_EVENT, {num(kPlrSyncKeepAliveEvent)});
         }
         f.mirrored("W", false);
         return Calls{};
       },
       {"fingers 1", "fingers 0"}, {}, {}, {}},
      // A silent peer may only have been stalled (its window thread busy): the user still holds what it
      // held, so hearing from it again holds it again, unless its own release came first.
      {{{S::Mirror}, E::PeerSilent}, "W and a finger held, the source stalls past the silence, resumes, then lets go",
       [](F& f) {
         f.mirrorStalled();
         request(PLR_RPC_MNS_SYNC_UI_EVENT, {num(kPlrSyncKeepAliveEvent)});
         EXPECT_TRUE(eventually([] { return fingers() == 2; })) << "W and the finger are not held again";
         f.mirrored("W", false);
         f.mirroredButton(MouseUp);
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0", "fingers 1", "fingers 2", "fingers 1", "fingers 0"}, {},
       {}, {}},
      {{{S::Mirror}, E::PeerSilent}, "W and a finger held, the source stalls and its first word is W's release",
       [](F& f) {
         f.mirrorStalled();
         request(PLR_RPC_MNS_SYNC_KEY_EVENT, {num(static_cast<int>(key("W"))), num(0)});
         EXPECT_TRUE(eventually([] { return fingers() == 1; })) << "the finger is not held again";
         f.mirroredButton(MouseUp);
         ImapLockGuard lock(imapCtx()->imapLock);
         EXPECT_FALSE(imapCtx()->pressedKeys.contains(key("W"))) << "W, let go of during the stall, came back";
         return Calls{};
       },
       {"fingers 1", "fingers 2", "fingers 1", "fingers 0", "fingers 1", "fingers 0"}, {}, {}, {}},
  };
  for (const PlrInputSource source : kPlrInputSources) {
    const bool hasRows = std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) {
      return std::find(r.source.sources.begin(), r.source.sources.end(), source) != r.source.sources.end();
    });
    EXPECT_TRUE(hasRows) << "no rows for the source " << sourceName(source);
  }
  for (const PlrInputSourceEnd& e : kPlrInputEnds) {
    const bool hasRow = std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) {
      return r.source.end == e.end &&
             std::find(r.source.sources.begin(), r.source.sources.end(), e.source) != r.source.sources.end();
    });
    EXPECT_TRUE(hasRow) << "no row for the source " << sourceName(e.source) << " at its end " << endName(e.end);
  }
  bool first = true;
  for (const Row& r : rows) {
    std::string sources;
    for (const PlrInputSource s : r.source.sources) sources += (sources.empty() ? "" : "+") + sourceName(s);
    SCOPED_TRACE(sources + (r.source.end ? " (" + endName(*r.source.end) + ")" : "") + ": " + r.what);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    const Calls recorder = r.steps(*this);
    EXPECT_TRUE(mnsSyncWaitIdle(30000));
    EXPECT_EQ(guestTaken(), r.guest) << "the guest";
    Calls targets;
    for (const char* t : {"A", "B"}) {
      for (const std::string& sent : r.eachTarget) targets.push_back(std::string(t) + ": " + sent);
    }
    // A source's keep-alives while it holds something say only that it runs: what the rows decide is
    // what is pressed and released.
    Calls sent = mnstest::settled();
    const std::string keepAlive = fmt::format("ui({})", kPlrSyncKeepAliveEvent);
    std::erase_if(sent, [&](const std::string& c) { return c.size() > keepAlive.size() && c.ends_with(": " + keepAlive); });
    EXPECT_EQ(sent, targets) << "the sync targets";
    EXPECT_EQ(recorder, r.recorder) << "the recorder";
    EXPECT_EQ(keyField(), r.keyField) << "the key field";
    EXPECT_EQ(shortcutRuns(), r.shortcutRuns) << "the shortcut's runs";
  }
}

}  // namespace

namespace {

// Another instance's input is taken only while this instance is a target of a running source's sync,
// and only as numbers: a point that is no finite number, or a wheel step of the lowest int, is refused
// (a finger pressed before goes up at its own release all the same).
TEST_F(InputSources, MirroredInputOnlyFromARunningSourceAndOnlyAsNumbers) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  lkvtest::LogCapture log;
  // The requests run on the request worker: each refusal is waited for before the state changes.
  const auto refused = [&](int n) {
    EXPECT_TRUE(eventually([&] { return log.count(XLOG_W, "refused, this instance is no sync target") == n; }));
  };
  request(2011, {num(static_cast<int>(key("Q"))), num(1)});
  request(2012, {num(MouseDown), dbl(12.5), dbl(40), num(0)});
  refused(2);
  mnsOnSyncStart("Pie64_1", "Pie64");  // no monitor ever reported Pie64_1 ready
  EXPECT_FALSE(mnsIsSyncTarget());
  request(2011, {num(static_cast<int>(key("R"))), num(1)});
  refused(3);
  targetOfPie64_1();
  mirroredButton(MouseDown);
  for (const double bad : {inf, -inf, nan, 1e300, -1e300}) {
    request(2012, {num(MouseMove), dbl(bad), dbl(40), num(0)});
    request(2012, {num(MouseMove), dbl(12.5), dbl(bad), num(0)});
    request(2012, {num(MouseUp), dbl(bad), dbl(bad), num(0)});
  }
  request(2012, {num(MouseWheel), dbl(12.5), dbl(40), num(std::numeric_limits<int>::min())});
  request(2012, {num(99), dbl(12.5), dbl(40), num(0)});
  request(2011, {num(-5), num(1)});
  mirroredButton(MouseUp);
  mirrored("E", true);
  mirrored("E", false);
  EXPECT_EQ(guestTaken(), (Calls{"fingers 1", "fingers 0", "+E", "-E"}));
}

}  // namespace

namespace {

// A modifier waiting while the game holds W goes to it before a wheel step, which makes no keyboard
// shortcut: the zoom pinches with Ctrl and the wheel, and the sync targets get Ctrl before the step.
TEST_F(InputSources, AWheelStepGivesTheGameTheWaitingModifiersFirst) {
  syncing();
  type(KeyDown, "W");
  type(KeyDown, "Ctrl", kUiModCtrl);
  EXPECT_EQ(guestTaken(), Calls{"fingers 1"}) << "Ctrl waits";
  mouse(MouseWheel, true, 120);
  const Calls guest = guestTaken();
  ASSERT_FALSE(guest.empty());
  EXPECT_EQ(guest.front(), "fingers 3") << "the zoom's two fingers beside W's";
  type(KeyUp, "Ctrl", 0);
  type(KeyUp, "W");
  EXPECT_TRUE(mnsSyncWaitIdle(30000));
  EXPECT_EQ(mnstest::settled(),
            (Calls{"A: +W", "A: +Ctrl", "A: mouse", "A: -Ctrl", "A: -W", "B: +W", "B: +Ctrl", "B: mouse", "B: -Ctrl", "B: -W"}));
}

}  // namespace
