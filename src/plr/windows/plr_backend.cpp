// PlrBackend: properties with their notify rules, and the slots. Slots whose work is one step (a guest
// call, a configuration value, a renderer entry, a field of the player state) do it here; the window
// state, side-bar, multi-instance, settings-page, user-data, full-screen and app actions hand over to
// the player functions that carry them out.
#include "plr/windows/plr_backend.h"
#include "plr/core/plr_instances.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QQuickWindow>
#include <QTemporaryFile>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "dcrd/dcrd.h"
#include "gcall/gcall.h"
#include "gr/gr.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "plr/settings/plr_game_setting_model.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_windows.h"
#include "plr/windows/plr_key_gate.h"
#include "utl/utl.h"

// Carries calls from QML into the player and offers player values back as properties. The setters
// of the version, the title and the two rectangles notify on every call, while the write functions
// notify only when the value changes. The slots are function try blocks: each does its one step or
// hands its arguments to a player function, and a throw ends as a log line and a neutral return
// value. They share PlrContext with other threads, and where a slot takes stateMutex and then
// calls the guest, the lock is released first.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

void plrSlotFailed(const char* slot, const char* what) { XLOGF_E("{}: failed: {}", slot, what); }

// Calls a QML function of the main window (queued when the caller is not on the main thread).
void plrCallMainWindow(const char* function) {
  // On the main thread the QML function has finished when this returns; from another thread it has
  // only been queued. Without a window the call is dropped with a warning, and state the caller
  // has already set stays set.
  if (QQuickWindow* w = plrCtx()->mainWindow) QMetaObject::invokeMethod(w, function, Qt::AutoConnection);
  else XLOGF_W("{}: no main window", function);
}

std::string plrUtf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

// One guard per slot: an exception never reaches the QML engine.
#define PLR_SLOT_CATCH(fallback)                   \
  catch (const std::exception& e) {                \
    plrSlotFailed(__func__, e.what());             \
    return fallback;                               \
  }                                                \
  catch (...) {                                    \
    plrSlotFailed(__func__, "unknown exception");  \
    return fallback;                               \
  }

PlrBackend::PlrBackend(QObject* parent, std::shared_ptr<PlrExitPromotionViewModel> viewModel)
    : QObject(parent), exitPromotionViewModel_(std::move(viewModel)) {
  // Four zeros rather than an empty list, so code that picks a value by position finds a number
  // before the first real rectangle arrives.
  glWinRect_ = {QVariant(0), QVariant(0), QVariant(0), QVariant(0)};
  std::error_code ec;
  // The error_code overload turns a failed lookup into false. A throwing one would escape the
  // constructor, which has no slot guard. The marker is the same path that
  // plrRemoveDiskOptimizationMarker deletes.
  pDiskOptimizationOnboarding_ = std::filesystem::exists(utlDataDir() / "Engine" / "diskOptimization_onboarding", ec);
  plrWinOffsets_ = {QVariant(0), QVariant(0), QVariant(0), QVariant(0)};
  pSettingWindowInitializing_ = false;
}

void PlrBackend::setVersion(const QString& version) {
  version_ = version;
  emit versionChanged();
}

void PlrBackend::setTitle(const QString& title) {
  title_ = title;
  emit titleChanged();
}

void PlrBackend::setGlWinRect(int x, int y, int width, int height) {
  // Readers depend on the positions: x, y, width, height. The signal goes out even when the
  // numbers are the same as before, unlike in writeGlWinRect.
  glWinRect_ = {QVariant(x), QVariant(y), QVariant(width), QVariant(height)};
  emit glWinRectChanged();
}

void PlrBackend::setPlrWinOffsets(int left, int right, int top, int bottom) {
  // The order is left, right, top, bottom. setBackendUiParams takes its margins as left, top,
  // right, bottom, so the two lists cannot be passed on to each other unchanged.
  plrWinOffsets_ = {QVariant(left), QVariant(right), QVariant(top), QVariant(bottom)};
  emit plrWinOffsetsChanged();
}

void PlrBackend::setExitPromotionViewModel(std::shared_ptr<PlrExitPromotionViewModel> viewModel) {
  exitPromotionViewModel_ = std::move(viewModel);
}

void PlrBackend::writeGlWinRect(const QVariantList& rect) {
  // Writing back the value just read ends here. Without the test, a binding that reacts to the
  // signal by writing the same rectangle would raise the signal again and could loop.
  if (rect == glWinRect_) return;
  glWinRect_ = rect;
  emit glWinRectChanged();
}

void PlrBackend::writePlrWinOffsets(const QVariantList& offsets) {
  if (offsets == plrWinOffsets_) return;
  plrWinOffsets_ = offsets;
  emit plrWinOffsetsChanged();
}

void PlrBackend::writeDiskOptimizationOnboarding(bool show) {
  // removeDiskOptimizationOnboarding does not come through here: it sets the field and notifies
  // even when the hint is already off.
  if (show == pDiskOptimizationOnboarding_) return;
  pDiskOptimizationOnboarding_ = show;
  emit diskOptimizationOnboardingChanged();
}

void PlrBackend::writeSettingWindowInitializing(bool initializing) {
  if (initializing == pSettingWindowInitializing_) return;
  pSettingWindowInitializing_ = initializing;
  emit settingWindowInitializingChanged();
}

// ---- Window state ----

void PlrBackend::setBackendUiParams(int glContainerLeft, int glContainerTop, int glContainerRight,
                                    int glContainerBottom, int minimumWidth) try {
  // The lock taken below is a local of the try block, so if something throws it is released before
  // the handler logs. All five values change under one hold, so a reader that takes the lock never
  // sees margins from two different calls.
  PlrContext* ctx = plrCtx();
  // Read on other threads under the state lock (the ads and launch pop-ups place themselves by them).
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  ctx->renderMarginLeft = glContainerLeft;
  ctx->renderMarginTop = glContainerTop;
  ctx->renderMarginRight = glContainerRight;
  ctx->renderMarginBottom = glContainerBottom;
  ctx->minimumWidth = minimumWidth;
} PLR_SLOT_CATCH()

void PlrBackend::onMaximizeClicked() try {
  // Set before the QML function runs, because that call may change the layout at once and
  // onSidebarVisibilityChanged reads this flag. onRestoreClicked keeps the same order.
  plrCtx()->maximized = true;
  plrCallMainWindow("fUiShowMaximized");
} PLR_SLOT_CATCH()

void PlrBackend::onRestoreClicked() try {
  plrCtx()->maximized = false;
  plrCallMainWindow("fUiShowNormal");
} PLR_SLOT_CATCH()

void PlrBackend::setWindowMaximizedState(bool isMaximized) try { plrCtx()->maximized = isMaximized; } PLR_SLOT_CATCH()

void PlrBackend::setWindowMinimizedState(bool isMinimized) try {
  plrSetMinimized(isMinimized);
  // plrSetMinimized hears of both directions, but the key gate is told only of minimizing, which
  // counts as an end of input. Coming back from minimized sends the gate nothing.
  if (isMinimized) plrKeyGateOnEnd(PlrInputEnd::Minimized);
} PLR_SLOT_CATCH()

void PlrBackend::onCloseCalled(QString reason) try { plrStopPlayer(false, reason.toStdString(), false); } PLR_SLOT_CATCH()

void PlrBackend::onFullscreenClicked(bool showPopupInFullscreen) try { plrToggleFullScreen(showPopupInFullscreen); } PLR_SLOT_CATCH()

void PlrBackend::onSidebarVisibilityChanged() try {
  // A window that is not maximized skips the geometry update, so the flag must be right before the
  // side bar changes. setWindowMaximizedState also sets it, for changes that did not come from the
  // two buttons.
  if (plrCtx()->maximized) plrUpdateRenderWindowGeometry();
} PLR_SLOT_CATCH()

// ---- UI events ----

void PlrBackend::onBackClicked() try {
  // Back, Home and Recent apps share these two steps: the event goes first, then the onboarding
  // window is asked to close. Unlike destroyOnboardingPopup, they do not offer the full-screen
  // hint.
  mnsOnUiEvent("UiBack");
  plrOnboardingPostCloseWindow();
} PLR_SLOT_CATCH()

void PlrBackend::onHomeClicked() try {
  mnsOnUiEvent("UiHome");
  plrOnboardingPostCloseWindow();
} PLR_SLOT_CATCH()

void PlrBackend::onRecentAppsClicked() try {
  mnsOnUiEvent("UiRecentApps");
  plrOnboardingPostCloseWindow();
} PLR_SLOT_CATCH()

void PlrBackend::restartPlayer() try { plrRestartPlayer(); } PLR_SLOT_CATCH()

void PlrBackend::onVolumeUp() try { mnsOnUiEvent("UiVolumeUp"); } PLR_SLOT_CATCH()

void PlrBackend::onVolumeDown() try { mnsOnUiEvent("UiVolumeDown"); } PLR_SLOT_CATCH()

int PlrBackend::getBootDuration() try {
  const int32_t ms = confGetInstanceI32("boot_duration");
  // A missing or senseless duration must not reach the caller: 0 and -5 both give 30000, while
  // 12000 is returned as it is. The guard's fallback is the same number, so a failed read looks
  // like an unset value.
  return ms < 1 ? 30000 : ms;
} PLR_SLOT_CATCH(30000)

void PlrBackend::onLockMouseCursorClicked() try { plrToggleMouseCursorLock(); } PLR_SLOT_CATCH()

// ---- Device profile, root, locale ----

void PlrBackend::getDeviceProfileList() try { plrRequestDeviceProfiles(); } PLR_SLOT_CATCH()

void PlrBackend::setSettingsWindowObject() try { plrSetSettingsWindowObject(); } PLR_SLOT_CATCH()

void PlrBackend::clearSettingsWindowObject() try { plrCtx()->settingsWindow = nullptr; } PLR_SLOT_CATCH()

void PlrBackend::setDeviceProfile(QString pcode, QString caSelector) try {
  PlrContext* ctx = plrCtx();
  // Both fields are recorded before the guest is called, so code that runs on its answer finds
  // this request and not the one before.
  ctx->pendingDeviceProfile = pcode;
  ctx->pendingCaSelector = caSelector;
  // Each plrUtf8 result is a temporary that lives until the end of this statement. The pointers
  // are valid during the call and must not be kept after it.
  gcallSetDeviceProfileRpc(plrUtf8(pcode).c_str(), plrUtf8(caSelector).c_str());
} PLR_SLOT_CATCH()

void PlrBackend::setCustomDeviceProfile(QString deviceManufacturer, QString deviceBrand, QString deviceModel,
                                        QString caSelector) try {
  // Only the guest is told; the pending profile fields that setDeviceProfile fills keep their
  // values.
  gcallSetCustomDeviceProfileRpc(plrUtf8(deviceManufacturer).c_str(), plrUtf8(deviceBrand).c_str(),
                                 plrUtf8(deviceModel).c_str(), plrUtf8(caSelector).c_str());
} PLR_SLOT_CATCH()

QString PlrBackend::getDefaultDeviceProfile() try {
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  // The returned string is copied before the guard is destroyed, so the caller holds its own value
  // and needs no lock.
  return plrCtx()->defaultDeviceProfile;
} PLR_SLOT_CATCH(QString())

void PlrBackend::setEnableRootAccess(bool enable) try {
  // Recorded before the call for the same reason as the pending device profile: the answer may
  // come at any time after it.
  plrCtx()->rootAccessRequested = enable;
  gcallRootDeviceRpc(enable);
} PLR_SLOT_CATCH()

void PlrBackend::setPlayerLocale(QString oldLocale, QString newLocale) try {
  PlrContext* ctx = plrCtx();
  // Both locales are kept, since once the guest has switched, the old one can no longer be asked
  // of it.
  ctx->oldLocale = oldLocale;
  ctx->newLocale = newLocale;
  gcallSetLocaleRpc(plrUtf8(newLocale).c_str());
} PLR_SLOT_CATCH()

void PlrBackend::launchMultiInstanceManager() try { plrLaunchMultiInstanceManager(); } PLR_SLOT_CATCH()

void PlrBackend::onRotateClicked() try { plrRotate(); } PLR_SLOT_CATCH()

// ---- Renderer and frame rate ----

QString PlrBackend::getGraphicsRendererName() try {
  // Entries of the renderer's table may be null, so every use in these slots tests the pointer
  // first. A missing entry and a null name both give an empty string.
  const char* name = grGetApi()->getRendererName ? grGetApi()->getRendererName() : nullptr;
  return name ? QString::fromUtf8(name) : QString();
} PLR_SLOT_CATCH(QString())

void PlrBackend::enableFpsDisplay(bool enable) try {
  if (grGetApi()->enableFpsDisplay) grGetApi()->enableFpsDisplay(enable);
  // Stored even when the renderer has no such entry, so the choice is kept although nothing
  // changes on screen. enableVsync works the same way.
  confSetInstanceBool("enable_fps_display", enable);
} PLR_SLOT_CATCH()

void PlrBackend::setMaxFps(int fps) try {
  // Stored before the guest is called, so the configuration already holds the new rate if the call
  // throws.
  confSetInstanceI32("max_fps", fps);
  gcallSetMaxFpsRpc(fps);
} PLR_SLOT_CATCH()

void PlrBackend::enableVsync(bool enable) try {
  if (grGetApi()->enableVsync) grGetApi()->enableVsync(enable);
  confSetInstanceBool("enable_vsync", enable);
} PLR_SLOT_CATCH()

void PlrBackend::enableHighFps(bool enable) try { confSetInstanceBool("enable_high_fps", enable); } PLR_SLOT_CATCH()

void PlrBackend::enableAdbAccess(bool enable) try {
  PlrContext* ctx = plrCtx();
  {
    // The guest's answer reads it on a thread of the guest-call pool.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->adbAccessRequested = enable;
  }
  // Called after the block above has released the lock. Holding it across the call would make the
  // thread that handles the answer wait for this one.
  gcallEnableAdbRpc(enable);
} PLR_SLOT_CATCH()

void PlrBackend::setEnableInputDebugging(bool showTouchPoints, bool showPointerLocation) try {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    // The old pair must be copied before the new one overwrites it. If both were off and the call
    // is (true, false), the Before fields become false and false, and the current ones true and
    // false. One lock covers all four, so no reader that takes it sees a half-made change.
    ctx->showTouchPointsBefore = ctx->showTouchPoints;
    ctx->showPointerLocationBefore = ctx->showPointerLocation;
    ctx->showTouchPoints = showTouchPoints;
    ctx->showPointerLocation = showPointerLocation;
  }
  gcallEnableInputDebuggingRpc(showTouchPoints, showPointerLocation);
} PLR_SLOT_CATCH()

bool PlrBackend::getRootAccessEnabled() try { return confGetBool("lkv.feature.rooting"); } PLR_SLOT_CATCH(false)

bool PlrBackend::getQuickLaunchEnabled() try { return confGetBool("lkv.feature.quicklaunch"); } PLR_SLOT_CATCH(false)

bool PlrBackend::getShowGuestTouchPoints() try {
  // Read under the lock that setEnableInputDebugging writes under. The value is the one last
  // recorded there or elsewhere in the player, not a fresh question to the guest.
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  return plrCtx()->showTouchPoints;
} PLR_SLOT_CATCH(false)

bool PlrBackend::getShowGuestPointerLocation() try {
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  return plrCtx()->showPointerLocation;
} PLR_SLOT_CATCH(false)

// ---- Media, apps, sound ----

void PlrBackend::openMediaFolder(QString filename) try { plrSidebarOpenMediaFolder(filename); } PLR_SLOT_CATCH()

void PlrBackend::takeScreenshot(QString mediaFolder) try { plrSidebarTakeScreenshot(mediaFolder); } PLR_SLOT_CATCH()

QString PlrBackend::getMediaFolder() try { return plrSidebarGetMediaFolder(); } PLR_SLOT_CATCH(QString())

void PlrBackend::openMediaManager() try {
  gcallLaunchActivityRpc("com.larkvale.filemanager", "com.larkvale.filemanager.MainActivity", "");
} PLR_SLOT_CATCH()

void PlrBackend::onInstallApkClicked(QString apkfilePath) try { plrSidebarInstallApk(plrUtf8(apkfilePath)); } PLR_SLOT_CATCH()

bool PlrBackend::setEcoModeMaxFps(int ecoModeFps) try {
  // The result tells only whether the rate was stored. The guest gets the new rate either way, so
  // false can be returned while the limit is already being applied.
  const UtlSaveResult saved = plrSidebarStoreEcoModeFps(ecoModeFps);
  gcallSetMaxFpsRpc(ecoModeFps);
  return saved.ok();
} PLR_SLOT_CATCH(false)

void PlrBackend::forceMuteUnmute(bool isMute) try {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->muted = isMute;
    // Cleared for muting and unmuting alike: after this explicit request the mute state no longer
    // counts as eco mode's doing.
    ctx->mutedForEcoMode = false;
  }
  gcallSetVolumeRpc(isMute, ctx->volume);
} PLR_SLOT_CATCH()

void PlrBackend::muteUnmuteVolume() try {
  PlrContext* ctx = plrCtx();
  // Asks the guest for the opposite of the current state and leaves ctx->muted alone, where
  // forceMuteUnmute records the new state itself before it calls.
  gcallSetVolumeRpc(!ctx->muted, ctx->volume);
} PLR_SLOT_CATCH()

void PlrBackend::enableEcoMode(bool enable, int fps) try { plrSidebarEnableEcoMode(enable, fps); } PLR_SLOT_CATCH()

int PlrBackend::getEcoModeMaxFps() try { return confGetInstanceI32("eco_mode_max_fps"); } PLR_SLOT_CATCH(0)

void PlrBackend::clearAppData(QString packageList) try { gcallClearAppDataRpc(plrUtf8(packageList).c_str()); } PLR_SLOT_CATCH()

void PlrBackend::onTrimMemoryClicked() try { plrSidebarTrimMemory(); } PLR_SLOT_CATCH()

bool PlrBackend::isDirWritable(QString dirPath) try {
  // Creating a real file is the test, since permission flags alone do not prove that a write
  // works. For "D:/shots" the template is "D:/shots/qt_temp.XXXXXX", and Qt replaces the X
  // characters to get an unused name.
  QTemporaryFile file(dirPath + QStringLiteral("/qt_temp.XXXXXX"));
  return file.open();  // the file is removed when the object goes
} PLR_SLOT_CATCH(false)

int PlrBackend::getPgaIsHwAstcSupported() try {
  const bool supported = grGetApi()->isHwAstcSupported ? grGetApi()->isHwAstcSupported() : false;
  // Gives exactly 0 or 1; a renderer without the entry counts as 0, the same as one that answers
  // no.
  return static_cast<int>(static_cast<uint8_t>(supported));
} PLR_SLOT_CATCH(0)

bool PlrBackend::getIsVulkanSupported() try {
  return grGetApi()->isVulkanSupported ? grGetApi()->isVulkanSupported() : false;
} PLR_SLOT_CATCH(false)

void PlrBackend::setPgaAstcConfig(QString astcDecoding) try {
  // The name is passed in the local 8-bit encoding, not in UTF-8 as in the guest calls. The
  // converted bytes live only until the end of the statement.
  if (grGetApi()->setAstcDecodingMode) grGetApi()->setAstcDecodingMode(astcDecoding.toLocal8Bit().constData());
} PLR_SLOT_CATCH()

void PlrBackend::bootPromotionButtonClicked() try { plrPromotionsOnButtonClicked(); } PLR_SLOT_CATCH()

bool PlrBackend::saveOverlayOpacityInConf(int opacity) try {
  return kmmOverlaySaveOpacity(opacity).ok();
} PLR_SLOT_CATCH(false)

int PlrBackend::getOrientation() try { return plrBootPictureOrientation(); } PLR_SLOT_CATCH(0)

QString PlrBackend::getVmName() try { return QString::fromStdString(plrCtx()->instanceName); } PLR_SLOT_CATCH(QString())

void PlrBackend::checkForUpdate() try { plrCheckForUpdate(); } PLR_SLOT_CATCH()

void PlrBackend::openAppSurvey(QString package) try { plrOpenAppSurvey(plrUtf8(package)); } PLR_SLOT_CATCH()

void PlrBackend::addToFeedbackPopupIgnoredList(QString package) try {
  plrAddToFeedbackPopupIgnoredList(plrUtf8(package));
} PLR_SLOT_CATCH()

bool PlrBackend::checkInFeedbackPopupIgnoredList(QString package) try {
  const std::vector<std::string> list = confGetList("lkv.feedback_popup_ignored_apps");
  // The whole package name must match, including case. The list is read anew on each call, so a
  // package added a moment ago is found without any refresh.
  return std::find(list.begin(), list.end(), package.toStdString()) != list.end();
} PLR_SLOT_CATCH(false)

void PlrBackend::discordSettingToggle() try {
  // The initialization has to precede the activity update. The slot receives no on or off value,
  // so both directions of the toggle run the same two steps.
  dcrdInit();
  dcrdUpdateActivity(plrCtx()->foregroundPackage);
} PLR_SLOT_CATCH()

void PlrBackend::androidSoundWhileTappingToggle(bool toggleState) try { gcallEnableClickSoundRpc(toggleState); } PLR_SLOT_CATCH()

bool PlrBackend::canAccessWindowsFolder() try { return plrCanAccessWindowsFolder(); } PLR_SLOT_CATCH(false)

void PlrBackend::setAccessWindowsFolder(bool enable) try { plrSetAccessWindowsFolder(enable); } PLR_SLOT_CATCH()

void PlrBackend::instanceConfigChanged() try { plrNotifyInstanceConfigChanged(); } PLR_SLOT_CATCH()

int PlrBackend::getInstancesCount() try { return static_cast<int>(confGetInstanceNames().size()); } PLR_SLOT_CATCH(0)

// ---- Shortcuts and cursor ----

QString PlrBackend::getShortcutCombo() try {
  return QString::fromStdString(plrShortcutGetCombo());
} PLR_SLOT_CATCH(QString())

void PlrBackend::shake() try { plrShake(); } PLR_SLOT_CATCH()

void PlrBackend::revertDefaultShortcuts(QList<QString> confProp) try {
  // The strings are configuration keys. plrRevertDefaultShortcuts calls confDiscard before it
  // restores them, commits these keys alone and then rereads the shortcut list, even when the
  // commit fails.
  std::vector<std::string> keys;
  for (const QString& key : confProp) keys.push_back(plrUtf8(key));
  plrRevertDefaultShortcuts(keys);
} PLR_SLOT_CATCH()

// The other instances read the shortcuts again too: the boss key is one combination for all of them.
void PlrBackend::updateShortcutList() try {
  // This instance rereads its list first. The false below means not only the current instance, so
  // the reload goes out to the others as well.
  plrShortcutListReinit();
  plrReloadConfInAllInstances(false);
} PLR_SLOT_CATCH()

void PlrBackend::shortcutsEditingMode(bool enable) try { plrShortcutSetEditingMode(enable); } PLR_SLOT_CATCH()

QString PlrBackend::getDisplayComboFromNameCombo(QString nameCombo) try {
  return plrDisplayComboFromNameCombo(nameCombo);
} PLR_SLOT_CATCH(QString())

void PlrBackend::setMouseCursor(QString cursorStyle) try {
  // A hidden cursor stays hidden; the style is set when it shows again.
  if (plrSidebarCursorStyleChangeAllowed()) plrSetMouseCursor(plrUtf8(cursorStyle));
} PLR_SLOT_CATCH()

void PlrBackend::setPinToTop(bool isTopmost) try {
  kmmOverlaySetStaysOnTop(isTopmost);
  // The overlay and the ad are separate windows, so each must be told or one would end up behind
  // the pinned player. The shared pointer keeps the ad object alive during the call, and having no
  // ad is normal.
  if (const std::shared_ptr<IPlrAds> ads = plrInterstitialAds()) ads->setAdUiStaysOnTop(isTopmost);
} PLR_SLOT_CATCH()

void PlrBackend::setMainWindowGeometryOnMaximized(int x, int y, int width, int height) try {
  plrApplyMaximizedGeometry(x, y, width, height);
} PLR_SLOT_CATCH()

void PlrBackend::logUIAction(QString buttonLocation, QString buttonName) try {
  // XLOG_I takes printf formats, unlike the brace formats of XLOGF_E, so the strings must be
  // passed as char pointers. Their temporary byte arrays last until the statement ends.
  XLOG_I("%s: %s clicked", buttonLocation.toUtf8().constData(), buttonName.toUtf8().constData());
} PLR_SLOT_CATCH()

// ---- Devices and gamepads ----

void PlrBackend::setSpeakerDevice(int deviceId) try { plrSelectSpeakerDevice(deviceId); } PLR_SLOT_CATCH()

void PlrBackend::setMicrophoneDevice(int deviceID) try { plrSelectMicrophoneDevice(deviceID); } PLR_SLOT_CATCH()

void PlrBackend::plrGamepadDetectionToggle(bool enable) try { plrToggleGamepadDetection(enable); } PLR_SLOT_CATCH()

void PlrBackend::plrSetNativeGamepadMode(int nativeGamepadMode) try {
  // Mode 2 means as the app wants and is replaced by the app's own flag: with nativeGamepadMode
  // set it becomes 1, otherwise 0. When "lkv.enable_gamepad_detection" is off nothing is sent, and
  // plrToggleGamepadDetection applies the configured mode once detection is switched on.
  plrApplyNativeGamepadMode(nativeGamepadMode);
} PLR_SLOT_CATCH()

void PlrBackend::getTranslatedImage() try { plrSidebarTranslateScreen(); } PLR_SLOT_CATCH()

void PlrBackend::setDeviceModelIndices() try { plrSetDeviceModelIndices(); } PLR_SLOT_CATCH()

void PlrBackend::requestSetVolume(bool isMuted, int volume, int maxVolume) try {
  mnsOnUiVolumeSetEvent(isMuted, volume, maxVolume);
} PLR_SLOT_CATCH()

void PlrBackend::enableMuteModeForRunningInstances(bool mute) try { plrMuteAllInstances(mute); } PLR_SLOT_CATCH()

// ---- Guest activities ----

void PlrBackend::openLocationProvider() try {
  gcallLaunchActivityRpc("com.location.provider", "com.location.provider.MapsActivity", "");
} PLR_SLOT_CATCH()

void PlrBackend::launchApp(QString pkgName, QString activity) try {
  gcallLaunchActivityRpc(plrUtf8(pkgName).c_str(), plrUtf8(activity).c_str(), "");
} PLR_SLOT_CATCH()

void PlrBackend::launchAppStore(QString store, QString packageName, QString extraData, QString source) try {
  gcallLaunchAppStoreRpc(plrUtf8(store).c_str(), plrUtf8(packageName).c_str(), plrUtf8(extraData).c_str(),
                         plrUtf8(source).c_str());
} PLR_SLOT_CATCH()

void PlrBackend::launchLarkvaleX(QString param) try { plrLaunchLarkvaleX(plrUtf8(param)); } PLR_SLOT_CATCH()

double PlrBackend::getAspectedRatio() try { return static_cast<double>(plrCtx()->aspectRatio); } PLR_SLOT_CATCH(0.0)

void PlrBackend::launchAndArrangeAllInstances() try { plrLaunchAndArrangeAllInstances(); } PLR_SLOT_CATCH()

void PlrBackend::showRawModeWarningPopup() try { plrSidebarShowRawModeWarning(); } PLR_SLOT_CATCH()

void PlrBackend::onRestoreOrientation() try { plrOnOrientationChanged(plrCtx()->orientation, false); } PLR_SLOT_CATCH()

void PlrBackend::openClipForgeOnLarkvaleX() try { launchLarkvaleX(QStringLiteral("-clipforge")); } PLR_SLOT_CATCH()

bool PlrBackend::isClipForgeButtonVisble() try { return plrIsClipForgeButtonVisible(); } PLR_SLOT_CATCH(false)

void PlrBackend::toggleSignInOnGameLaunchPopup(bool enable) try { plrToggleSignInOnGameLaunchPopup(enable); } PLR_SLOT_CATCH()

bool PlrBackend::isMobaCursorSupported() try { return plrCtx()->appCursorType == "moba"; } PLR_SLOT_CATCH(false)

// ---- User data ----

bool PlrBackend::showDiskOptimizationSetting() try { return !plrCtx()->allDataDisksVhdx; } PLR_SLOT_CATCH(false)

int PlrBackend::computeOptimizationSpaceRequired() try { return plrComputeOptimizationSpaceRequired(); } PLR_SLOT_CATCH(0)

bool PlrBackend::isOptimizationSpaceAvailable(int sizeRequired) try {
  // The size is in MiB and the free space must exceed it. Free bytes are cut down to whole MiB, so
  // with 500 required, 500.9 MiB free counts as 500 and gives false, while 501 gives true. Free
  // space that cannot be read also gives false.
  return plrIsOptimizationSpaceAvailable(sizeRequired);
} PLR_SLOT_CATCH(false)

void PlrBackend::launchDiskOptimization(QString instance) try {
  // The hint goes before the tool starts. That slot catches its own exceptions, so a marker that
  // cannot be deleted does not stop the launch.
  removeDiskOptimizationOnboarding();
  plrLaunchDiskOptimization(plrUtf8(instance));
} PLR_SLOT_CATCH()

void PlrBackend::removeDiskOptimizationOnboarding() try {
  // The inner try is needed because the slot's own guard would return at once and skip the
  // property change below. With it, a locked marker file is only logged and the hint still
  // disappears; the marker then brings the hint back when the next PlrBackend is constructed.
  try {
    plrRemoveDiskOptimizationMarker();
  } catch (const std::exception& e) {
    plrSlotFailed(__func__, e.what());  // the hint still goes: the user has answered it
  }
  pDiskOptimizationOnboarding_ = false;
  emit diskOptimizationOnboardingChanged();
} PLR_SLOT_CATCH()

QString PlrBackend::getDataDrive() try { return plrGetDataDrive(); } PLR_SLOT_CATCH(QString())

void PlrBackend::reloadConfInAllInstances(bool reloadForCurrentInstanceOnly) try {
  plrReloadConfInAllInstances(reloadForCurrentInstanceOnly);
} PLR_SLOT_CATCH()

// ---- Camera, ads, quests, onboarding ----

void PlrBackend::setCameraDevice(int index, QString) try { plrSelectCameraDevice(index); } PLR_SLOT_CATCH()

QString PlrBackend::getCameraDeviceInfo(int index) try { return plrGetCameraDeviceName(index); } PLR_SLOT_CATCH(QString())

bool PlrBackend::isCameraSupported(int, QString) try { return true; } PLR_SLOT_CATCH(true)

void PlrBackend::handleAdsClick(bool close) try {
  if (const std::shared_ptr<IPlrAds> ads = plrInterstitialAds()) ads->handleAdsClick(close);
  else XLOG_W("%s: no ad object", __func__);
  // Closing the ad is one of the moments to offer the full-screen hint, and it counts even when
  // there was no ad object to tell. A click that leaves the ad open offers nothing.
  if (close) showFullScreenBlurb();
} PLR_SLOT_CATCH()

void PlrBackend::onQuestIconClick(QString source, QString extras) try {
  plrOnQuestIconClick(plrUtf8(source), plrUtf8(extras));
} PLR_SLOT_CATCH()

void PlrBackend::checkQuestAvailability() try { plrCheckQuestAvailability(); } PLR_SLOT_CATCH()

void PlrBackend::sendPopupStats(QString popupType, QString eventType, QString package, QString popupUrl,
                                QString arg1) try {
  cldSendPopupStats(popupType.toStdString(), eventType.toStdString(), package.toStdString(), popupUrl.toStdString(),
                    arg1.toStdString());
} PLR_SLOT_CATCH()

void PlrBackend::sendInterfaceScalingStat(QString oldUiScaleFactor) try {
  plrSendInterfaceScalingStat(oldUiScaleFactor);
} PLR_SLOT_CATCH()

void PlrBackend::launchDataManagerBinary(QString param) try { plrLaunchDataManager(plrUtf8(param)); } PLR_SLOT_CATCH()

void PlrBackend::destroyOnboardingPopup() try {
  plrOnboardingPostCloseWindow();
  // The call can be repeated freely: plrShowFullScreenBlurb makes its own checks and returns early
  // once the hint has been shown, while the window is in full screen or when the front app is not
  // cached.
  showFullScreenBlurb();
} PLR_SLOT_CATCH()

void PlrBackend::doNotShowOnboardingAgain() try { plrOnboardingDoNotShowAgain(true); } PLR_SLOT_CATCH()

void PlrBackend::onNotificationBarButtonClicked(QString notificationJson) try {
  plrOnNotificationBarButtonClicked(plrUtf8(notificationJson));
} PLR_SLOT_CATCH()

void PlrBackend::sendNotificationBarStats(QString event, QString notificationJson) try {
  plrSendNotificationBarStats(plrUtf8(event), plrUtf8(notificationJson));
} PLR_SLOT_CATCH()

void PlrBackend::sendDisplayAdsStats(QString eventType, QString arg1, QString arg2, QString arg3, QString arg4) try {
  // The package is filled in here from the app now in the front; QML passes only the event and its
  // arguments.
  cldSendDisplayAdStats(eventType.toStdString(), plrCtx()->foregroundPackage, arg1.toStdString(), arg2.toStdString(),
                        arg3.toStdString(), arg4.toStdString());
} PLR_SLOT_CATCH()

// ---- Orientation and full-screen launch ----

void PlrBackend::setGameOrientation(QString orientation) try { plrSetGameOrientation(plrUtf8(orientation)); } PLR_SLOT_CATCH()

namespace {
// Tells whether the front app has a cache record for the per-app settings to work on. With no app
// in the front, no cache or an unknown package the answer is false, and the orientation and
// full-screen settings both report themselves as unavailable.
bool plrForegroundAppIsCached() {
  const std::string package = plrCtx()->foregroundPackage;
  AppcInstance* cache = appcGetInstance();
  AppcAppInfo info;
  return !package.empty() && cache && cache->getApp(package, info) == 0;
}
}  // namespace

bool PlrBackend::isGameOrientationSupported() try { return plrForegroundAppIsCached(); } PLR_SLOT_CATCH(false)

void PlrBackend::setAirplaneModeSetting(bool isAirplaneModeActive) try {
  plrSidebarSetAirplaneMode(isAirplaneModeActive);
} PLR_SLOT_CATCH()

// The argument is not used: the page's list is saved whoever asks.
void PlrBackend::setAppLaunchInFullScreen(bool) try { plrSaveFullScreenSettings(); } PLR_SLOT_CATCH()

void PlrBackend::modifyFullScreenSetting(bool isFullScreen, bool isAllAppsClicked, QString appName) try {
  // Changes the list only. setAppLaunchInFullScreen has to follow to store the edit, or the next
  // populateFullScreenSettingModel replaces it with the cached value.
  plrModifyFullScreenSetting(isFullScreen, isAllAppsClicked, appName);
} PLR_SLOT_CATCH()

void PlrBackend::populateFullScreenSettingModel() try { plrPopulateGameSettingModel(); } PLR_SLOT_CATCH()

void PlrBackend::clearGameSettingsModel() try {
  // The rows go but the model object stays, so views remain attached and a later populate fills
  // the same model again. Switches not yet saved go with the rows.
  if (PlrGameSettingModel* model = plrCtx()->gameSettingViewModel) model->clear();
} PLR_SLOT_CATCH()

void PlrBackend::setLaunchInFullScreenForAppPkg(bool isFullScreen) try {
  // Goes straight to the cache, so no separate save is needed. The page's list is not touched and
  // shows the new value only after it is populated again.
  plrSetLaunchInFullScreenForForegroundApp(isFullScreen);
} PLR_SLOT_CATCH()

bool PlrBackend::getFullScreenSettingForApp(QString appPackage) try {
  // An empty package asks about the app in the front. False can mean switched off or not cached;
  // showFullScreenSetting tells the two apart for the front app.
  return plrGetFullScreenSettingForApp(plrUtf8(appPackage));
} PLR_SLOT_CATCH(false)

bool PlrBackend::showFullScreenSetting() try { return plrForegroundAppIsCached(); } PLR_SLOT_CATCH(false)

bool PlrBackend::isChargerWarningRequired() try { return plrIsChargerWarningRequired(); } PLR_SLOT_CATCH(false)

bool PlrBackend::getInstalledAppsCount() try {
  AppcInstance* cache = appcGetInstance();
  // Despite its name this answers yes or no: one cached app and thirty both give true, and a
  // missing cache gives false.
  return cache && !cache->getApps().empty();
} PLR_SLOT_CATCH(false)

int PlrBackend::getFullScreenAppsCount() try {
  PlrGameSettingModel* model = plrCtx()->gameSettingViewModel;
  // Counts the list's switches, not the cache's, so edits that are not saved yet are included.
  // Before the model exists the count is 0.
  return model ? model->getFullScreenCount() : 0;
} PLR_SLOT_CATCH(0)

void PlrBackend::sendGameSettingsStats(QString packages) try { plrSendGameSettingsStats(packages); } PLR_SLOT_CATCH()

void PlrBackend::showFullScreenBlurb() try { plrShowFullScreenBlurb(); } PLR_SLOT_CATCH()
