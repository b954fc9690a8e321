// What the guest-call handlers share (calls into QML, the free-space query, the guest facts),
// the effect requests handed to the creator effects, and the hand-over of every handler to the
// guest-call module.
#include "plr/guest/plr_handlers.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QQuickWindow>
#include <QThread>
#include <QVariant>

#include <cstring>
#include <mutex>

#include <boost/json.hpp>

#include "cld/cld.h"
#include "conf/conf.h"
#include "effect/effect.h"
#include "hcall/hcall.h"
#include "plr/plr.h"
#include "plr/apps/plr_desktop_shortcuts.h"
#include "plr/promotions/plr_cloud_data.h"
#include "qst/qst.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// Turns requests from whatever thread a guest call arrives on into calls of QML functions on the
// main thread. A request copies its strings and arguments, is posted under a text key, and only
// when it runs is the function looked up by name and invoked. Requests for the main window pass
// through plrRunWhenShown as well, and those for the settings window find it at run time. The
// guest's volume facts sit behind one mutex, so setter and reader may be on different threads. The
// hook table filled at the end is how the guest-call module reaches the handlers, so it has to be
// handed over before hcallInit.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

struct PlrHandlerState {
  std::recursive_mutex mutex;
  PlrGuestFacts facts;
};

// Created on first use and never deleted, so a thread still calling in while the process exits
// finds the mutex alive.
PlrHandlerState& st() {
  static PlrHandlerState* s = new PlrHandlerState;
  return *s;
}

// Building a std::string from a null pointer is undefined, so optional C strings pass through here
// first. The result is the caller's own pointer, not a copy: anything posted must copy it into a
// std::string.
const char* text(const char* t) { return t ? t : ""; }

}  // namespace

void plrHandlersPostToMain(std::function<void()> fn) { plrPostToMain(std::move(fn)); }

void plrHandlersPostToMainWindow(const std::string& kind, std::function<void()> fn) {
  const QCoreApplication* app = QCoreApplication::instance();
  // On any other thread, or without an application object, the request goes straight to
  // plrRunWhenShown below.
  if (app && QThread::currentThread() == app->thread()) {
    // Asked on the main thread (at the start, before the main window exists): a later turn decides and
    // runs it, in one turn, so the window made meanwhile gets the call.
    plrPostToMainKeyed(kind, [kind, fn = std::move(fn)]() mutable { plrRunWhenShown(kind, std::move(fn)); });
    return;
  }
  plrRunWhenShown(kind, std::move(fn));
}

namespace {
// Main thread: calls the function `name` of target with the arguments as QVariants.
void plrInvokeQml(QObject* target, const std::string& name, const QVariantList& args) {
  const QMetaObject* meta = target->metaObject();
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    // Name and argument count must both match: a call with two arguments passes over a
    // one-parameter function of the same name.
    if (method.name() != name.c_str() || method.parameterCount() != args.size()) continue;
    QVariant a[5];
    for (int k = 0; k < args.size() && k < 5; ++k) a[k] = args[k];
    // An empty QGenericArgument ends the argument list, so with two arguments arg(2) to arg(4)
    // count as absent. Q_ARG only points into the array a, which therefore has to outlive the
    // invoke; the direct connection makes sure of that by running the function before invoke
    // returns.
    auto arg = [&](int k) { return k < args.size() ? Q_ARG(QVariant, a[k]) : QGenericArgument(); };
    method.invoke(target, Qt::DirectConnection, arg(0), arg(1), arg(2), arg(3), arg(4));
    return;
  }
  XLOG_D("%s: %s has no function %s", "plrHandlersCallQml", target->objectName().toUtf8().constData(), name.c_str());
}
}  // namespace

namespace {
// A missing object or child ends the call silently; only a missing function is logged, by
// plrInvokeQml.
void callQmlNow(QObject* obj, const std::string& child, const std::string& name, const QVariantList& args) {
  if (!obj) return;
  QObject* target = child.empty() ? obj : obj->findChild<QObject*>(QString::fromStdString(child));
  if (target) plrInvokeQml(target, name, args);
}
}  // namespace

void plrHandlersCallQml(QObject* obj, const char* child, const char* name, QVariantList args) {
  if (!obj) return;
  // The main window is diverted because its calls wait until the user can see it, and its pointer
  // is read again when the call runs.
  if (obj == plrCtx()->mainWindow) {
    plrHandlersCallMainWindow(child, name, std::move(args));
    return;
  }
  // Address, child and function make up the key, but the arguments do not, so two calls of one
  // function on one object share it whatever they carry. An object at address 4096 with a null
  // child and the function fX gives "qml 4096 .fX".
  const std::string kind = "qml " + std::to_string(reinterpret_cast<uintptr_t>(obj)) + " " + text(child) + "." + name;
  // obj travels as a bare pointer, so the caller must be sure it still exists when the main thread
  // gets to the call.
  plrPostToMainKeyed(kind, [obj, child = std::string(text(child)), name = std::string(name), args = std::move(args)] {
    callQmlNow(obj, child, name, args);
  });
}

// The camera prompt, which passes no child, ends up here under the key "main window
// .fShowMultipleCameraDetectedPrompt". name must not be null; child may be.
void plrHandlersCallMainWindow(const char* child, const char* name, QVariantList args) {
  // What the main window is asked (its popups among it) waits for the user to see the window.
  const std::string kind = std::string("main window ") + text(child) + "." + name;
  plrHandlersPostToMainWindow(kind, [child = std::string(text(child)), name = std::string(name), args = std::move(args)] {
    callQmlNow(plrCtx()->mainWindow, child, name, args);
  });
}

void plrHandlersCallSettingsWindow(const char* name, QVariantList args) {
  plrPostToMainKeyed(std::string("settings window.") + name, [name = std::string(name), args = std::move(args)] {
    callQmlNow(plrCtx()->settingsWindow, std::string(), name, args);
  });
}

QObject* plrFindSettingsItem(const char* objectName) {
  QObject* settings = plrCtx()->settingsWindow;
  if (!settings) return nullptr;
  const QString name = QString::fromLatin1(objectName);
  if (QObject* child = settings->findChild<QObject*>(name)) return child;
  // The window's pages come from a repeater of loaders, so they are not its children as objects: the
  // window names a loaded page through its fPageNamed.
  QVariant page;
  // Asking for the method first avoids the warning Qt prints when invokeMethod finds no such
  // function. An untyped QML parameter appears as QVariant in the signature.
  if (settings->metaObject()->indexOfMethod("fPageNamed(QVariant)") < 0 ||
      !QMetaObject::invokeMethod(settings, "fPageNamed", Qt::DirectConnection, Q_RETURN_ARG(QVariant, page),
                                 Q_ARG(QVariant, name)))
    return nullptr;
  // An answer that holds no object converts to null, the same result as a window that is not open.
  return page.value<QObject*>();
}

void plrHandlersCallSettingsItem(const char* page, const char* name, QVariantList args,
                                 std::function<void()> notOpen) {
  // The page is looked up inside the posted work, so one closed in the meantime leads to notOpen,
  // also on the main thread. A page that is open but lacks the function only gets the log line;
  // notOpen does not run.
  plrPostToMainKeyed(std::string("settings ") + page + "." + name, [page = std::string(page), name = std::string(name),
                                                                    args = std::move(args), notOpen = std::move(notOpen)] {
    if (QObject* item = plrFindSettingsItem(page.c_str()))
      plrInvokeQml(item, name, args);
    else if (notOpen)
      notOpen();
  });
}

std::string plrMaskSecret(const char* t) {
  // Keep only whether there was something: the length alone already says too much of short ids.
  return (t && *t) ? "xxxxx" : "";
}

// Returns a copy taken under the lock, so the caller can read it at leisure without holding
// anything.
PlrGuestFacts plrGetGuestFacts() {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  return st().facts;
}

// All three values change under one lock, so a reader never pairs a new volume with an old
// maximum.
void plrSetGuestVolumeFacts(bool mute, int volume, int maxVolume) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.volumeMute = mute;
  st().facts.volume = volume;
  st().facts.maxVolume = maxVolume;
}

int plrOnEffectControl(int code, const char* name, const char* data) {
  // The code is logged as unsigned: -1 from the guest shows as 4294967295, while the effect module
  // receives the int unchanged.
  XLOGF_D("{}: code: {}, name: {}, data: {}", __func__, static_cast<uint32_t>(code), name ? name : "", data ? data : "");
  return effectOnEffectControl(code, name ? name : "", data ? data : "");
}

void plrHcallSendEngineBootStats(const char* step, const char* status) { cldSendEngineBootStats(text(step), text(status)); }
void plrHcallSendLoginCompletedStats(const char* emailId) { cldSendLarkvaleLoginCompletedStats(text(emailId)); }
void plrHcallReadQuest(const char* rule) {
  XLOG_I("%s : rule = %s ", __func__, text(rule));
  // A text that is no JSON is a null value: the quest reader reports it.
  boost::system::error_code ec;
  // The overload with an error code reports bad text through ec instead of throwing into the guest
  // call.
  boost::json::value quest = boost::json::parse(text(rule), ec);
  if (ec) quest = nullptr;
  // The parsed value is moved into the task, which therefore does not depend on the rule pointer
  // after this handler returns.
  hcallQueueTask([quest = std::move(quest)] { qstReadQuest(quest); });
}
void plrHcallSetUsageStatsInterval(int secs) { setUpdateInterval(secs); }
// Without the test, the cast to unsigned would turn -1 into 4294967295 milliseconds.
void plrHcallGamepadVibrate(int durationMs) {
  // A negative length from the guest vibrates for no time at all.
  uiGamepadVibrate(durationMs > 0 ? static_cast<uint32_t>(durationMs) : 0);
}

// Stops the build if the two headers ever number Ready differently, since plrHcallGetState hands
// the state over as a plain int.
static_assert(kPlrHcallStateReady == kHcallPlayerStateReady);

void plrHcallRegisterHandlers() {
  HcallPlayerHooks h;
  h.plrGetPropsHcall = plrGetPropsHcall;
  h.plrGetTimeZoneHcall = plrGetTimeZoneHcall;
  // Takes the Hcall variant, although the hook's name lacks the suffix: that one is meant for the
  // VM engine's thread and leaves stopping an app to the guest-call worker.
  h.plrIsAppLaunchAllowed = plrIsAppLaunchAllowedHcall;
  h.plrOnCursorLocationChangedHcall = plrOnCursorLocationChangedHcall;
  h.plrLaunchLvxHcall = plrLaunchLvxHcall;
  h.plrHcallGetState = plrHcallGetState;
  h.plrInitInputDebuggingStatusHcall = plrInitInputDebuggingStatusHcall;
  h.plrOnImeChangedHcall = plrOnImeChangedHcall;
  h.plrInitVolumeHcall = plrInitVolumeHcall;
  h.plrSyncInstalledAppsHcall = plrSyncInstalledAppsHcall;
  h.plrOnOrientationChangedHcall = plrOnOrientationChangedHcall;
  h.plrOnTextEditModeChangedHcall = plrOnTextEditModeChangedHcall;
  h.plrOnActivityDisplayedHcall = plrOnActivityDisplayedHcall;
  h.plrOnScreenshotSavedHcall = plrOnScreenshotSavedHcall;
  h.plrOnAppInstalledHcall = plrOnAppInstalledHcall;
  h.plrOnAppUninstalledHcall = plrOnAppUninstalledHcall;
  h.plrExportFilesHcall = plrExportFilesHcall;
  h.plrOnStartImportFilesClickedHcall = plrOnStartImportFilesClickedHcall;
  h.plrOnStartExportFilesClickedHcall = plrOnStartExportFilesClickedHcall;
  h.plrSetClipboardTextHcall = plrSetClipboardTextHcall;
  h.plrOnVolumeChangedHcall = plrOnVolumeChangedHcall;
  h.plrOnGoogleLoginCompletedHcall = plrOnGoogleLoginCompletedHcall;
  h.plrSetAppConfigDbParamsHcall = plrSetAppConfigDbParamsHcall;
  h.plrOnGoogleAccountListUpdatedHcall = plrOnGoogleAccountListUpdatedHcall;
  h.plrCreateDesktopShortcutHcall = plrCreateDesktopShortcutHcall;
  h.plrOnGetAvailableFennixAccountsHcall = plrOnGetAvailableFennixAccountsHcall;
  h.plrOnFennixAccountAddedHcall = plrOnFennixAccountAddedHcall;
  h.plrOnFennixAccountRemovedHcall = plrOnFennixAccountRemovedHcall;
  h.plrOnSetDeviceProfileCompletedHcall = plrOnSetDeviceProfileCompletedHcall;
  h.plrOnSetLocaleCompletedHcall = plrOnSetLocaleCompletedHcall;
  h.plrOnRootDeviceCompletedHcall = plrOnRootDeviceCompletedHcall;
  h.plrOnEnableInputDebuggingCompletedHcall = plrOnEnableInputDebuggingCompletedHcall;
  h.plrOnInstallApkCompletedHcall = plrOnInstallApkCompletedHcall;
  h.plrOnEnableAdbCompletedHcall = plrOnEnableAdbCompletedHcall;
  h.plrOnClearAppDataCompletedHcall = plrOnClearAppDataCompletedHcall;
  h.plrOnImportFilesCompletedHcall = plrOnImportFilesCompletedHcall;
  h.plrOnAppNotificationReceivedHcall = plrOnAppNotificationReceivedHcall;
  h.plrOnConsoleModeStateChangedHcall = plrOnConsoleModeStateChangedHcall;
  h.plrOnEffectControl = plrOnEffectControl;
  h.plrOnAffiliateTrackingCompletedHcall = plrOnAffiliateTrackingCompletedHcall;
  h.plrSetMouseActionHcall = plrSetMouseActionHcall;
  h.plrOnDifferentImagePkgClickedHcall = plrOnDifferentImagePkgClickedHcall;
  h.plrOnCustomAppOrientationCompletedHcall = plrOnCustomAppOrientationCompletedHcall;
  // Separate from plrCreateDesktopShortcutHcall above, which answers the guest's own request; the
  // two hooks are easily swapped by name.
  h.plrCreateDesktopShortcut = plrCreateDesktopShortcut;
  h.plrRemoveDesktopShortcuts = plrRemoveDesktopShortcuts;
  h.plrHcallSendEngineBootStats = plrHcallSendEngineBootStats;
  h.plrHcallSendLoginCompletedStats = plrHcallSendLoginCompletedStats;
  h.plrHcallReadQuest = plrHcallReadQuest;
  h.plrHcallSetUsageStatsInterval = plrHcallSetUsageStatsInterval;
  h.plrHcallGamepadVibrate = plrHcallGamepadVibrate;
  h.plrMaskSecret = plrMaskSecret;
  // Handed over only once every assignment above is done, so the module is never given a
  // half-filled table.
  hcallSetPlayerHooks(h);
}
