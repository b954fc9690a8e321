// The ten input callbacks: where a key press, mouse event, gamepad button or stick, window activation
// and device change of the process is sent on to the macro hooks (and through them the input mapping
// runtime), the player's shortcuts, the key-mapping editor, and the usage and quest counters.
#include "plr/windows/plr_callbacks.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "effect/effect.h"
#include "imap/imap.h"
#include "imgd/imgd.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/windows/plr_backend.h"
#include "qst/qst.h"
#include "plr/settings/plr_devices_model.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/promotions/plr_models.h"
#include "plr/windows/plr_shortcuts.h"
#include "plr/windows/plr_windows.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr UiKeyCode kKeyBackspace = 2;
constexpr UiKeyCode kKeyEnter = 5;
constexpr UiKeyCode kKeyGamepadStart = 142;
constexpr const char* kGuestLauncher = "com.larkvale.launcher";
constexpr const char* kConsoleModeApp = "com.larkvale.consolemode";
constexpr int64_t kGamepadMessagePauseUs = 10'000'000;

bool isPlayerWindow(const PlrContext* ctx, QWindow* window) {
  return window && (window == static_cast<QWindow*>(ctx->mainWindow) || window == ctx->renderWindow);
}

std::string foregroundPackage(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->foregroundPackage;
}

bool guestTextInputActive(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->textEditMode;
}

std::string cursorStyle(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->appCursorType;
}

// A key-up of a player window counts as user input and as a click for the foreground app's quest.
void countUserInput(PlrContext* ctx) {
  PlrInputServices& s = plrInputServices();
  s.plrUsageStatsOnUserInput();
  s.qstUpdateClickForPackage(foregroundPackage(ctx));
}

// Whether one of the QQuickWindows made under the main window (at any depth) is the active window.
bool computeChildWindowActive(QQuickWindow* main) {
  if (!main) return false;
  for (QQuickWindow* child : main->findChildren<QQuickWindow*>()) {
    if (child->isActive()) return true;
  }
  return false;
}

// Refuses the window manager's close of the main window; the top bar decides how the player closes.
// Only the stop sequence closes the window itself.
class PlrCloseRefusal : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Close || plrGetState() == PLR_STATE_STOPPING) return false;
    event->ignore();
    XLOG_I("Close request of the main window refused: the top bar's closing flow runs instead");
    plrInputServices().plrShowCloseFlow();
    return true;
  }
};

void defaultShowCloseFlow() {
  XLOG_I("%s: the top bar's closing flow asked", "plrShowCloseFlow");
  QQuickWindow* main = plrCtx()->mainWindow;
  QObject* topbar = main ? main->findChild<QObject*>(QStringLiteral("topbar")) : nullptr;
  if (!topbar || !QMetaObject::invokeMethod(topbar, "fShowClosePlrMsg"))
    XLOG_W("%s: no top bar to ask", "plrShowCloseFlow");
}

void defaultToggleMouseCursorLock() { plrShortcutForwards().plrToggleMouseCursorLock(); }

uint32_t defaultGamepadCount() { return uiGamepadCountInConnectedCallback(); }

UiWindowRect defaultRenderWindowRect() {
  QWindow* render = plrCtx()->renderWindow;
  return render ? uiGetWindowRect(render) : UiWindowRect{};
}

bool defaultShortcutGlobalKey(uint32_t type, uint32_t key, uint16_t modifiers) {
  return plrProcessBossKeyEvent(type, key, modifiers);
}

PlrInputServices makeServices() {
  PlrInputServices s;
  s.mnsOnKeyEvent = mnsOnKeyEvent;
  s.mnsOnMouseEvent = mnsOnMouseEvent;
  s.mnsHandleMacroShortcut = mnsHandleMacroShortcut;
  s.mnsIsEditingShortcut = mnsIsEditingShortcut;
  s.mnsIsPlayingOrSyncing = mnsIsPlayingOrSyncing;
  s.imapHandleKeyEvent = imapHandleKeyEvent;
  s.imapHandleGamepadAnalog = imapHandleGamepadAnalog;
  s.imapIsKeyPressed = imapIsKeyPressed;
  s.imapIsGamepadMouseMode = imapIsGamepadMouseMode;
  s.imapIsTextEditMode = imapIsTextEditMode;
  s.imapKeyGoesToControls = imapKeyGoesToControls;
  s.imapSetActive = imapSetActive;
  s.plrShortcutProcessKeyEvent = plrShortcutProcessKeyEvent;
  s.plrShortcutProcessGlobalKey = defaultShortcutGlobalKey;
  s.plrHandleEscapeKey = plrHandleEscapeKey;
  s.plrToggleMouseCursorLock = defaultToggleMouseCursorLock;
  s.plrSetMouseCursor = plrSetMouseCursor;
  s.plrCheckChargerWarning = plrCheckChargerWarning;
  s.plrShowCloseFlow = defaultShowCloseFlow;
  s.kmmTrackPressedKey = kmmTrackPressedKey;
  s.kmmEditorOnGamepadKey = kmmEditorOnGamepadKey;
  s.kmmEditorOnMouseEvent = kmmEditorOnMouseEvent;
  s.kmmEditorIsOpen = kmmEditorIsOpen;
  s.kmmSetGamepadConnected = kmmSetGamepadConnected;
  s.kmmIsGamepadConnected = kmmIsGamepadConnected;
  s.kmmOnWindowActivated = kmmOnWindowActivated;
  s.plrUsageStatsOnUserInput = plrUsageStatsOnUserInput;
  s.plrOnboardingIsActive = plrOnboardingIsActive;
  s.qstUpdateClickForPackage = qstUpdateClickForPackage;
  s.cldSendGamepadStats = [](const std::string& package, const std::string& kind, const std::string& device) {
    cldSendGamepadStats(package, kind, device);
  };
  s.effectOnWindowActivate = effectOnWindowActivate;
  s.imgdUpdateScreenPoint = imgdUpdateScreenPoint;
  s.plrRefreshDevicesIfChanged = plrRefreshDevicesIfChanged;
  s.gcallSetGamepadStateRpc = gcallSetGamepadStateRpc;
  s.gcallLaunchActivityRpc = gcallLaunchActivityRpc;
  s.gamepadCount = defaultGamepadCount;
  s.renderWindowRect = defaultRenderWindowRect;
  return s;
}

}  // namespace

PlrInputServices& plrInputServices() {
  static PlrInputServices services = makeServices();
  return services;
}

void plrInputServicesReset() {
  plrInputServices() = makeServices();
  plrKeyGateReset();
}

void plrShowCloseFlow() { plrInputServices().plrShowCloseFlow(); }

bool plrIsChildWindowActive() { return plrCtx()->childWindowActive.load(std::memory_order_relaxed); }

// ---- Keys

namespace {

// What the game gets of the keys held on the player windows. A key that makes a shortcut is the
// player's: neither it nor the modifiers pressed for it reach the macro hooks, the runtime or the guest.
// So a modifier's press waits (held back) until the next key shows what it is for: a key that is no
// shortcut takes the waiting modifiers along, in the order they went down; a shortcut keeps them. A
// modifier pressed and released alone reaches the game as a press and a release. A modifier goes to the
// game at once while it plays with other keys held, or when a control uses it; a modifier the game has
// is released to it when a shortcut is made with it. Main thread only.
struct PlrHeldModifier {
  UiKeyCode key = 0;
  UiKeyModifiers modifiers = 0;
  bool tapOnRelease = true;  // released without having been part of a shortcut
};

struct PlrKeyGate {
  std::vector<PlrHeldModifier> heldBack;
  std::vector<PlrHeldModifier> passed;  // modifiers the game has, in the order they went down
  std::set<UiKeyCode> keysDown;         // other keys the game has
  std::set<UiKeyCode> swallowed;        // keys a shortcut took: their repeats and releases are its own
  // Modifiers of the last key the desktop's grab took for a global shortcut, until each one's release.
  UiKeyModifiers globalShortcutMods = 0;
};

PlrKeyGate& keyGate() {
  static PlrKeyGate gate;
  return gate;
}

bool isModifierKey(UiKeyCode key) {
  return key == kUiKeyShift || key == kUiKeyCtrl || key == kUiKeyAlt || key == kUiKeyWinCmd;
}

UiKeyModifiers modifierBit(UiKeyCode key) {
  switch (key) {
    case kUiKeyShift: return kUiModShift;
    case kUiKeyCtrl: return kUiModCtrl;
    case kUiKeyAlt: return kUiModAlt;
    case kUiKeyWinCmd: return kUiModWin;
    default: return 0;
  }
}

std::vector<PlrHeldModifier>::iterator findHeld(std::vector<PlrHeldModifier>& list, UiKeyCode key) {
  return std::find_if(list.begin(), list.end(), [key](const PlrHeldModifier& m) { return m.key == key; });
}

// The player's shortcuts, then the macros': true when one of them took the key-down. While the macro
// manager records a shortcut, the keys are the field's: no shortcut of the player runs, and the macro
// module only takes down the keys' names.
bool runShortcuts(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  if (!s.mnsIsEditingShortcut() && s.plrShortcutProcessKeyEvent(window, KeyDown, key, modifiers)) return true;
  return s.mnsHandleMacroShortcut(window, KeyDown, key, modifiers);
}

// The waiting modifiers go to the game ahead of the key that takes them along.
void passHeldBack(QWindow* window) {
  PlrKeyGate& gate = keyGate();
  for (const PlrHeldModifier& m : gate.heldBack) {
    plrInputServices().mnsOnKeyEvent(window, KeyDown, m.key, m.modifiers);
    gate.passed.push_back(m);
  }
  gate.heldBack.clear();
}

// A shortcut took the key: the game lets go of the modifiers it has, last pressed first, and every
// modifier still held waits again without a press of its own to give.
void takeForShortcut(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  if (!isModifierKey(key)) gate.swallowed.insert(key);
  for (PlrHeldModifier& m : gate.heldBack) m.tapOnRelease = false;
  UiKeyModifiers word = modifiers & ~(kUiModAltF4 | kUiModRepeat);
  for (auto it = gate.passed.rbegin(); it != gate.passed.rend(); ++it) {
    word &= ~modifierBit(it->key);
    plrInputServices().mnsOnKeyEvent(window, KeyUp, it->key, word);
    gate.heldBack.push_back({it->key, it->modifiers, false});
  }
  gate.passed.clear();
}

// A key-up of a player window: whether the game has the key's press, giving it the held-back press
// of a modifier released alone first.
bool releaseToGame(QWindow* window, UiKeyCode key) {
  PlrKeyGate& gate = keyGate();
  if (auto held = findHeld(gate.heldBack, key); held != gate.heldBack.end()) {
    const PlrHeldModifier m = *held;
    gate.heldBack.erase(held);
    if (m.tapOnRelease) plrInputServices().mnsOnKeyEvent(window, KeyDown, m.key, m.modifiers);
    return m.tapOnRelease;
  }
  if (auto passed = findHeld(gate.passed, key); passed != gate.passed.end()) gate.passed.erase(passed);
  gate.keysDown.erase(key);
  return true;
}

// A key-down of a player window with the modifiers held now: a modifier whose release went to no
// player window (the focus had moved on when it was let go) is not held any more. A waiting one is
// dropped; one the game has is released to it.
void forgetReleasedModifiers(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  const auto released = [&](const PlrHeldModifier& m) { return m.key != key && !(modifiers & modifierBit(m.key)); };
  gate.heldBack.erase(std::remove_if(gate.heldBack.begin(), gate.heldBack.end(), released), gate.heldBack.end());
  for (auto it = gate.passed.begin(); it != gate.passed.end();) {
    if (released(*it)) {
      plrInputServices().mnsOnKeyEvent(window, KeyUp, it->key, modifiers & ~(kUiModAltF4 | kUiModRepeat));
      it = gate.passed.erase(it);
    } else {
      ++it;
    }
  }
}

// The player windows lost the focus: waiting modifiers never reach the game; those the runtime let go
// of (it releases every held key) wait again.
void keyGateOnDeactivate(bool runtimeReleased) {
  PlrKeyGate& gate = keyGate();
  for (PlrHeldModifier& m : gate.heldBack) m.tapOnRelease = false;
  if (!runtimeReleased) return;
  for (const PlrHeldModifier& m : gate.passed) gate.heldBack.push_back({m.key, m.modifiers, false});
  gate.passed.clear();
  gate.keysDown.clear();
}

// The desktop's grab took a key for a global shortcut (the boss key): no player window sees that key,
// so the modifiers pressed for it are no taps of their own. The grab's report and the player window's
// modifier presses come over different connections, in either order: a modifier the shortcut was made
// with that goes down after the report waits without a tap as well, until its release.
void keyGateOnGlobalShortcutKey(UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  gate.globalShortcutMods = modifiers & (kUiModShift | kUiModCtrl | kUiModAlt | kUiModWin);
  for (PlrHeldModifier& m : gate.heldBack)
    if (gate.globalShortcutMods & modifierBit(m.key)) m.tapOnRelease = false;
}

}  // namespace

void plrKeyGateReset() { keyGate() = PlrKeyGate{}; }

bool plrOnKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  PlrKeyGate& gate = keyGate();
  // Alt+F4 in any window of the process asks the top bar; the window does not close by itself.
  if (type == KeyDown && (modifiers & kUiModAltF4)) {
    takeForShortcut(window, key, modifiers);
    s.plrShowCloseFlow();
    return true;
  }
  // The release of a key a shortcut took, in whichever window has the focus now.
  if (type == KeyUp && gate.swallowed.erase(key)) return true;
  if (type == KeyUp) gate.globalShortcutMods &= ~modifierBit(key);
  if (isPlayerWindow(ctx, window)) {
    if (key == kUiKeyUndefined) return false;
    if (type == KeyDown && key == kUiKeyEsc && s.plrHandleEscapeKey()) {
      takeForShortcut(window, key, modifiers);
      return true;
    }
    if (guestTextInputActive(ctx)) {
      // The guest's text field types these itself (the text path); Ctrl or Alt alone makes a command.
      if (key == kKeyEnter || key == kKeyBackspace) return false;
      if (uiKeyIsCharacter(key) && s.imapIsKeyPressed(kUiKeyCtrl) == s.imapIsKeyPressed(kUiKeyAlt)) return false;
      if (type == KeyUp && !releaseToGame(window, key)) return false;
      s.mnsOnKeyEvent(window, type, key, modifiers);
      return false;
    }
    if (type == KeyDown) {
      forgetReleasedModifiers(window, key, modifiers);
      if (gate.swallowed.count(key)) {
        // A repeat of a key a shortcut took is the shortcut's again. With no shortcut for the modifiers
        // held now it is a new press of the key, whose release reached no window of the player.
        if (runShortcuts(window, key, modifiers)) return true;
        gate.swallowed.erase(key);
      } else if (runShortcuts(window, key, modifiers)) {
        takeForShortcut(window, key, modifiers);
        return true;
      }
      bool toGame = true;
      if (isModifierKey(key)) {
        if (findHeld(gate.heldBack, key) != gate.heldBack.end()) {
          toGame = false;
        } else if (findHeld(gate.passed, key) == gate.passed.end()) {
          // A control that uses the modifier, or a game played with other keys held, needs its press
          // now; any other press waits.
          toGame = !gate.keysDown.empty() || s.imapKeyGoesToControls(key);
          const bool forGlobalShortcut = gate.globalShortcutMods & modifierBit(key);
          (toGame ? gate.passed : gate.heldBack).push_back({key, modifiers, !toGame && !forGlobalShortcut});
        }
      } else {
        passHeldBack(window);
        gate.keysDown.insert(key);
      }
      if (toGame) s.mnsOnKeyEvent(window, type, key, modifiers);
      return s.kmmTrackPressedKey(type, key, modifiers);
    }
    if (type == KeyUp) {
      if (releaseToGame(window, key)) s.mnsOnKeyEvent(window, type, key, modifiers);
      countUserInput(ctx);
      return s.kmmTrackPressedKey(KeyUp, key, modifiers);
    }
    return false;
  }
  if (type == KeyDown) {
    if (runShortcuts(window, key, modifiers)) {
      takeForShortcut(window, key, modifiers);
      return true;
    }
    return s.kmmTrackPressedKey(type, key, modifiers);
  }
  if (type == KeyUp) {
    // A modifier released after the focus left the player windows: a waiting one is dropped, one the
    // game has is released to it.
    if (auto held = findHeld(gate.heldBack, key); held != gate.heldBack.end()) {
      gate.heldBack.erase(held);
    } else if (auto passed = findHeld(gate.passed, key); passed != gate.passed.end()) {
      gate.passed.erase(passed);
      s.mnsOnKeyEvent(window, KeyUp, key, modifiers);
    }
    gate.keysDown.erase(key);
    return s.kmmTrackPressedKey(KeyUp, key, modifiers);
  }
  return false;
}

bool plrOnGamepadKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers,
                          bool isXinput, std::string deviceName) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  if (plrGetState() == PLR_STATE_READY) {
    const std::string package = foregroundPackage(ctx);
    // Main thread only: the set needs no lock of its own.
    if (ctx->announcedGamepads.insert(package).second) {
      s.cldSendGamepadStats(package == kGuestLauncher ? "Home" : package, isXinput ? "XBox" : "PlayStation",
                            deviceName);
    }
  }
  if (isPlayerWindow(ctx, window)) {
    s.mnsOnKeyEvent(window, type, key, modifiers);
    if (type == KeyUp) countUserInput(ctx);
    return false;
  }
  if (s.kmmEditorOnGamepadKey(window, type, key, modifiers)) return true;
  // Over the player's own child windows the gamepad may drive the mouse cursor; straight to the
  // runtime, not recorded. Only while a window of this thread has the focus.
  if (plrIsChildWindowActive() && (s.imapIsGamepadMouseMode() || key == kKeyGamepadStart) &&
      QGuiApplication::focusWindow() != nullptr) {
    s.imapHandleKeyEvent(type, key, modifiers);
  }
  return s.kmmTrackPressedKey(type, key, modifiers);
}

// ---- Mouse

bool plrOnMouseEvent(QWindow* window, UiInputEventType type, const UiMousePoint* point, int32_t wheelDelta) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  if (!point) return false;
  if (!window || window != ctx->renderWindow) {
    if (type == MouseMove || type == MouseDown || type == MouseRButtonDown) {
      const double dpr = ctx->mainWindow ? ctx->mainWindow->devicePixelRatio() : 1.0;
      s.kmmEditorOnMouseEvent(type, *point, s.renderWindowRect(), dpr);
    }
    return false;
  }
  s.plrUsageStatsOnUserInput();
  switch (type) {
    case MouseDown: {
      s.qstUpdateClickForPackage(foregroundPackage(ctx));
      const UiWindowRect r = s.renderWindowRect();
      // The input method's candidate window goes a little below the click.
      if (r.right != r.left && r.bottom != r.top) {
        ctx->lastMouseX = static_cast<double>(point->screenX - r.left) / static_cast<double>(r.right - r.left);
        ctx->lastMouseY = static_cast<double>(point->screenY - r.top + 20) / static_cast<double>(r.bottom - r.top);
      }
      break;
    }
    case MouseRButtonDown:
      s.qstUpdateClickForPackage(foregroundPackage(ctx));
      if (cursorStyle(ctx) == "moba") s.plrSetMouseCursor("moba_right");
      break;
    case MouseRButtonUp:
      if (cursorStyle(ctx) == "moba") s.plrSetMouseCursor("moba");
      if (ctx->screenPointProbe) {
        const UiWindowRect r = s.renderWindowRect();
        if (r.right != r.left && r.bottom != r.top) {
          float x = static_cast<float>(point->clientX * 100.0 / (r.right - r.left));
          float y = static_cast<float>(point->clientY * 100.0 / (r.bottom - r.top));
          s.imgdUpdateScreenPoint(&x, &y);
        }
      }
      break;
    default:
      break;
  }
  s.mnsOnMouseEvent(type, point, wheelDelta);
  return false;
}

// ---- Gamepads

void plrOnGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* state) {
  PlrInputServices& s = plrInputServices();
  if (s.kmmEditorIsOpen()) return;
  s.imapHandleGamepadAnalog(pad, state, plrIsChildWindowActive());
}

void plrOnGamepadStateUpdate(bool anyPad) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  const int32_t count = static_cast<int32_t>(s.gamepadCount());
  if (anyPad && !ctx->gamepadMessageShown.load() && ctx->gamepadCount.load() < count) {
    if (!s.plrOnboardingIsActive()) {
      ctx->gamepadMessageShown = true;
      // Queued when off the main thread. The pads there at the start show nothing, also when they are
      // found after the main window exists, but the pause below starts all the same.
      QQuickWindow* main = ctx->mainWindow;
      if (main && !uiGamepadStartupInConnectedCallback()) QMetaObject::invokeMethod(main, "fGamepadDetectionMessage");
      xtimerAdd(kGamepadMessagePauseUs, [] { plrCtx()->gamepadMessageShown = false; });
    }
  }
  ctx->gamepadCount = count;
  s.kmmSetGamepadConnected(anyPad);
  plrSyncNativeGamepadMode();
}

void plrOnGamepadCombo() {
  PlrContext* ctx = plrCtx();
  if (!ctx->consoleMode.load()) return;
  AppcAppInfo app;
  if (AppcInstance* apps = appcGetInstance()) apps->getApp(kConsoleModeApp, app);
  plrInputServices().gcallLaunchActivityRpc(kConsoleModeApp, app.activity.c_str(), "");
}

// ---- Devices, activation, global key

void plrOnDeviceChange() {
  try {
    std::thread([] { plrInputServices().plrRefreshDevicesIfChanged(false); }).detach();
  } catch (const std::system_error& e) {
    XLOG_E("%s: no thread for the device lists: %s", __func__, e.what());
  }
}

void plrOnWindowActivate(QWindow* window, bool active) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  ctx->childWindowActive = computeChildWindowActive(ctx->mainWindow);
  // The render window takes the keyboard focus over from the main window it lies in: the two count as
  // one, so the focus passing between them (one window's loss, then at once the other's gain) leaves
  // the player as it was, and the render window's own focus coming or going is the main window's.
  static QWindow* focusHandedTo = nullptr;  // main thread
  QWindow* const handedTo = std::exchange(focusHandedTo, nullptr);
  QWindow* main = ctx->mainWindow;
  QWindow* render = ctx->renderWindow;
  if (window && main && render && render != main && (window == main || window == render)) {
    QWindow* partner = window == main ? render : main;
    if (!active && QGuiApplication::focusWindow() == partner) {
      focusHandedTo = partner;
      return;
    }
    if (active && window == handedTo) {
      ctx->windowActive = true;
      return;
    }
    window = main;
  }
  const QObject* backend = ctx->backend;
  const bool settingsInitializing = backend && backend->property("pSettingWindowInitializing").toBool();
  if (!settingsInitializing) {
    if (window && window == static_cast<QWindow*>(ctx->mainWindow)) {
      if (!active) {
        if (ctx->cursorLocked) s.plrToggleMouseCursorLock();
        // A playing macro or a live sync keeps its held keys and touches.
        const bool keepKeys = s.mnsIsPlayingOrSyncing();
        keyGateOnDeactivate(!keepKeys);
        if (keepKeys) return;
      }
      s.imapSetActive(active);
      if (plrGetState() == PLR_STATE_READY) s.effectOnWindowActivate(active);
    }
    s.kmmOnWindowActivated(active);
  }
  ctx->windowActive = active;
  s.plrCheckChargerWarning();
}

void plrOnAppActivate(QWindow* window, bool active) {
  PlrContext* ctx = plrCtx();
  if (!window || window != static_cast<QWindow*>(ctx->mainWindow)) return;
  std::shared_ptr<IPlrAds> ad;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    const int32_t index = ctx->currentBannerIndex;
    if (index < 0 || index >= static_cast<int32_t>(ctx->bannerAds.size())) return;
    ad = ctx->bannerAds[static_cast<size_t>(index)];
  }
  if (ad) ad->enableAdUiRefreshCounter(active);
}

void plrOnGlobalKeyEvent(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  if (type == KeyDown && !isModifierKey(key)) keyGateOnGlobalShortcutKey(modifiers);
  if (s.imapIsTextEditMode()) return;
  // Every key press of the desktop waits for this callback: the matching runs on a thread of its own.
  try {
    std::thread([type, key, modifiers] { plrInputServices().plrShortcutProcessGlobalKey(type, key, modifiers); })
        .detach();
  } catch (const std::system_error& e) {
    XLOG_E("%s: key press lost, no thread: %s", __func__, e.what());
  }
}

// ---- Installation

void plrRefuseMainWindowClose(QWindow* mainWindow) {
  if (!mainWindow || mainWindow->property("plrCloseRefused").toBool()) return;
  mainWindow->setProperty("plrCloseRefused", true);
  mainWindow->installEventFilter(new PlrCloseRefusal(mainWindow));
}

void plrInstallMacroHooks() {
  MnsPlayerHooks hooks;
  hooks.injectUiEvent = plrInjectUiEvent;
  hooks.setGuestVolume = plrSetGuestVolume;
  hooks.restartPlayer = plrRestartPlayer;
  hooks.currentPackage = plrGetCurrentPackage;
  hooks.isEditingTextfield = plrIsEditingTextfield;
  hooks.isShortcutsEnabled = plrIsShortcutsEnabled;
  hooks.isPlayerShortcut = plrIsPlayerShortcutKey;
  mnsSetPlayerHooks(hooks);
}

void plrInstallInputHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  plrInstallMacroHooks();
  PlrShortcutForwards& forwards = plrShortcutForwards();
  forwards.plrOpenVolumePopup = plrOpenVolumePopup;
  forwards.plrToggleEcoMode = plrToggleEcoMode;
  forwards.plrSetMute = plrSetMute;
  uiInitInputHooks(plrOnKeyEvent, plrOnGamepadKeyEvent, plrOnMouseEvent, plrOnGamepadAnalogEvent,
                   plrOnGamepadStateUpdate, plrOnDeviceChange, plrOnWindowActivate, plrOnAppActivate,
                   plrOnGlobalKeyEvent, plrOnGamepadCombo);
  // SIGTERM stops the player as its close button does.
  uiSetTerminateCallback([] { plrStopPlayer(false, "SIGTERM", false); });
}
