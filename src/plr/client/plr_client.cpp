// Encoders of the player requests and the table that both the encoders and the receiving decoder
// read, so that a request's wire layout is written down once.
#include "plr/client/plr_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "xpl/xpl.h"

// Turns calls into request packets for a player and received packets back into typed arguments,
// with one constant table describing both directions. Every encoder except plrBringToFrontRpc
// hands its arguments to plrSend, which finds the row by opcode and passes its signature and
// hidden mask to ipcSendRpcArgs; plrBringToFrontRpc builds its own packet and reads a reply. On
// the receiving side plrDecodeRequest reads the opcode, finds the same row and unpacks the
// arguments by its signature. No state is kept between calls.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// One name yields both log names: LaunchApp becomes "plrLaunchApp" for the decoder and
// "plrLaunchAppRpc" for the encoder. Bit k of hidden stands for argument k, counted from 0.
#define PLR_REQ(op, name, sig, hidden, out) {op, "plr" #name, "plr" #name "Rpc", sig, hidden, out}
// Rows must stay in opcode order without gaps, because plrGetRequestInfo indexes by position and
// does not compare the op column.
constexpr PlrRequestInfo kPlrRequests[] = {
    PLR_REQ(2000, RequestShutdown, "b", 0, 0),
    PLR_REQ(2001, BringToFront, "", 0, 8),
    PLR_REQ(2002, EnableEcoMode, "b", 0, 0),
    PLR_REQ(2003, MuteMedia, "b", 0, 0),
    PLR_REQ(2004, ResizeWindow, "iiii", 0, 0),
    PLR_REQ(2005, LaunchAppStore, "sss", 0, 0),
    PLR_REQ(2006, LaunchAppStoreSearch, "ss", 0, 0),
    PLR_REQ(2007, LaunchApp, "s", 0, 0),
    PLR_REQ(2008, LaunchUrl, "s", 0, 0),
    PLR_REQ(2009, UninstallApp, "s", 0, 0),
    PLR_REQ(2010, InstallApk, "sbss", 0, 0),
    PLR_REQ(2011, MnsSyncKeyEvent, "ib", 1u << 0, 0),  // a key the user typed
    PLR_REQ(2012, MnsSyncMouseEvent, "iddi", 0, 0),
    PLR_REQ(2013, MnsSyncImeEvent, "s", 1u << 0, 0),  // text the user typed
    PLR_REQ(2014, MnsSyncUiEvent, "i", 0, 0),
    PLR_REQ(2015, MnsSyncStart, "ss", 0, 0),
    PLR_REQ(2016, MnsSyncStop, "s", 0, 0),
    PLR_REQ(2017, OnConfChanged, "", 0, 0),
    PLR_REQ(2018, MnsOnAnyMacroChanged, "", 0, 0),
    PLR_REQ(2019, MnsSyncPauseResume, "", 0, 0),
    PLR_REQ(2020, MnsSyncUiVolumeEvent, "bii", 0, 0),
    PLR_REQ(2021, MnsOnMacroLogsChanged, "", 0, 0),
    PLR_REQ(2022, LocaleChanged, "s", 0, 0),
    PLR_REQ(2023, UpdateEffect, "ss", 1u << 1, 0),  // the token is a credential
    PLR_REQ(2024, AffiliateTrackingForPackage, "sss", 0, 0),
    PLR_REQ(2025, RefreshXcs, "", 0, 0),
    PLR_REQ(2026, EffectGetShareData, "ss", 0, 0),
    PLR_REQ(2027, EnableClipForge, "b", 0, 0),
    PLR_REQ(2028, OnboardingOnDataChanged, "", 0, 0),
};
#undef PLR_REQ
// 2028 - 2000 + 1 = 29 rows. This catches a missing or extra row, but not two rows that changed
// places.
static_assert(sizeof kPlrRequests / sizeof kPlrRequests[0] == kPlrRpcLast - kPlrRpcFirst + 1);

// The signature is looked up at run time, so the compiler cannot match it against Args: an
// encoder's argument count, order and types have to be kept in step with its row by hand.
template <typename... Args>
int plrSend(IpcClient* client, uint32_t opcode, Args... args) {
  // Not checked for null: the encoders pass only PLR_RPC_ constants, which all lie inside the
  // table's range.
  const PlrRequestInfo* info = plrGetRequestInfo(opcode);
  return ipcSendRpcArgs(client, kLogTag, info->encoder, opcode, info->signature, info->hiddenMask, args...);
}
}  // namespace

const PlrRequestInfo* plrGetRequestInfo(uint32_t opcode) {
  // Both bounds are tested before the unsigned subtraction below; 1999 - 2000 would wrap to
  // 4294967295 and index far outside the table.
  if (opcode < kPlrRpcFirst || opcode > kPlrRpcLast) return nullptr;
  return &kPlrRequests[opcode - kPlrRpcFirst];
}

// Computed from the rows, so a new request with a longer reply raises the bound by itself. At
// present the result is 8, from BringToFront.
uint32_t plrMaxReplyLen() {
  uint32_t most = 0;
  for (const PlrRequestInfo& info : kPlrRequests) most = std::max(most, info.outLen);
  return most;
}

// Checks run from the outside in: length, opcode, then arguments. A short packet or unknown opcode
// leaves *request untouched; malformed arguments leave it reset, with info null.
bool plrDecodeRequest(const uint8_t* data, uint32_t length, PlrRequest* request) {
  if (length < kGuestCallHeaderSize) {
    XLOG_E("%s: invalid bufferLen: %d", __func__, static_cast<int>(length));
    return false;
  }
  uint32_t opcode;
  // Copied rather than read through a cast pointer, since data is a byte buffer with no promised
  // alignment. The length check above makes these 4 bytes readable.
  std::memcpy(&opcode, data, 4);
  const PlrRequestInfo* info = plrGetRequestInfo(opcode);
  if (!info) {
    XLOG_E("%s: invalid opcode: %d", __func__, static_cast<int>(opcode));
    return false;
  }
  *request = PlrRequest{};
  IpcPacketHeader header;
  // args has room for kPlrRpcMaxArgs values, 4 at present, and the longest signatures ("iiii",
  // "iddi", "sbss") fill it. A longer signature needs that constant raised too.
  if (!vmsgDecodeIpcPacket(data, length, info->signature, &header, request->args)) {
    XLOG_E("%s: malformed %s, bufferLen: %d", __func__, info->name, static_cast<int>(length));
    return false;
  }
  // Set only once the arguments are decoded, so a non-null info goes with a complete request.
  request->info = info;
  // Tested first so that no text is built for each packet when debug logging is off.
  if (xlogHooks().isEnabled(kLogTag, XLOG_D)) {
    std::string text = std::string(info->name) + " (";
    for (size_t k = 0; info->signature[k]; ++k) {
      char arg[64];
      const RpcValue& v = request->args[k];
      switch (info->signature[k]) {
        // Strings appear as address and length, not as their contents.
        case 's': std::snprintf(arg, sizeof arg, "%p(%u)", static_cast<const void*>(v.s), v.len); break;
        // %lf can print over 300 digits for a huge double; snprintf cuts the text to fit arg.
        case 'd': std::snprintf(arg, sizeof arg, "%lf", v.d); break;
        default: std::snprintf(arg, sizeof arg, "%d", v.i); break;
      }
      if (k) text += ", ";
      text += arg;
    }
    text += ")";
    XLOG_D("%s", text.c_str());
  }
  return true;
}

void plrRequestShutdownRpc(IpcClient* client, bool shutdownOnlyIfHidden) {
  plrSend(client, PLR_RPC_REQUEST_SHUTDOWN, shutdownOnlyIfHidden);
}

// Does not go through plrSend because it needs the answer. Both failure paths leave result at 0,
// so a caller cannot tell them from a reply of 0.
uint64_t plrBringToFrontRpc(IpcClient* client) {
  XLOG_D("%s()", __func__);
  uint8_t packet[kIpcPacketHeaderSize];
  // The packet is a bare header, as the row's signature is empty. The 8 here, the row's outLen and
  // the size of reply must agree.
  vmsgPutIpcPacketHeader(packet, IpcPacketHeader{PLR_RPC_BRING_TO_FRONT, kIpcPacketHeaderSize, 8});
  uint64_t result = 0;
  if (ipcSendToServer(client, packet, sizeof packet, false) == -1) {
    XLOG_E("%s: ipcSendToServer command failed, opcode = %d", __func__, PLR_RPC_BRING_TO_FRONT);
  } else {
    uint8_t reply[8] = {};
    if (ipcReadFromServer(client, reply, sizeof reply) == -1) {
      XLOG_E("%s: ipcReadFromServer command failed, opcode = %d", __func__, PLR_RPC_BRING_TO_FRONT);
    } else {
      std::memcpy(&result, reply, sizeof result);
    }
  }
  XLOG_D("returning [%llu] from %s()", static_cast<unsigned long long>(result), __func__);
  return result;
}

void plrEnableEcoModeRpc(IpcClient* client, bool enable) {
  plrSend(client, PLR_RPC_ENABLE_ECO_MODE, enable);
}
void plrMuteMediaRpc(IpcClient* client, bool mute) {
  plrSend(client, PLR_RPC_MUTE_MEDIA, mute);
}
void plrResizeWindowRpc(IpcClient* client, int x, int y, int width, int height) {
  plrSend(client, PLR_RPC_RESIZE_WINDOW, x, y, width, height);
}
void plrLaunchAppStoreRpc(IpcClient* client, const char* store, const char* package, const char* extraData) {
  plrSend(client, PLR_RPC_LAUNCH_APP_STORE, store, package, extraData);
}
void plrLaunchAppStoreSearchRpc(IpcClient* client, const char* store, const char* query) {
  plrSend(client, PLR_RPC_LAUNCH_APP_STORE_SEARCH, store, query);
}
void plrLaunchAppRpc(IpcClient* client, const char* package) {
  plrSend(client, PLR_RPC_LAUNCH_APP, package);
}
void plrLaunchUrlRpc(IpcClient* client, const char* url) {
  plrSend(client, PLR_RPC_LAUNCH_URL, url);
}
void plrUninstallAppRpc(IpcClient* client, const char* package) {
  plrSend(client, PLR_RPC_UNINSTALL_APP, package);
}
void plrInstallApkRpc(IpcClient* client, const char* apkFilePath, bool initedfrombridge, const char* attemptId,
                      const char* source) {
  plrSend(client, PLR_RPC_INSTALL_APK, apkFilePath, initedfrombridge, attemptId, source);
}
int plrMnsSyncKeyEventRpc(IpcClient* client, int key, bool down) {
  return plrSend(client, PLR_RPC_MNS_SYNC_KEY_EVENT, key, down);
}
// The double parameters convert a caller's integers before plrSend deduces its types, which keeps
// x and y in line with "iddi".
int plrMnsSyncMouseEventRpc(IpcClient* client, int event, double x, double y, int delta) {
  return plrSend(client, PLR_RPC_MNS_SYNC_MOUSE_EVENT, event, x, y, delta);
}
int plrMnsSyncImeEventRpc(IpcClient* client, const char* msg) {
  return plrSend(client, PLR_RPC_MNS_SYNC_IME_EVENT, msg);
}
int plrMnsSyncUiEventRpc(IpcClient* client, int event) {
  return plrSend(client, PLR_RPC_MNS_SYNC_UI_EVENT, event);
}
void plrMnsSyncStartRpc(IpcClient* client, const char* instance, const char* targets) {
  plrSend(client, PLR_RPC_MNS_SYNC_START, instance, targets);
}
void plrMnsSyncStopRpc(IpcClient* client, const char* instance) {
  plrSend(client, PLR_RPC_MNS_SYNC_STOP, instance);
}
void plrOnConfChangedRpc(IpcClient* client) { plrSend(client, PLR_RPC_ON_CONF_CHANGED); }
void plrMnsOnAnyMacroChangedRpc(IpcClient* client) { plrSend(client, PLR_RPC_MNS_ON_ANY_MACRO_CHANGED); }
void plrMnsSyncPauseResumeRpc(IpcClient* client) { plrSend(client, PLR_RPC_MNS_SYNC_PAUSE_RESUME); }
int plrMnsSyncUiVolumeEventRpc(IpcClient* client, bool mute, int level, int maxLevel) {
  return plrSend(client, PLR_RPC_MNS_SYNC_UI_VOLUME_EVENT, mute, level, maxLevel);
}
void plrMnsOnMacroLogsChangedRpc(IpcClient* client) { plrSend(client, PLR_RPC_MNS_ON_MACRO_LOGS_CHANGED); }
void plrLocaleChangedRpc(IpcClient* client, const char* locale) {
  plrSend(client, PLR_RPC_LOCALE_CHANGED, locale);
}
// The row's mask 1u << 1 marks argument 1, the token; uid is argument 0 and stays unmarked.
// Swapping the two would mark the wrong one.
void plrUpdateEffectRpc(IpcClient* client, const char* uid, const char* token) {
  plrSend(client, PLR_RPC_UPDATE_EFFECT, uid, token);
}
void plrAffiliateTrackingForPackageRpc(IpcClient* client, const char* package, const char* source, const char* extra) {
  plrSend(client, PLR_RPC_AFFILIATE_TRACKING_FOR_PACKAGE, package, source, extra);
}
void plrRefreshXcsRpc(IpcClient* client) { plrSend(client, PLR_RPC_REFRESH_XCS); }
void plrEffectGetShareDataRpc(IpcClient* client, const char* csid, const char* pkg) {
  plrSend(client, PLR_RPC_EFFECT_GET_SHARE_DATA, csid, pkg);
}
void plrEnableClipForgeRpc(IpcClient* client, bool enable) {
  plrSend(client, PLR_RPC_ENABLE_CLIP_FORGE, enable);
}
// Uses the last row, index 28. A further request needs a new opcode, a raised kPlrRpcLast, a row
// at the table's end and an encoder.
void plrOnboardingOnDataChangedRpc(IpcClient* client) { plrSend(client, PLR_RPC_ONBOARDING_ON_DATA_CHANGED); }
