// Notices the player sends to the launcher's bridge server (named from "launcher_bridge"): one-way,
// fire-and-forget; a notice that cannot be delivered is logged and dropped.
#pragma once

#include <cstdint>

#include "ipc/ipc.h"

enum BridgeOpcode : uint32_t {
  BRIDGE_ON_APP_INSTALLED = 3000,
  BRIDGE_ON_APP_UNINSTALLED = 3001,
  BRIDGE_ON_APK_INSTALL_COMPLETED = 3002,
  BRIDGE_ON_INSTANCE_LIST_UPDATED = 3003,
  BRIDGE_INSTALL_IMAGE_PROGRESS = 3004,
  BRIDGE_ON_CREATE_INSTANCE_COMPLETED = 3005,
  BRIDGE_ON_INSTANCE_CONFIGURATION_CHANGED = 3006,
  BRIDGE_ON_APP_DISPLAYED = 3007,
  BRIDGE_ON_ACCOUNT_LIST_UPDATED = 3008,
  BRIDGE_ON_AFFILIATE_TRACKING_COMPLETED = 3009,
  BRIDGE_ON_FENNIX_ACCOUNTS_UPDATED = 3010,
  BRIDGE_ON_INSTANCE_STATE_UPDATED = 3011,
};
inline constexpr uint32_t kBridgeFirst = 3000;
inline constexpr uint32_t kBridgeLast = 3011;

// The base name of the launcher's server (the socket name is utlGetObjectName of it).
inline constexpr const char* kBridgeServerBase = "launcher_bridge";

// One notice: opcode, name ("OnAppInstalled"), encoder name and arguments in wire order.
struct BridgeNoticeInfo {
  uint32_t opcode;
  const char* name;
  const char* encoder;
  const char* signature;
};
// Null for an opcode outside 3000..3011. Used by receivers of notices (the tests' launcher).
const BridgeNoticeInfo* bridgeGetNoticeInfo(uint32_t opcode);

void bridgeOnAppInstalledRpc(IpcClient* client, const char* instance, const char* package, const char* activity,
                             const char* appLabel, int versionCode, const char* versionName, const char* iconFile,
                             bool isUpdate);
void bridgeOnAppUninstalledRpc(IpcClient* client, const char* instance, const char* package);
void bridgeOnApkInstallCompletedRpc(IpcClient* client, const char* instance, int result, const char* apk,
                                    const char* detail, const char* source);
void bridgeOnInstanceListUpdatedRpc(IpcClient* client);
void bridgeInstallImageProgressRpc(IpcClient* client, const char* image, int step, double progress);
void bridgeOnCreateInstanceCompletedRpc(IpcClient* client, int result, const char* instance);
void bridgeOnInstanceConfigurationChangedRpc(IpcClient* client, const char* instance);
void bridgeOnAppDisplayedRpc(IpcClient* client, const char* instance, const char* package);
void bridgeOnAccountListUpdatedRpc(IpcClient* client, const char* instance, const char* accounts, int count);
void bridgeOnAffiliateTrackingCompletedRpc(IpcClient* client, const char* instance, const char* result);
void bridgeOnFennixAccountsUpdatedRpc(IpcClient* client);
void bridgeOnInstanceStateUpdatedRpc(IpcClient* client, const char* instance, int state, const char* lastError);
