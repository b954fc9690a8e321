// The rest of the player as the fuzz target's request handlers see it: every call the handlers make
// lands here and reads the strings it is given (so the address sanitizer checks they lie inside their
// packet and end in their NUL), without a window, a guest or a configuration file. The player's state
// is "ready" and its guest has shown its first activity, so every handler runs its whole path.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appc/appc.h"
#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
#include "csm/csm.h"
#include "gcall/gcall.h"
#include "gcall/gcall_wait.h"
#include "imap/imap.h"
#include "mns/mns.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/windows/plr_backend.h"
#include "utl/utl_sem.h"

namespace {

volatile size_t g_touched;
void fuzzTouch(const char* s) {
  if (s) g_touched = g_touched + std::strlen(s);
}
void fuzzTouch(const std::string& s) { fuzzTouch(s.c_str()); }

struct FuzzConf {
  std::mutex mutex;
  std::map<std::string, std::string> values;
};
FuzzConf& fuzzConf() {
  static FuzzConf* conf = new FuzzConf;  // the guest worker may still run at exit
  return *conf;
}

}  // namespace

PlrContext::PlrContext() = default;

PlrContext* plrCtx() {
  static PlrContext* ctx = [] {
    auto* c = new PlrContext;
    c->firstActivityPromise.set_value(0);
    return c;
  }();
  return ctx;
}

PlrState plrGetState() { return PLR_STATE_READY; }
bool plrIsValidPackageName(const std::string& package) { return utlIsValidPackageName(package); }
void plrStopPlayer(bool, const std::string& reason, bool) { fuzzTouch(reason); }
uintptr_t plrShowMainWindow(bool) { return 0x1234; }
void plrToggleEcoMode(bool) {}
void plrSetMute(bool) {}
void plrResizeMainWindow(int, int, int, int) {}
void plrUpdateWindowTitle() {}
void plrShortcutListReinit() {}
void plrLaunchAppStore(const std::string& store, const std::string& package, const std::string& extras,
                       const std::string& source, bool) {
  fuzzTouch(store), fuzzTouch(package), fuzzTouch(extras), fuzzTouch(source);
}
void plrInstallApk(const std::string& apkPath, bool, const std::string& attemptId, const std::string& source) {
  fuzzTouch(apkPath), fuzzTouch(attemptId), fuzzTouch(source);
}
bool plrIsAppLaunchAllowed(const char* package, bool) {
  fuzzTouch(package);
  return true;
}
void plrInjectUiEvent(uint32_t) {}
void plrSetGuestVolume(bool, uint32_t, uint32_t) {}
void plrShowCheckEffectUpgrade(const std::string& uid, const std::string& token) { fuzzTouch(uid), fuzzTouch(token); }
// Work for the main thread runs at once: the fuzz target has no event loop.
bool plrPostToMain(std::function<void()> fn) {
  fn();
  return true;
}
bool plrPostToMainKeyed(std::string key, std::function<void()> fn) {
  fuzzTouch(key);
  fn();
  return true;
}
// No launcher is connected: a notice is built (its strings read) and sent nowhere.
void plrNotifyLauncher(const std::function<void(IpcClient*)>& send) { send(nullptr); }
void plrOnGetShareData(const std::string& csid, const std::string& package) { fuzzTouch(csid), fuzzTouch(package); }
void plrRefreshFennixAccount() {}
void PlrBackend::setPlayerLocale(QString, QString) {}

AppcInstance* appcGetInstance() { return nullptr; }
void bridgeOnInstanceConfigurationChangedRpc(IpcClient*, const char* instance) { fuzzTouch(instance); }
// The monitor's notice has a decoder of its own; here every packet that is no player request is refused.
bool csmDecode(QLocalSocket*, const uint8_t*, uint32_t, uint8_t*, uint32_t) { return false; }
// No other instance runs: a sync's start, stop and pause are refused before the macro module.
int csmGetInstancePid(const std::string&) { return 0; }
std::vector<std::pair<std::string, uint32_t>> csmGetInstanceStates() { return {}; }
std::set<std::string> confGetInstanceNames() { return {}; }

int confReload() { return 0; }
std::string confGetString(const std::string& key) {
  std::lock_guard<std::mutex> lock(fuzzConf().mutex);
  return fuzzConf().values[key];
}
int confSetString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(fuzzConf().mutex);
  fuzzConf().values[key] = value;
  return 0;
}
int confSetBool(const std::string& key, bool value) { return confSetString(key, value ? "true" : "false"); }
// Values from a peer pass the directory's gate in the player; here every one is taken, so the handlers go on.
int confSetStringUnsafe(const std::string& key, const std::string& value, bool) { return confSetString(key, value); }

void gcallUninstallAppRpc(const char* package) { fuzzTouch(package); }
void gcallLaunchActivityRpc(const char* package, const char* activity, const char* extra) {
  fuzzTouch(package), fuzzTouch(activity), fuzzTouch(extra);
}
void gcallLaunchUrlRpc(const char* url) { fuzzTouch(url); }
void gcallLaunchAppStoreSearchRpc(const char* store, const char* query) { fuzzTouch(store), fuzzTouch(query); }
void gcallAffiliateTrackingForPackageRpc(const char* package, const char* source, const char* extra) {
  fuzzTouch(package), fuzzTouch(source), fuzzTouch(extra);
}
// The stand-in calls above never wait for a guest: no wait to abandon or wake.
void gcallSetWaitAbandoned(const std::atomic<bool>*) {}
void gcallWakeWaits() {}

int imapHandleKeyEvent(uint32_t, uint32_t, uint16_t) { return 0; }
int imapHandleReplayedKeyEvent(uint32_t, uint32_t, uint16_t) { return 0; }
int imapHandleMirroredKeyEvent(uint32_t, uint32_t, uint16_t) { return 0; }
int imapHandleEventMouse(int32_t, uint32_t, float, float, int32_t) { return 0; }
int imapSendText(const std::string& text) {
  fuzzTouch(text);
  return 0;
}
// No installed-apps cache (appcGetInstance answers none), so a launch reaches its fixed activities only.
int AppcInstance::getApp(const std::string&, AppcAppInfo&) { return -1; }

void mnsOnMacroLogsChanged() {}
void mnsOnMetaDataModified(std::shared_ptr<MnsMacroInfo>) {}
void mnsOnSyncStart(const char* source, const char* targets) { fuzzTouch(source), fuzzTouch(targets); }
void mnsOnSyncStop(const char* source) { fuzzTouch(source); }
void mnsOnSyncPauseResume(bool) {}
void mnsOnConfChanged() {}
// The mirrored requests reach their handlers whole.
bool mnsIsSyncTarget() { return true; }
void plrOnboardingReloadMetaData() {}
