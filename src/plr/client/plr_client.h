// Requests that sibling processes send to a player over its local-socket server (named from "plr_"
// and the instance name): the request set, its encoders, and the table-driven argument decoding the
// receiving player uses before it calls its handlers.
#pragma once

#include <cstdint>

#include "ipc/ipc.h"

enum PlrRpcOpcode : uint32_t {
  PLR_RPC_REQUEST_SHUTDOWN = 2000,
  PLR_RPC_BRING_TO_FRONT = 2001,
  PLR_RPC_ENABLE_ECO_MODE = 2002,
  PLR_RPC_MUTE_MEDIA = 2003,
  PLR_RPC_RESIZE_WINDOW = 2004,
  PLR_RPC_LAUNCH_APP_STORE = 2005,
  PLR_RPC_LAUNCH_APP_STORE_SEARCH = 2006,
  PLR_RPC_LAUNCH_APP = 2007,
  PLR_RPC_LAUNCH_URL = 2008,
  PLR_RPC_UNINSTALL_APP = 2009,
  PLR_RPC_INSTALL_APK = 2010,
  PLR_RPC_MNS_SYNC_KEY_EVENT = 2011,
  PLR_RPC_MNS_SYNC_MOUSE_EVENT = 2012,
  PLR_RPC_MNS_SYNC_IME_EVENT = 2013,
  PLR_RPC_MNS_SYNC_UI_EVENT = 2014,
  PLR_RPC_MNS_SYNC_START = 2015,
  PLR_RPC_MNS_SYNC_STOP = 2016,
  PLR_RPC_ON_CONF_CHANGED = 2017,
  PLR_RPC_MNS_ON_ANY_MACRO_CHANGED = 2018,
  PLR_RPC_MNS_SYNC_PAUSE_RESUME = 2019,
  PLR_RPC_MNS_SYNC_UI_VOLUME_EVENT = 2020,
  PLR_RPC_MNS_ON_MACRO_LOGS_CHANGED = 2021,
  PLR_RPC_LOCALE_CHANGED = 2022,
  PLR_RPC_UPDATE_EFFECT = 2023,
  PLR_RPC_AFFILIATE_TRACKING_FOR_PACKAGE = 2024,
  PLR_RPC_REFRESH_XCS = 2025,
  PLR_RPC_EFFECT_GET_SHARE_DATA = 2026,
  PLR_RPC_ENABLE_CLIP_FORGE = 2027,
  PLR_RPC_ONBOARDING_ON_DATA_CHANGED = 2028,
};
inline constexpr uint32_t kPlrRpcFirst = 2000;
inline constexpr uint32_t kPlrRpcLast = 2028;
inline constexpr int kPlrRpcMaxArgs = 4;

// One request of the set: its opcode, the name its decoder logs ("plrLaunchAppStore"), its encoder's
// name and its arguments in wire order ('i' int32, 'b' bool, 'd' double, 's' string).
struct PlrRequestInfo {
  uint32_t opcode;
  const char* name;
  const char* encoder;
  const char* signature;
  uint32_t hiddenMask;  // arguments never shown in the log (typed text, tokens)
  uint32_t outLen;      // reply bytes the sender reads back
};
// Null for an opcode outside 2000..2028.
const PlrRequestInfo* plrGetRequestInfo(uint32_t opcode);
// The largest reply any request of the set asks for: the reply bound of the player's server.
uint32_t plrMaxReplyLen();

// A decoded request: strings point into the packet and live as long as it does.
struct PlrRequest {
  const PlrRequestInfo* info = nullptr;
  RpcValue args[kPlrRpcMaxArgs];
};
// Reads a whole packet (header included) as the receiving player does. False with an E line for a
// packet shorter than 8 bytes, an opcode outside the set, or arguments that run past the packet or a
// string without its NUL. On success logs the request at D ("plrLaunchApp (%p(%u))").
bool plrDecodeRequest(const uint8_t* data, uint32_t length, PlrRequest* request);

// Encoders: each sends its request to the player that `client` is bound to and returns nothing; a
// failed send is one E line.
void plrRequestShutdownRpc(IpcClient* client, bool shutdownOnlyIfHidden);
// The one request with a reply: the owner's main window handle, or 0 when it could not be delivered
// or answered.
uint64_t plrBringToFrontRpc(IpcClient* client);
void plrEnableEcoModeRpc(IpcClient* client, bool enable);
void plrMuteMediaRpc(IpcClient* client, bool mute);
void plrResizeWindowRpc(IpcClient* client, int x, int y, int width, int height);
void plrLaunchAppStoreRpc(IpcClient* client, const char* store, const char* package, const char* extraData);
void plrLaunchAppStoreSearchRpc(IpcClient* client, const char* store, const char* query);
void plrLaunchAppRpc(IpcClient* client, const char* package);
void plrLaunchUrlRpc(IpcClient* client, const char* url);
void plrUninstallAppRpc(IpcClient* client, const char* package);
void plrInstallApkRpc(IpcClient* client, const char* apkFilePath, bool initedfrombridge, const char* attemptId,
                      const char* source);
int plrMnsSyncKeyEventRpc(IpcClient* client, int key, bool down);
int plrMnsSyncMouseEventRpc(IpcClient* client, int event, double x, double y, int delta);
int plrMnsSyncImeEventRpc(IpcClient* client, const char* msg);
int plrMnsSyncUiEventRpc(IpcClient* client, int event);
// A sync source tells each target it still runs while it holds a key or button there: this UI event,
// which does nothing else, at this interval. A target lets go of what a source holds once it has heard
// nothing from it for kPlrMirrorSilenceUs (the player's core): a source that hangs is released then,
// a user holding a key for minutes is not, and one that was only stalled has its keys held again when
// the keep-alives resume.
inline constexpr int kPlrSyncKeepAliveEvent = -1;
inline constexpr int64_t kPlrSyncKeepAliveUs = 400'000;
void plrMnsSyncStartRpc(IpcClient* client, const char* instance, const char* targets);
void plrMnsSyncStopRpc(IpcClient* client, const char* instance);
void plrOnConfChangedRpc(IpcClient* client);
void plrMnsOnAnyMacroChangedRpc(IpcClient* client);
void plrMnsSyncPauseResumeRpc(IpcClient* client);
int plrMnsSyncUiVolumeEventRpc(IpcClient* client, bool mute, int level, int maxLevel);
void plrMnsOnMacroLogsChangedRpc(IpcClient* client);
void plrLocaleChangedRpc(IpcClient* client, const char* locale);
void plrUpdateEffectRpc(IpcClient* client, const char* uid, const char* token);
void plrAffiliateTrackingForPackageRpc(IpcClient* client, const char* package, const char* source, const char* extra);
void plrRefreshXcsRpc(IpcClient* client);
void plrEffectGetShareDataRpc(IpcClient* client, const char* csid, const char* pkg);
void plrEnableClipForgeRpc(IpcClient* client, bool enable);
void plrOnboardingOnDataChangedRpc(IpcClient* client);
