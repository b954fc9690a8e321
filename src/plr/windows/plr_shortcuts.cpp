// The player's keyboard shortcuts: 27 combinations matched on the key-downs of the player's windows, and
// the boss key, matched on the global key path so that it works while another program has the focus.
#include <QMetaObject>
#include <QQuickWindow>
#include <QVariant>

#include "conf/conf.h"
#include "gr/gr.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_shortcuts.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_xcb.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

bool isReady() { return plrGetState() == PLR_STATE_READY; }

// ---- Calls into the user interface by name; a missing object or function does nothing.

QObject* mainWindowObject() { return plrCtx()->mainWindow; }

QObject* mainWindowChild(const char* name) {
  QQuickWindow* window = plrCtx()->mainWindow;
  return window ? window->findChild<QObject*>(QString::fromLatin1(name)) : nullptr;
}

// The backend object (PlrBackend derives from QObject alone).
QObject* backendObject() { return reinterpret_cast<QObject*>(plrCtx()->backend); }

void callQml(QObject* object, const char* function) {
  if (object) QMetaObject::invokeMethod(object, function);
}

void callQml(QObject* object, const char* function, const QVariant& argument) {
  if (object) QMetaObject::invokeMethod(object, function, Q_ARG(QVariant, argument));
}

void callSlot(const char* slot) {
  if (QObject* backend = backendObject()) QMetaObject::invokeMethod(backend, slot);
}

template <typename T>
void callSlot(const char* slot, const char* type, T argument) {
  if (QObject* backend = backendObject())
    QMetaObject::invokeMethod(backend, slot, QGenericArgument(type, &argument));
}

// ---- Actions and predicates that are more than one call.

// The windows as they lay at the press this thread answers.
thread_local UiXcbAppStacking t_atPress;

void bossKeyAction() {
  // Each press runs on a thread of its own: two quick presses hide and show in turn, never both
  // deciding on the same state.
  static std::mutex* const serial = new std::mutex;  // never freed: a press may still run at exit
  std::lock_guard<std::mutex> lock(*serial);
  PlrContext* ctx = plrCtx();
  // What the last request asked for decides, not what the window shows now: the window work of a
  // press runs later on the main thread, so a press that comes before it would read the window as
  // it was and ask for the same again.
  const bool visible = ctx->mainWindow && !ctx->hidden;
  if (!visible) {
    plrShowMainWindow(false);
    return;
  }
  // The windows as they lay at the press go with the hide: the main thread may run it after another
  // instance has already answered the same press.
  plrRunOnMain([atPress = t_atPress] { plrHideForBossKey(atPress); });
  plrHideMainWindow(false);
  ctx->mutedBeforeHide = ctx->muted;
  ctx->mutedForHide = true;
  plrShortcutForwards().plrSetMute(true);
}

bool macroButtonEnabled() {
  QObject* sidebar = mainWindowChild("sidebar");
  QVariant answer;
  if (!sidebar ||
      !QMetaObject::invokeMethod(sidebar, "fGetMacroBtnEnabled", Qt::DirectConnection, Q_RETURN_ARG(QVariant, answer)))
    return true;
  return !answer.isValid() || answer.toBool();
}

UiKeyModifiers itemModifiers(const PlrShortcutItem& item) {
  return UiKeyModifiers((item.ctrl ? kUiModCtrl : 0) | (item.alt ? kUiModAlt : 0) | (item.shift ? kUiModShift : 0) |
                        (item.win ? kUiModWin : 0));
}

bool matches(const PlrShortcutItem& item, uint32_t keyCode, uint16_t modifiers) {
  return uiKeyComboMatches(UiKeyCombo{item.keyCode, itemModifiers(item)}, keyCode, modifiers);
}

// The hidden combinations of the renderer and image detection: F, O, T or I with Ctrl, Alt and Shift
// held, Win or not. The key path and the question whether a combination is the player's both ask this.
bool isHiddenShortcut(uint32_t keyCode, uint16_t modifiers) {
  constexpr UiKeyModifiers kAllThree = kUiModCtrl | kUiModAlt | kUiModShift;
  if ((modifiers & kAllThree) != kAllThree) return false;
  return keyCode == 51 || keyCode == 60 || keyCode == 65 || keyCode == 54;  // F, O, T, I
}

PlrShortcutForwards makeForwards() {
  auto notYet = [](const char* name) { XLOG_D("%s: no main window yet", name); };
  PlrShortcutForwards f;
  f.plrOpenVolumePopup = [notYet] { notYet("plrOpenVolumePopup"); };
  f.kmmToggleKeyMapping = kmmToggleKeyMapping;
  f.mnsIsMacroPlaying = mnsIsMacroPlaying;
  f.mnsSyncPauseResume = mnsSyncPauseResume;
  f.plrToggleEcoMode = [notYet](bool) { notYet("plrToggleEcoMode"); };
  f.plrToggleMouseCursorLock = plrToggleMouseCursorLock;
  f.plrSetMute = [notYet](bool) { notYet("plrSetMute"); };
  f.kmmOverlayToggleVisibility = kmmOverlayToggleVisibility;
  return f;
}

}  // namespace

void plrSetGlobalKeyPressStacking(UiXcbAppStacking atPress) { t_atPress = std::move(atPress); }

PlrShortcutContext* plrShortcutCtx() {
  static PlrShortcutContext* ctx = new PlrShortcutContext;
  return ctx;
}

PlrShortcutForwards& plrShortcutForwards() {
  static PlrShortcutForwards forwards = makeForwards();
  return forwards;
}

void plrCreateShortcutItem(PlrShortcutItem& item, const std::string& confKey, std::function<void()> action,
                           std::function<bool()> enabled) {
  const UiKeyCombo combo = uiKeyComboRead(confGetString(confKey), kLogTag, __func__);
  item = PlrShortcutItem{};
  // A text that names no key gives Undefined, which never matches.
  if (combo.key != kUiKeyNone) item.keyCode = combo.key;
  item.ctrl = combo.modifiers & kUiModCtrl;
  item.alt = combo.modifiers & kUiModAlt;
  item.shift = combo.modifiers & kUiModShift;
  item.win = combo.modifiers & kUiModWin;
  item.action = std::move(action);
  item.enabled = std::move(enabled);
}

void plrAddShortcutItem(const std::string& confKey, std::function<void()> action, std::function<bool()> enabled) {
  PlrShortcutItem item;
  plrCreateShortcutItem(item, confKey, std::move(action), std::move(enabled));
  plrShortcutCtx()->shortcutItems.push_back(std::move(item));
}

void plrShortcutListReinit() {
  PlrShortcutContext* sc = plrShortcutCtx();
  sc->shortcutItems.clear();
  const auto always = std::function<bool()>();
  const auto ready = std::function<bool()>(isReady);
  auto sidebar = [](const char* function) { return [function] { callQml(mainWindowChild("sidebar"), function); }; };
  auto main = [](const char* function) { return [function] { callQml(mainWindowObject(), function); }; };
  auto slot = [](const char* name) { return [name] { callSlot(name); }; };
  PlrShortcutForwards& fw = plrShortcutForwards();

  plrAddShortcutItem("lkv.shortcut.decrease_volume", [&fw] { fw.plrOpenVolumePopup(); callSlot("onVolumeDown"); }, ready);
  plrAddShortcutItem("lkv.shortcut.enable_disable_game_controls", [&fw] {
    const bool enabled = fw.kmmToggleKeyMapping();
    callQml(mainWindowChild("sidebar"), "fToggleGameControlsState", enabled);
  }, ready);
  plrAddShortcutItem("lkv.shortcut.go_back", slot("onBackClicked"), ready);
  plrAddShortcutItem("lkv.shortcut.go_home", slot("onHomeClicked"), ready);
  plrAddShortcutItem("lkv.shortcut.increase_volume", [&fw] { fw.plrOpenVolumePopup(); callSlot("onVolumeUp"); }, ready);
  plrAddShortcutItem("lkv.shortcut.install_apk", sidebar("fHandleInstallApkBtnClicked"), ready);
  plrAddShortcutItem("lkv.shortcut.mute_unmute", sidebar("fRequestMuteUnmute"), ready);
  plrAddShortcutItem("lkv.shortcut.open_controls_editor", sidebar("fOpenControlsEditorWindow"), ready);
  if (confGetBool("lkv.feature.macros")) {
    plrAddShortcutItem("lkv.shortcut.open_macro_recorder", main("fOpenMacroManagerWindow"), macroButtonEnabled);
    plrAddShortcutItem("lkv.shortcut.pause_play_macros",
                       [] { callQml(mainWindowChild("topbar"), "fToggleMacroPause", true); },
                       [&fw] { return fw.mnsIsMacroPlaying(); });
  }
  plrAddShortcutItem("lkv.shortcut.open_media_folder", [] { callSlot("openMediaFolder", "QString", QString()); }, always);
  plrAddShortcutItem("lkv.shortcut.open_location_provider", slot("openLocationProvider"), ready);
  plrAddShortcutItem("lkv.shortcut.open_mim", slot("launchMultiInstanceManager"), always);
  plrAddShortcutItem("lkv.shortcut.open_recent_apps", slot("onRecentAppsClicked"), ready);
  plrAddShortcutItem("lkv.shortcut.open_settings", main("fOpenSettingsWindow"), always);
  plrAddShortcutItem("lkv.shortcut.open_sync_operations", main("fOpenSyncOperationsWindow"), ready);
  plrAddShortcutItem("lkv.shortcut.play_pause_sync_operations", [&fw] { fw.mnsSyncPauseResume(); }, always);
  plrAddShortcutItem("lkv.shortcut.rotate", slot("onRotateClicked"), ready);
  plrAddShortcutItem("lkv.shortcut.screen_translate", [] {
    if (isReady()) callQml(mainWindowObject(), "fOpenScreenTranslateWindow");
  }, ready);
  plrAddShortcutItem("lkv.shortcut.shake", slot("shake"), ready);
  plrAddShortcutItem("lkv.shortcut.show_hide_on_screen_controls", plrToggleOnScreenControls, ready);
  plrAddShortcutItem("lkv.shortcut.take_screenshot", sidebar("fHandleScreenshotBtnClicked"), ready);
  plrAddShortcutItem("lkv.shortcut.toggle_eco_mode", [&fw] { fw.plrToggleEcoMode(!plrCtx()->ecoMode); }, ready);
  plrAddShortcutItem("lkv.shortcut.toggle_fullscreen", [] { callSlot("onFullscreenClicked", "bool", true); }, ready);
  plrAddShortcutItem("lkv.shortcut.toggle_mouse_cursor_lock", [&fw] { fw.plrToggleMouseCursorLock(); }, ready);
  plrAddShortcutItem("lkv.shortcut.trim_memory", sidebar("fTrimMemoryClick"), ready);
  plrAddShortcutItem("lkv.shortcut.airplane_mode", plrToggleAirplaneMode, ready);

  PlrShortcutItem boss;
  plrCreateShortcutItem(boss, "lkv.shortcut.boss_key", bossKeyAction, {});
  // A combination that never matches grabs nothing.
  const bool armable = boss.keyCode != kUiKeyUndefined && boss.keyCode != kUiKeyNone;
  uiSetGlobalKey(armable ? boss.keyCode : kUiKeyNone, armable ? itemModifiers(boss) : 0);
  std::lock_guard<std::mutex> lock(sc->bossKeyMutex);
  sc->bossKeyItem = std::move(boss);
}

void plrShortcutInit() { plrShortcutListReinit(); }

bool plrShortcutProcessKeyEvent(QWindow*, uint32_t eventType, uint32_t keyCode, uint16_t modifiers) {
  if (eventType == KeyUp) return false;
  PlrShortcutContext* sc = plrShortcutCtx();
  if (sc->editingMode) {
    sc->recordedCombo.clear();
    if (keyCode == kUiKeyShift || keyCode == kUiKeyCtrl || keyCode == kUiKeyAlt || keyCode == kUiKeyWinCmd) return false;
    sc->recordedCombo = uiKeyComboText(keyCode, modifiers);
    return false;
  }
  if (plrIsEditingTextfield() || !plrIsShortcutsEnabled()) return false;
  // A listed combination is the player's even while its action has nothing to do (pause with no macro
  // playing): the game never gets it.
  bool listed = false;
  for (const PlrShortcutItem& item : sc->shortcutItems) {
    if (!matches(item, keyCode, modifiers)) continue;
    if (item.enabled && !item.enabled()) {
      listed = true;
      continue;
    }
    item.action();
    return true;
  }
  if (listed) return true;
  if (!isHiddenShortcut(keyCode, modifiers)) return false;
  switch (keyCode) {
    case 51:    // F
    case 60:    // O
    case 65: {  // T
      const uint32_t scan = uiKeyCodeToScanCode(keyCode);
      if (GrApi* api = grGetApi(); api && api->processKey) api->processKey(scan);
      return true;
    }
    case 54:  // I
      plrCtx()->screenPointProbe = !plrCtx()->screenPointProbe;
      return true;
    default: return false;
  }
}

bool plrIsPlayerShortcutKey(uint32_t keyCode, uint16_t modifiers) {
  PlrShortcutContext* sc = plrShortcutCtx();
  for (const PlrShortcutItem& item : sc->shortcutItems)
    if (matches(item, keyCode, modifiers)) return true;
  {
    std::lock_guard<std::mutex> lock(sc->bossKeyMutex);
    if (matches(sc->bossKeyItem, keyCode, modifiers)) return true;
  }
  return isHiddenShortcut(keyCode, modifiers);
}

bool plrProcessBossKeyEvent(uint32_t eventType, uint32_t keyCode, uint16_t modifiers) {
  // Answered also while a text field edits (a shortcut field of Settings): the desktop's grab takes
  // the key before any window, so the field would never get it, and a player hidden meanwhile had no
  // way back.
  if (eventType == KeyUp) return false;
  PlrShortcutItem boss;
  {
    PlrShortcutContext* sc = plrShortcutCtx();
    std::lock_guard<std::mutex> lock(sc->bossKeyMutex);
    boss = sc->bossKeyItem;
  }
  if (boss.enabled && !boss.enabled()) return false;
  if (!matches(boss, keyCode, modifiers) || !boss.action) return false;
  boss.action();
  return true;
}

void plrShortcutSetEditingMode(bool enable) { plrShortcutCtx()->editingMode = enable; }

std::string plrShortcutGetCombo() { return plrShortcutCtx()->recordedCombo; }

bool plrIsEditingTextfield() {
  const UiBackend* ui = plrCtx()->uiBackend;
  return ui && ui->pIsEditingTextfield;
}

bool plrIsShortcutsEnabled() {
  const UiBackend* ui = plrCtx()->uiBackend;
  return !ui || ui->pIsShortcutsEnabled;
}

void plrToggleOnScreenControls() {
  const bool visible = !confGetBool("lkv.key_controls_overlay_enabled");
  plrShortcutForwards().kmmOverlayToggleVisibility(visible, true);
  callQml(mainWindowChild("sidebar"), "fToggleGameControlsVisibility", visible);
}

void plrToggleAirplaneMode() {
  const bool on = !confGetInstanceBool("airplane_mode_active");
  callSlot("setAirplaneModeSetting", "bool", on);
  callQml(mainWindowChild("sidebar"), "fToggleAirplaneModeSetting", on);
}
