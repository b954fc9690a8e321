// The work behind the settings pages' calls that must reach more than the configuration: the settings
// window object, the cloud's device profiles and update check, shared folders, statistics, the audio
// and camera pick, gamepad detection and native mode, and the shortcut keys. PlrBackend's slots call
// these; all of them run on the main thread except the cloud answers.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QVariant>
#include <QWindow>

#include <boost/json.hpp>

#include <cmath>
#include <mutex>

#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr/settings/plr_settings.h"
#include "xpl/xbuild.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr int64_t kDeviceProfilePauseUs = 200000;

// The body's "success" is the JSON true.
bool plrDeviceProfileSucceeded(int error, const std::string& body) {
  if (error != 0) return false;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* success = v.as_object().if_contains("success");
  return success && success->is_bool() && success->as_bool();
}

// "lkv.enable_native_gamepad" or the argument, with 2 (as the app wants) replaced by the app's flag.
uint32_t plrEffectiveGamepadMode(int mode) {
  if (mode == 2) return plrCtx()->nativeGamepadMode ? 1u : 0u;
  return static_cast<uint32_t>(mode);
}

}  // namespace

void plrSetSettingsWindowObject() {
  PlrContext* ctx = plrCtx();
  if (ctx->settingsWindow) return;
  if (ctx->mainWindow)
    ctx->settingsWindow = ctx->mainWindow->findChild<QWindow*>(QStringLiteral("settingsWindow"));
  if (!ctx->settingsWindow) XLOG_E("%s: settings window object not found!!", "setSettingsWindowObject");
}

void plrRequestDeviceProfiles() {
  plrSetSettingsWindowObject();
  cldGetDeviceProfileListAsync([](int error, const std::string& body) {
    const bool ok = plrDeviceProfileSucceeded(error, body);
    // The pause runs on the timer thread, so an answer that comes on the main thread does not hold it.
    xtimerAdd(kDeviceProfilePauseUs, [ok, body] {
      if (ok)
        plrHandlersCallSettingsItem("deviceProfile", "fSetDeviceProfile", {QString::fromStdString(body)}, nullptr);
      else
        plrHandlersCallSettingsItem("deviceProfile", "fDeviceProfileReceiveFailed", {}, nullptr);
    });
  });
}

void plrCheckForUpdate() {
  cldCheckUpgradeAsync([](int error, const std::string& body) {
    XLOG_I("check for update in plr11 %d ", error);
    plrHandlersCallSettingsItem("aboutSettings", "fCheckForUpdateCallback", {error, QString::fromStdString(body)},
                                nullptr);
  });
}

bool plrCanAccessWindowsFolder() {
  for (const std::string& folder : confGetList("lkv.shared_folders"))
    if (folder == "Documents" || folder == "Pictures") return true;
  return false;
}

void plrSetAccessWindowsFolder(bool enable) {
  confSetListString("lkv.shared_folders",
                    enable ? "Documents,Pictures,InputMapper,LkvSharedFolder" : "InputMapper,LkvSharedFolder");
}

void plrToggleSignInOnGameLaunchPopup(bool enable) {
  cldSendClientMiscStats("settings", "Preferences", std::string("ToggleSignInWithGoogle_") + (enable ? "ON" : "OFF"),
                         LKV_VERSION, LKV_EDITION, confGetString("lkv.country"), "", "", "");
  gcallEnableSignInPopupRpc(enable);
}

void plrSendInterfaceScalingStat(const QString& oldUiScaleFactor) {
  bool isNumber = false;
  const double old = oldUiScaleFactor.toDouble(&isNumber);
  QQuickWindow* window = plrCtx()->mainWindow;
  // The ratio divides by the old factor: a factor that is not a positive number gives no record.
  if (!isNumber || !(old > 0.0) || !window) {
    XLOG_W("%s: no record for the old scale factor \"%s\"", "sendInterfaceScalingStat",
           oldUiScaleFactor.toUtf8().constData());
    return;
  }
  const double ratio = window->devicePixelRatio();
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  const std::string ratioText = fmt::format("{:f}", ratio / old);
  const std::string widthText = fmt::format("{:f}", std::round(available.width() * old));
  const std::string heightText = fmt::format("{:f}", std::round(available.height() * old));
  cldSendSettingStats("display_settings", "interface_scaling", confGetString("lkv.ui_scale_factor"), widthText,
                      heightText, ratioText, "");
}

// ---- Audio and camera ----

void plrSetDeviceModelIndices() {
  PlrContext* ctx = plrCtx();
  plrDeviceListSelectAudio(ctx->outputDevicesModel, QString::fromStdString(confGetString("lkv.speaker_device")));
  plrDeviceListSelectAudio(ctx->inputDevicesModel, QString::fromStdString(confGetString("lkv.microphone_device")));
  plrDeviceListSelectCamera(ctx->cameraDevicesModel, QString::fromStdString(confGetInstanceString("camera_device")));
}

void plrSelectSpeakerDevice(int row) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  plrDeviceListSelectAudio(ctx->outputDevicesModel, QString::fromStdString(confGetString("lkv.speaker_device")));
  plrSetAudioDeviceId(plrDeviceListLineId(ctx->outputDevicesModel, row), true);
}

void plrSelectMicrophoneDevice(int row) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  plrDeviceListSelectAudio(ctx->inputDevicesModel, QString::fromStdString(confGetString("lkv.microphone_device")));
  // Mapped like the speaker, so the device the list shows is the device used.
  plrSetAudioDeviceId(plrDeviceListLineId(ctx->inputDevicesModel, row), false);
}

void plrSelectCameraDevice(int row) {
  PlrContext* ctx = plrCtx();
  plrDeviceListSelectCamera(ctx->cameraDevicesModel, QString::fromStdString(confGetInstanceString("camera_device")));
  const QString name = plrDeviceListCameraName(ctx->cameraDevicesModel, row);
  plrSetCameraName(name);
  plrSendCameraStats("camera_selected", "", name.toUtf8().toStdString(), "", "", "", "", "", "");
}

QString plrGetCameraDeviceName(int row) { return plrDeviceListCameraName(plrCtx()->cameraDevicesModel, row); }

// ---- Gamepads ----

void plrToggleGamepadDetection(bool enable) {
  imapSetGamepadDetectionEnabled(enable);
  const uint32_t mode = plrEffectiveGamepadMode(confGetI32("lkv.enable_native_gamepad"));
  if (enable) ImapSetGamepadMode(mode);
  gcallSetGamepadStateRpc(enable && mode != 0);
}

void plrApplyNativeGamepadMode(int nativeGamepadMode) {
  const uint32_t mode = plrEffectiveGamepadMode(nativeGamepadMode);
  if (!confGetBool("lkv.enable_gamepad_detection")) return;
  ImapSetGamepadMode(mode);
  gcallSetGamepadStateRpc(mode != 0);
}

// ---- Shortcuts ----

void plrRevertDefaultShortcuts(const std::vector<std::string>& keys) {
  XLOG_I("%s: Restoring default shortcuts", "revertDefaultShortcuts");
  confDiscard();
  for (const std::string& key : keys) confRestorePropDefault(key);
  if (int rc = confCommitKeys(keys); rc != 0) XLOG_E("%s: commit failed: %d", "revertDefaultShortcuts", rc);
  plrShortcutListReinit();
}

QString plrDisplayComboFromNameCombo(const QString& nameCombo) {
  // Read by the same grammar as the shortcuts match it, so that the page shows what a press runs.
  const std::u16string_view chars(reinterpret_cast<const char16_t*>(nameCombo.utf16()),
                                  static_cast<size_t>(nameCombo.size()));
  return QString::fromStdString(uiKeyComboDisplayText(uiKeyComboFromText(chars)));
}
