// Encoders of the launcher notices, written from one table that the tests' launcher also decodes by.
#include "bridge/client/bridge_client.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_BRIDGE;

namespace {

#define BRIDGE_NOTICE(op, name, sig) {op, #name, "bridge" #name "Rpc", sig}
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
static_assert(sizeof kBridgeNotices / sizeof kBridgeNotices[0] == kBridgeLast - kBridgeFirst + 1);

void bridgeSend(IpcClient* client, uint32_t opcode, const RpcValue* values = nullptr) {
  const BridgeNoticeInfo* info = bridgeGetNoticeInfo(opcode);
  ipcSendRpc(client, kLogTag, info->encoder, opcode, info->signature, values);
}

RpcValue bridgeInt(int v) { RpcValue r; r.i = v; return r; }
RpcValue bridgeBool(bool v) { RpcValue r; r.i = v ? 1 : 0; return r; }
RpcValue bridgeDouble(double v) { RpcValue r; r.d = v; return r; }
RpcValue bridgeStr(const char* v) { RpcValue r; r.s = v ? v : ""; return r; }

}  // namespace

const BridgeNoticeInfo* bridgeGetNoticeInfo(uint32_t opcode) {
  if (opcode < kBridgeFirst || opcode > kBridgeLast) return nullptr;
  return &kBridgeNotices[opcode - kBridgeFirst];
}

void bridgeOnAppInstalledRpc(IpcClient* client, const char* instance, const char* package, const char* activity,
                             const char* appLabel, int versionCode, const char* versionName, const char* iconFile,
                             bool isUpdate) {
  RpcValue v[] = {bridgeStr(instance),    bridgeStr(package),     bridgeStr(activity), bridgeStr(appLabel),
                  bridgeInt(versionCode), bridgeStr(versionName), bridgeStr(iconFile), bridgeBool(isUpdate)};
  bridgeSend(client, BRIDGE_ON_APP_INSTALLED, v);
}
void bridgeOnAppUninstalledRpc(IpcClient* client, const char* instance, const char* package) {
  RpcValue v[] = {bridgeStr(instance), bridgeStr(package)};
  bridgeSend(client, BRIDGE_ON_APP_UNINSTALLED, v);
}
void bridgeOnApkInstallCompletedRpc(IpcClient* client, const char* instance, int result, const char* apk,
                                    const char* detail, const char* source) {
  RpcValue v[] = {bridgeStr(instance), bridgeInt(result), bridgeStr(apk), bridgeStr(detail), bridgeStr(source)};
  bridgeSend(client, BRIDGE_ON_APK_INSTALL_COMPLETED, v);
}
void bridgeOnInstanceListUpdatedRpc(IpcClient* client) { bridgeSend(client, BRIDGE_ON_INSTANCE_LIST_UPDATED); }
void bridgeInstallImageProgressRpc(IpcClient* client, const char* image, int step, double progress) {
  RpcValue v[] = {bridgeStr(image), bridgeInt(step), bridgeDouble(progress)};
  bridgeSend(client, BRIDGE_INSTALL_IMAGE_PROGRESS, v);
}
void bridgeOnCreateInstanceCompletedRpc(IpcClient* client, int result, const char* instance) {
  RpcValue v[] = {bridgeInt(result), bridgeStr(instance)};
  bridgeSend(client, BRIDGE_ON_CREATE_INSTANCE_COMPLETED, v);
}
void bridgeOnInstanceConfigurationChangedRpc(IpcClient* client, const char* instance) {
  RpcValue v[] = {bridgeStr(instance)};
  bridgeSend(client, BRIDGE_ON_INSTANCE_CONFIGURATION_CHANGED, v);
}
void bridgeOnAppDisplayedRpc(IpcClient* client, const char* instance, const char* package) {
  RpcValue v[] = {bridgeStr(instance), bridgeStr(package)};
  bridgeSend(client, BRIDGE_ON_APP_DISPLAYED, v);
}
void bridgeOnAccountListUpdatedRpc(IpcClient* client, const char* instance, const char* accounts, int count) {
  RpcValue v[] = {bridgeStr(instance), bridgeStr(accounts), bridgeInt(count)};
  bridgeSend(client, BRIDGE_ON_ACCOUNT_LIST_UPDATED, v);
}
void bridgeOnAffiliateTrackingCompletedRpc(IpcClient* client, const char* instance, const char* result) {
  RpcValue v[] = {bridgeStr(instance), bridgeStr(result)};
  bridgeSend(client, BRIDGE_ON_AFFILIATE_TRACKING_COMPLETED, v);
}
void bridgeOnFennixAccountsUpdatedRpc(IpcClient* client) { bridgeSend(client, BRIDGE_ON_FENNIX_ACCOUNTS_UPDATED); }
void bridgeOnInstanceStateUpdatedRpc(IpcClient* client, const char* instance, int state, const char* lastError) {
  RpcValue v[] = {bridgeStr(instance), bridgeInt(state), bridgeStr(lastError)};
  bridgeSend(client, BRIDGE_ON_INSTANCE_STATE_UPDATED, v);
}
