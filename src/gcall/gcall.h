// Host-to-guest calls (the "gcal" service) and the guest input channel (the "inp" service) of the
// messaging device.
//
// Host-to-guest calls: the guest keeps one request posted on the single "gcal" channel; a sender
// waits for it, writes its call into that request's reply buffer and completes the request, which
// interrupts the guest. At most one call is in flight; the guest's request cadence paces every
// sender. Calls are one-way; the guest answers, where there is an answer, with a guest-to-host call.
//
// Guest input: fixed-layout messages written into the "inp" channel's reply buffer, one at a time,
// each handed over with the device interrupt.
#pragma once

#include <cstdint>
#include <vector>
#include <string>

// ---- Host-to-guest calls --------------------------------------------------------------------------

enum GcallOpcode : uint32_t {
  GCALL_SET_DEVICE_PROFILE = 1000,
  GCALL_SET_CUSTOM_DEVICE_PROFILE = 1001,
  GCALL_SET_LOCALE = 1002,
  GCALL_ROOT_DEVICE = 1003,
  GCALL_ENABLE_INPUT_DEBUGGING = 1004,
  GCALL_SET_PREFERRED_ORIENTATION = 1005,
  GCALL_SET_MAX_FPS = 1006,
  GCALL_INSTALL_APK = 1007,
  GCALL_UNINSTALL_APP = 1008,
  GCALL_TAKE_SCREENSHOT = 1009,
  GCALL_LAUNCH_ACTIVITY = 1010,
  GCALL_LAUNCH_URL = 1011,
  GCALL_IMPORT_FILES = 1012,
  GCALL_EXPORT_FILES = 1013,
  GCALL_ENABLE_ADB = 1014,
  GCALL_ENABLE_NATIVE_MOUSE = 1015,
  GCALL_SET_CLIPBOARD_TEXT = 1016,
  GCALL_CLEAR_APP_DATA = 1017,
  GCALL_LAUNCH_APP_STORE = 1018,
  GCALL_SEND_ACCELEROMETER_DATA = 1019,
  GCALL_SEND_MOUSE_DATA = 1020,
  GCALL_SYNCHRONIZE_TIME = 1021,
  GCALL_SET_VOLUME = 1022,
  GCALL_LAUNCH_APP_STORE_SEARCH = 1023,
  GCALL_SET_GAMEPAD_STATE = 1024,
  GCALL_CLIP_FORGE_EFFECT_CONTROL = 1025,
  GCALL_AFFILIATE_TRACKING_FOR_PACKAGE = 1026,
  GCALL_GET_FENNIX_ACCOUNTS = 1027,
  GCALL_ADD_FENNIX_ACCOUNT = 1028,
  GCALL_REMOVE_FENNIX_ACCOUNT = 1029,
  GCALL_ENABLE_SIGN_IN_POPUP = 1030,
  GCALL_ENABLE_CLICK_SOUND = 1031,
  GCALL_STOP_APP = 1032,
  GCALL_SHOW_NATIVE_MOUSE_POINTER = 1033,
  GCALL_SET_DIFFERENT_IMAGES_PKG = 1034,
  GCALL_SET_CUSTOM_APP_ORIENTATION = 1035,
  GCALL_SET_AIRPLANE_MODE = 1036,
};
inline constexpr uint32_t kGcallFirstOpcode = 1000;
inline constexpr uint32_t kGcallLastOpcode = 1036;
inline constexpr uint32_t kGcallBufferSize = 4096;  // request and reply buffer; the limit of one call

// Registers "gcal" (1 channel, 4096-byte request and reply buffers); returns 0.
int gcallInit();
void gcallSetChannelId(int cid);
// Request callback: keeps the request pending and hands its reply buffer to the next sender.
int gcallOnRequest(int cid, uint8_t* request, uint32_t requestLength, uint8_t* reply, uint32_t* replyLength);
// Reset callback: forgets the posted request, so no call lands in a buffer the guest no longer reads.
void gcallOnReset();
// The machine has stopped: a send that waits for the guest, or starts waiting later, gives up at once
// (logged) until a guest posts a request again.
void gcallOnMachineStopped();
// The player is stopping: from now on no call starts (each is dropped, logged), the main thread's
// queued calls are dropped and every sender waiting for the guest gives up at once.
void gcallStopCalls();
// The stop holds for one run of the player: a process that runs one again (a test program) sends
// calls again.
void gcallResumeCalls();
// Waits until the guest has a request posted and takes its reply buffer; null, at once and logged,
// for a message larger than 4096 bytes, once the player is stopping, and on the main thread when no
// request is posted (the main thread never waits on the guest: see gcallSendFromMainThread).
uint8_t* gcallGetEncBuffer(uint64_t size);
bool gcallOnMainThread();
// A whole call the main thread made: sent at once when the guest has a request posted and no earlier
// call of the main thread waits, else queued (at most kGcallMainThreadQueued, the oldest dropped) for a
// sender thread that waits for the guest in its place. Dropped, logged, while no guest has ever posted
// a request and once the player is stopping. A user's setting (device profile, locale, root access,
// input debugging, ADB access) is never dropped before the player stops: it waits for a guest to post,
// however long it boots or stays stopped, and replaces a queued setting of its kind that has not left.
void gcallSendFromMainThread(std::vector<uint8_t> call);
inline constexpr size_t kGcallMainThreadQueued = 64;
// How long a call from any other thread waits for the guest to take it.
inline constexpr int kGcallWorkerWaitMs = 5000;
// Completes the pending request with status 0, which interrupts the guest. A call that cannot be
// signalled in time is dropped (the device logs it) and the still pending request serves the next
// call; a call taken before a device reset is dropped.
void gcallSendEncBuffer(uint8_t* buffer, uint64_t size);

// The wire arguments of a call ('i' int32, 'b' bool, 's' string), or null outside 1000..1036.
const char* gcallGetSignature(uint32_t opcode);
const char* gcallGetName(uint32_t opcode);

void gcallSetDeviceProfileRpc(const char* pcode, const char* caSelector);
void gcallSetCustomDeviceProfileRpc(const char* deviceManufacturer, const char* deviceBrand, const char* deviceModel,
                                    const char* caSelector);
void gcallSetLocaleRpc(const char* locale);
void gcallRootDeviceRpc(bool enable);
void gcallEnableInputDebuggingRpc(bool showTouchPoints, bool showPointerLocation);
void gcallSetPreferredOrientationRpc(int orientation);
void gcallSetMaxFpsRpc(int fps);
void gcallInstallApkRpc(const char* apk, const char* attemptId, const char* source);
void gcallUninstallAppRpc(const char* package);
void gcallTakeScreenshotRpc();
void gcallLaunchActivityRpc(const char* package, const char* activity, const char* extra);
void gcallLaunchUrlRpc(const char* url);
void gcallImportFilesRpc(const char* path);
void gcallExportFilesRpc(const char* folder);
void gcallEnableAdbRpc(bool enable);
void gcallEnableNativeMouseRpc(bool enable, bool relative);
void gcallSetClipboardTextRpc(const char* text);  // the text is never logged
void gcallClearAppDataRpc(const char* packageList);
void gcallLaunchAppStoreRpc(const char* store, const char* packageName, const char* extraData, const char* source);
void gcallSendAccelerometerDataRpc(int x, int y, int z);
void gcallSendMouseDataRpc(int code, int x, int y, int value);
void gcallSynchronizeTimeRpc();
void gcallSetVolumeRpc(bool mute, int volume);
void gcallLaunchAppStoreSearchRpc(const char* store, const char* query);
void gcallSetGamepadStateRpc(bool enable);
void gcallClipForgeEffectControlRpc(int command, const char* name, const char* data);
void gcallAffiliateTrackingForPackageRpc(const char* package, const char* source, const char* extra);
void gcallGetFennixAccountsRpc(int flag);
void gcallAddFennixAccountRpc(const char* account);     // the account is never logged
void gcallRemoveFennixAccountRpc(const char* account);  // the account is never logged
void gcallEnableSignInPopupRpc(bool enable);
void gcallEnableClickSoundRpc(bool enable);
void gcallStopAppRpc(const char* package);
void gcallshowNativeMousePointerRpc(bool show);
void gcallSetDifferentImagesPkgRpc(const char* file);
void gcallSetCustomAppOrientationRpc(const char* orientation);
void gcallSetAirplaneModeRpc(bool on);

// ---- Guest input ----------------------------------------------------------------------------------

enum InpMessageType : uint32_t {
  INP_MSG_SCANCODE = 0,
  INP_MSG_TEXT = 1,
  INP_MSG_TOUCH_FRAME = 2,
  INP_MSG_GAMEPAD_EVENT = 3,
  INP_MSG_RESET = 4,
};
inline constexpr uint32_t kInpScancodeSize = 8;
inline constexpr uint32_t kInpTextSize = 136;
inline constexpr uint32_t kInpTouchFrameSize = 132;
inline constexpr uint32_t kInpGamepadEventSize = 20;
inline constexpr uint32_t kInpResetSize = 8;
inline constexpr uint32_t kInpMaxTextBytes = 125;
inline constexpr uint32_t kInpTouchPoints = 16;
inline constexpr uint32_t kInpPointUp = 0x7FFFFFFF;  // both words of a point that is not down

// Registers "inp" (1 channel, no requests, 4096-byte reply buffer).
void inpInit();
void inpSetChannelId(int cid);
// Every sender waits for the guest at most kVmsgInputWaitMs (its callers hold the input-mapping lock).
// Keys, texts, gamepad events and the reset that the guest does not take in time are kept, in order,
// and handed over by a thread of the channel's own once it takes messages again; a later message waits
// behind them. They return 0 when the message is handed over or kept, -1 when the channel is not
// connected (nothing is kept for a guest that connects later or was reset) and inpSendText 75
// (XERR_OVERFLOW) for a text over 125 bytes. At most 256 wait: beyond that a new message is dropped
// (-1), except a key-up or a gamepad control let go, which is never dropped.
// A touch frame is never kept (its sender sends the whole touch state again until the guest takes it):
// -1 when the guest did not release the previous message in time or still has kept messages to take,
// XERR_TIMEDOUT when it did not acknowledge the previous interrupt in time.
int inpSendScancode(uint32_t scancode, bool pressed);
int inpSendText(const std::string& text);
int inpSendTouchFrame(const uint32_t points[32]);
int inpSendGamepadEvent(uint32_t kind, uint32_t code, int32_t value, uint32_t gamepadIndex);
int inpSendReset();
