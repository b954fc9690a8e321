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
#include "plr/core/plr_core.h"
#include "plr/windows/plr_backend.h"
#include "qst/qst.h"
#include "ui/ui_xcb.h"
#include "plr/settings/plr_devices_model.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/promotions/plr_models.h"
#include "plr/windows/plr_key_gate.h"
#include "plr/windows/plr_shortcuts.h"
#include "plr/windows/plr_windows.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr UiKeyCode kKeyGamepadStart = 142;
constexpr const char* kGuestLauncher = "com.larkvale.launcher";
constexpr const char* kConsoleModeApp = "com.larkvale.consolemode";
constexpr int64_t kGamepadMessagePauseUs = 10'000'000;

std::string foregroundPackage(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->foregroundPackage;
}

std::string cursorStyle(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->appCursorType;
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
  s.mnsUnrecordShortcutKeys = mnsUnrecordShortcutKeys;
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

bool plrIsPlayerWindow(QWindow* window) {
  const PlrContext* ctx = plrCtx();
  return window && (window == static_cast<QWindow*>(ctx->mainWindow) || window == ctx->renderWindow);
}

void plrCountUserInput() {
  PlrInputServices& s = plrInputServices();
  s.plrUsageStatsOnUserInput();
  s.qstUpdateClickForPackage(foregroundPackage(plrCtx()));
}

namespace {
// Gamepad buttons of the child windows given to the runtime and not yet released. Main thread.
std::vector<UiKeyCode>& padButtonsGivenToRuntime() {
  static std::vector<UiKeyCode> keys;
  return keys;
}
}  // namespace

PlrInputServices& plrInputServices() {
  static PlrInputServices services = makeServices();
  return services;
}

void plrInputServicesReset() {
  plrInputServices() = makeServices();
  plrKeyGateReset();
  padButtonsGivenToRuntime().clear();
}

void plrShowCloseFlow() { plrInputServices().plrShowCloseFlow(); }

bool plrIsChildWindowActive() { return plrCtx()->childWindowActive.load(std::memory_order_relaxed); }

// ---- Keys

namespace {

constexpr UiKeyCode kKeyBackspace = 2;
constexpr UiKeyCode kKeyEnter = 5;

bool guestTextInputActive(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->textEditMode;
}

// The player's shortcuts, then the macros': true when one of them took the key-down. While the macro
// manager records a shortcut, the keys are the field's: no shortcut of the player runs, and the macro
// module only takes down the keys' names.
bool runShortcuts(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  // A shortcut that will act takes its modifiers from the game first (with the shortcuts off, as while
  // Settings is open, the combination stays the game's).
  if (!s.mnsIsEditingShortcut() && plrIsShortcutsEnabled() && !plrIsEditingTextfield() &&
      plrIsPlayerShortcutKey(key, modifiers))
    plrKeyGateBeforeShortcut(window, modifiers);
  if (!s.mnsIsEditingShortcut() && s.plrShortcutProcessKeyEvent(window, KeyDown, key, modifiers)) return true;
  return s.mnsHandleMacroShortcut(window, KeyDown, key, modifiers);
}

// A key of a player window in the guest's text-edit mode: a character (Ctrl or Alt alone makes a
// command), Enter and Backspace are typed by the text path, a key the game has from before is let go
// there; other keys go to the game as they are (a repeat goes nowhere), no shortcut runs.
void textModeKey(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers, bool repeat) {
  PlrInputServices& s = plrInputServices();
  const bool typed = key == kKeyEnter || key == kKeyBackspace ||
                     (uiKeyIsCharacter(key) && s.imapIsKeyPressed(kUiKeyCtrl) == s.imapIsKeyPressed(kUiKeyAlt));
  if (type == KeyUp) {
    if (typed) plrKeyGateReleaseHeld(window, key, modifiers);
    else plrKeyGateRelease(window, key, modifiers);
  } else if (!typed && !repeat) {
    plrKeyGatePressNow(window, key, modifiers);
  }
}

}  // namespace

bool plrOnKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  // A key the process holds goes down again only as a repeat, whatever window the focus moved to.
  modifiers = plrKeyGateNoteKey(type, key, modifiers);
  // The release of a modifier held for a shortcut is the shortcut's: the windows (a key field waiting
  // for its key) do not see it, while the gate and the key tracking below still do.
  const bool shortcutsRelease = type == KeyUp && uiIsModifierKey(key) && plrKeyGateShortcutModifierUp(key);
  // A held key's repeats and its release after a shortcut took it, in whichever window has the focus now.
  if (plrKeyGateShortcutOwns(type, key, modifiers)) return true;
  // Any other repeat is no press either: it runs no shortcut and goes to no game (the key went down
  // while the focus was elsewhere, or the shortcut that took it lost it with the focus); only the
  // windows' own items see it.
  const bool repeat = type == KeyDown && (modifiers & kUiModAutoRepeat);
  // Alt+F4 in any window of the process asks the top bar; the window does not close by itself.
  if (type == KeyDown && (modifiers & kUiModAltF4)) {
    plrKeyGateTake(window, key, modifiers);
    s.plrShowCloseFlow();
    return true;
  }
  if (!plrIsPlayerWindow(window)) {
    if (type == KeyDown && !repeat && runShortcuts(window, key, modifiers)) {
      plrKeyGateTake(window, key, modifiers);
      return true;
    }
    // A key released after the focus left the player windows: the game lets go of it.
    if (type == KeyUp) plrKeyGateReleaseHeld(window, key, modifiers);
    return s.kmmTrackPressedKey(type, key, modifiers) || shortcutsRelease;
  }
  if (key == kUiKeyUndefined) return false;
  if (type == KeyDown && key == kUiKeyEsc && !repeat && s.plrHandleEscapeKey()) {
    plrKeyGateTake(window, key, modifiers);
    return true;
  }
  if (guestTextInputActive(plrCtx())) {
    // A key held from before the text field opened types nothing into it: its key-downs are repeats.
    if (type == KeyDown && plrKeyGateHolds(key)) return true;
    textModeKey(window, type, key, modifiers, repeat);
    return false;
  }
  if (type == KeyDown) {
    if (!plrKeyGateRepeat(window, key, modifiers) && !repeat) {
      if (runShortcuts(window, key, modifiers)) {
        plrKeyGateTake(window, key, modifiers);
        return true;
      }
      plrKeyGatePress(window, key, modifiers);
    }
    return s.kmmTrackPressedKey(type, key, modifiers);
  }
  plrKeyGateRelease(window, key, modifiers);
  plrCountUserInput();
  return s.kmmTrackPressedKey(KeyUp, key, modifiers) || shortcutsRelease;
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
  // A button goes through the key gate as a key does: its release reaches the game wherever the focus
  // went meanwhile, and the focus leaving lets go of it there.
  if (plrIsPlayerWindow(window)) {
    if (type == KeyDown) {
      plrKeyGatePressNow(window, key, modifiers);
    } else if (type == KeyUp) {
      plrKeyGateRelease(window, key, modifiers);
      plrCountUserInput();
    }
    return false;
  }
  if (type == KeyUp) plrKeyGateReleaseHeld(window, key, modifiers);
  if (s.kmmEditorOnGamepadKey(window, type, key, modifiers)) return true;
  // Over the player's own child windows the gamepad may drive the mouse cursor; straight to the
  // runtime, not recorded. A press only while a window of this thread has the focus; the release of a
  // button the runtime got goes there wherever the focus went meanwhile (a click of it that gave the
  // focus to another program would leave the host's button down).
  std::vector<UiKeyCode>& given = padButtonsGivenToRuntime();
  const auto it = std::find(given.begin(), given.end(), key);
  if (type == KeyUp && it != given.end()) {
    given.erase(it);
    s.imapHandleKeyEvent(type, key, modifiers);
  } else if (plrIsChildWindowActive() && (s.imapIsGamepadMouseMode() || key == kKeyGamepadStart) &&
             QGuiApplication::focusWindow() != nullptr) {
    if (type == KeyDown && it == given.end()) given.push_back(key);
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
    // A button the game has, released over another window, is let go there.
    plrKeyGateMouseReleaseHeld(type);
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
  // A release of a button the game never had (an end let go of it) reaches it no more.
  if (!plrKeyGateMouse(type, *point)) return false;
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
    std::thread([] { xthrSetName("plr-devices"); plrInputServices().plrRefreshDevicesIfChanged(false); }).detach();
  } catch (const std::system_error& e) {
    XLOG_E("%s: no thread for the device lists: %s", __func__, e.what());
  }
}

namespace {

// The guest's pan mode (its mouse taken as raw movement, the pointer confined to the render window)
// holds the pointer only while the player is the active program, as the user's own lock does: another
// program, another window of the player or a chooser gets the pointer free and shown; the mode stays
// on and takes the pointer again when the player is active again.
void guestPanOnActivate(bool active) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (!c.nativeMouseMode || !c.relativeMouseActive) return;
  if (active) {
    imapSetRelativeMouseMode(true, false);
    return;
  }
  ImapServices& s = imapServices();
  s.enableRawMouse(false, false, UiMousePoint());
  s.clipCursorToWindow(false, false);
  s.showCursor(true);
}

}  // namespace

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
  // Whatever else the focus change does, the keys the user pressed into the game are let go there, also
  // while a macro plays or a sync runs.
  if (!active && window && window == static_cast<QWindow*>(main))
    plrKeyGateOnFocusLeft(window, QGuiApplication::focusWindow() == nullptr);
  const QObject* backend = ctx->backend;
  const bool settingsInitializing = backend && backend->property("pSettingWindowInitializing").toBool();
  if (!settingsInitializing) {
    if (window && window == static_cast<QWindow*>(ctx->mainWindow)) {
      if (!active) {
        if (ctx->cursorLocked) s.plrToggleMouseCursorLock();
        guestPanOnActivate(false);
        // A playing macro or a live sync keeps its held keys and touches.
        if (s.mnsIsPlayingOrSyncing()) return;
      }
      s.imapSetActive(active);
      if (active) guestPanOnActivate(true);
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
  if (type == KeyDown) plrKeyGateOnGlobalShortcutKey(key, modifiers);
  if (s.imapIsTextEditMode()) return;
  // Every key press of the desktop waits for this callback: the matching runs on a thread of its own,
  // with the windows as they lay at the press (read only while it is reported).
  try {
    std::thread([type, key, modifiers, atPress = uiGlobalKeyPressStacking()]() mutable {
      xthrSetName("plr-shortcut");
      plrSetGlobalKeyPressStacking(std::move(atPress));
      plrInputServices().plrShortcutProcessGlobalKey(type, key, modifiers);
    }).detach();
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
  hooks.releaseMirroredInput = plrReleaseMirroredInput;
  // The module's posts take the one queue and its budgets. Each plain post counts (a sync's start and
  // stop must not stand in for each other); those that may be replaced name their key.
  hooks.postToMain = plrPostToMain;
  hooks.postToMainKeyed = plrPostToMainKeyed;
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
