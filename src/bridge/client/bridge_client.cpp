// Encoders of the launcher notices, written from one table that the tests' launcher also decodes by.
#include "bridge/client/bridge_client.h"

#include "xpl/xpl.h"

// Turns launcher notices into RPC messages. Each public bridge function passes its typed arguments
// to bridgeSend, which looks up the opcode in kBridgeNotices and hands the row's encoder name and
// signature to ipcSendRpcArgs. The table is indexed by opcode minus kBridgeFirst, so its rows must
// stay in opcode order without gaps. No state is kept between calls, and callers get no result.
static constexpr int kLogTag = XLOG_TAG_BRIDGE;

namespace {

// The name is stringized twice: BRIDGE_NOTICE(3001, OnAppUninstalled, "ss") becomes {3001,
// "OnAppUninstalled", "bridgeOnAppUninstalledRpc", "ss"}. The function that sends a notice must
// therefore be spelled bridge + name + Rpc for the encoder text to match it.
#define BRIDGE_NOTICE(op, name, sig) {op, #name, "bridge" #name "Rpc", sig}
// Signature letters follow the argument order of the sending function: s for text, i for int, d
// for double, b for bool. A changed parameter list needs the same change here.
constexpr BridgeNoticeInfo kBridgeNotices[] = {
    BRIDGE_NOTICE(3000, OnAppInstalled, "ssssissb"),
    BRIDGE_NOTICE(3001, OnAppUninstalled, "ss"),
    BRIDGE_NOTICE(3002, OnApkInstallCompleted, "sisss"),
    BRIDGE_NOTICE(3003, OnInstanceListUpdated, ""),
    BRIDGE_NOTICE(3004, InstallImageProgress, "sid"),
    BRIDGE_NOTICE(3005, OnCreateInstanceCompleted, "is"),
    BRIDGE_NOTICE(3006, OnInstanceConfigurationChanged, "s"),
    BRIDGE_NOTICE(3007, OnAppDisplayed, "ss"),
    BRIDGE_NOTICE(3008, OnAccountListUpdated, "ssi"),
    BRIDGE_NOTICE(3009, OnAffiliateTrackingCompleted, "ss"),
    BRIDGE_NOTICE(3010, OnFennixAccountsUpdated, ""),
    BRIDGE_NOTICE(3011, OnInstanceStateUpdated, "sis"),
};
#undef BRIDGE_NOTICE
// 3011 - 3000 + 1 requires 12 rows. This catches a missing or extra row, but not two rows that
// were swapped.
static_assert(sizeof kBridgeNotices / sizeof kBridgeNotices[0] == kBridgeLast - kBridgeFirst + 1);

// The opcode must have a table row, because the lookup result is used directly. Nothing here
// compares the argument types with the signature at compile time.
template <typename... Args>
void bridgeSend(IpcClient* client, uint32_t opcode, Args... args) {
  const BridgeNoticeInfo* info = bridgeGetNoticeInfo(opcode);
  // The account notice's e-mail address never reaches the log in clear.
  const uint32_t hiddenMask = opcode == BRIDGE_ON_ACCOUNT_LIST_UPDATED ? 1u << 1 : 0u;
  ipcSendRpcArgs(client, kLogTag, info->encoder, opcode, info->signature, hiddenMask, args...);
}
}  // namespace

const BridgeNoticeInfo* bridgeGetNoticeInfo(uint32_t opcode) {
  // Keeps the index inside the table: 3005 gives row 5, while 2999 and 3012 give null.
  if (opcode < kBridgeFirst || opcode > kBridgeLast) return nullptr;
  return &kBridgeNotices[opcode - kBridgeFirst];
}

void bridgeOnAppInstalledRpc(IpcClient* client, const char* instance, const char* package, const char* activity,
                             const char* appLabel, int versionCode, const char* versionName, const char* iconFile,
                             bool isUpdate) {
  bridgeSend(client, BRIDGE_ON_APP_INSTALLED, instance, package, activity, appLabel, versionCode, versionName, iconFile,
             isUpdate);
}
void bridgeOnAppUninstalledRpc(IpcClient* client, const char* instance, const char* package) {
  bridgeSend(client, BRIDGE_ON_APP_UNINSTALLED, instance, package);
}
void bridgeOnApkInstallCompletedRpc(IpcClient* client, const char* instance, int result, const char* apk,
                                    const char* detail, const char* source) {
  bridgeSend(client, BRIDGE_ON_APK_INSTALL_COMPLETED, instance, result, apk, detail, source);
}
void bridgeOnInstanceListUpdatedRpc(IpcClient* client) { bridgeSend(client, BRIDGE_ON_INSTANCE_LIST_UPDATED); }
void bridgeInstallImageProgressRpc(IpcClient* client, const char* image, int step, double progress) {
  bridgeSend(client, BRIDGE_INSTALL_IMAGE_PROGRESS, image, step, progress);
}
// The result comes before the instance here, matching the signature "is"; the other notices that
// name an instance put it first.
void bridgeOnCreateInstanceCompletedRpc(IpcClient* client, int result, const char* instance) {
  bridgeSend(client, BRIDGE_ON_CREATE_INSTANCE_COMPLETED, result, instance);
}
void bridgeOnInstanceConfigurationChangedRpc(IpcClient* client, const char* instance) {
  bridgeSend(client, BRIDGE_ON_INSTANCE_CONFIGURATION_CHANGED, instance);
}
void bridgeOnAppDisplayedRpc(IpcClient* client, const char* instance, const char* package) {
  bridgeSend(client, BRIDGE_ON_APP_DISPLAYED, instance, package);
}
// Bit 1 of the hidden mask in bridgeSend means the second argument, accounts. Moving that
// parameter without moving the bit would put it in the log.
void bridgeOnAccountListUpdatedRpc(IpcClient* client, const char* instance, const char* accounts, int count) {
  bridgeSend(client, BRIDGE_ON_ACCOUNT_LIST_UPDATED, instance, accounts, count);
}
void bridgeOnAffiliateTrackingCompletedRpc(IpcClient* client, const char* instance, const char* result) {
  bridgeSend(client, BRIDGE_ON_AFFILIATE_TRACKING_COMPLETED, instance, result);
}
void bridgeOnFennixAccountsUpdatedRpc(IpcClient* client) { bridgeSend(client, BRIDGE_ON_FENNIX_ACCOUNTS_UPDATED); }
void bridgeOnInstanceStateUpdatedRpc(IpcClient* client, const char* instance, int state, const char* lastError) {
  bridgeSend(client, BRIDGE_ON_INSTANCE_STATE_UPDATED, instance, state, lastError);
}
