// The encoders of the host-to-guest calls: one table row per call, one sending path for all.
#include <string>

#include "gcall/gcall.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

// Turns each host call into one message for the guest. The public functions pack their arguments
// into an RpcValue array and pass it to send() with an opcode. The opcode picks a row of kEntries,
// whose signature drives both the log text and the encoding, so array, row and opcode must agree.
// send() logs the call, measures it, then either hands over a buffer of its own from the main
// thread or fills one obtained from gcallGetEncBuffer. Nothing is returned to the caller, so a
// dropped call shows only in the log.
static constexpr int kLogTag = XLOG_TAG_GCALL;

namespace {

// Decides what describe() shows of the arguments, for the entry and the exit line alike. It
// affects the log only: the values are encoded unmasked whatever the shape.
enum GcallLogShape : int {
  GCALL_LOG_ARGS = 0,    // "name(a, b)"
  GCALL_LOG_NAME_ONLY,   // "name": the argument never reaches the log
  GCALL_LOG_MASKED,      // "name(xxxxx)": the argument is a secret
  GCALL_LOG_EFFECT,      // as GCALL_LOG_ARGS, but the texts of the account code are secrets
};

// The effect control code that carries a user id and its token.
constexpr int kEffectAccountCode = 10;

struct GcallEntry {
  const char* name;
  // One letter per argument, in order: describe() reads s from the value for 's' and i for any
  // other letter. An empty string means no arguments, and then the values pointer may be null.
  const char* sig;
  // Level of the entry line only; the exit line in send() is at XLOG_D for every call. The
  // accelerometer and mouse rows use XLOG_D here too, which keeps them out of a log that stops at
  // info level.
  int entryLevel;
  int shape;
};

// Indexed by opcode minus kGcallFirstOpcode, so the rows must stand in opcode order without gaps.
// A row left out shifts all later ones to the wrong opcode, and the compiler accepts it, because
// the array's unfilled tail is simply zeroed.
const GcallEntry kEntries[kGcallLastOpcode - kGcallFirstOpcode + 1] = {
    {"gcallSetDeviceProfileRpc", "ss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetCustomDeviceProfileRpc", "ssss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetLocaleRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallRootDeviceRpc", "b", XLOG_I, GCALL_LOG_ARGS},
    {"gcallEnableInputDebuggingRpc", "bb", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetPreferredOrientationRpc", "i", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetMaxFpsRpc", "i", XLOG_I, GCALL_LOG_ARGS},
    {"gcallInstallApkRpc", "sss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallUninstallAppRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallTakeScreenshotRpc", "", XLOG_I, GCALL_LOG_ARGS},
    {"gcallLaunchActivityRpc", "sss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallLaunchUrlRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallImportFilesRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallExportFilesRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallEnableAdbRpc", "b", XLOG_I, GCALL_LOG_ARGS},
    {"gcallEnableNativeMouseRpc", "bb", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetClipboardTextRpc", "s", XLOG_I, GCALL_LOG_NAME_ONLY},
    {"gcallClearAppDataRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallLaunchAppStoreRpc", "ssss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSendAccelerometerDataRpc", "iii", XLOG_D, GCALL_LOG_ARGS},
    {"gcallSendMouseDataRpc", "iiii", XLOG_D, GCALL_LOG_ARGS},
    {"gcallSynchronizeTimeRpc", "", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetVolumeRpc", "bi", XLOG_I, GCALL_LOG_ARGS},
    {"gcallLaunchAppStoreSearchRpc", "ss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetGamepadStateRpc", "b", XLOG_I, GCALL_LOG_ARGS},
    {"gcallClipForgeEffectControlRpc", "iss", XLOG_I, GCALL_LOG_EFFECT},
    {"gcallAffiliateTrackingForPackageRpc", "sss", XLOG_I, GCALL_LOG_ARGS},
    {"gcallGetFennixAccountsRpc", "i", XLOG_I, GCALL_LOG_ARGS},
    {"gcallAddFennixAccountRpc", "s", XLOG_I, GCALL_LOG_MASKED},
    {"gcallRemoveFennixAccountRpc", "s", XLOG_I, GCALL_LOG_MASKED},
    {"gcallEnableSignInPopupRpc", "b", XLOG_I, GCALL_LOG_ARGS},
    {"gcallEnableClickSoundRpc", "b", XLOG_I, GCALL_LOG_ARGS},
    {"gcallStopAppRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallshowNativeMousePointerRpc", "b", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetDifferentImagesPkgRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetCustomAppOrientationRpc", "s", XLOG_I, GCALL_LOG_ARGS},
    {"gcallSetAirplaneModeRpc", "b", XLOG_I, GCALL_LOG_ARGS},
};

// Both bounds are tested before the subtraction, since the opcode is unsigned and a smaller one
// would wrap to a huge index. The first opcode gives row 0.
const GcallEntry* findEntry(uint32_t opcode) {
  if (opcode < kGcallFirstOpcode || opcode > kGcallLastOpcode) return nullptr;
  return &kEntries[opcode - kGcallFirstOpcode];
}

// "name(a, 1, c)" as the entry and exit lines show the call.
std::string describe(const GcallEntry& e, const RpcValue* values) {
  std::string text = e.name;
  if (e.shape == GCALL_LOG_NAME_ONLY) return text;
  text += "(";
  if (e.shape == GCALL_LOG_MASKED) return text + "xxxxx)";
  // With command 10, name "u" and empty data the text is "gcallClipForgeEffectControlRpc(10,
  // xxxxx, )": an empty text stays visibly empty. With command 3 the same call shows "(3, u, )".
  // The shape is tested first, so values[0] is not touched for calls without arguments.
  const bool secretTexts = e.shape == GCALL_LOG_EFFECT && values[0].i == kEffectAccountCode;
  for (int k = 0; e.sig[k]; ++k) {
    if (k) text += ", ";
    if (e.sig[k] == 's' && secretTexts)
      text += values[k].s && *values[k].s ? "xxxxx" : "";
    else if (e.sig[k] == 's')
      text += values[k].s ? values[k].s : "";
    else
      text += std::to_string(values[k].i);
  }
  return text + ")";
}

// The opcode must be one of the table's, because the row is used without a null check. The values
// and the texts they point to are read until the exit line is built, so they must stay valid until
// send() returns.
void send(uint32_t opcode, const RpcValue* values) {
  const GcallEntry& e = *findEntry(opcode);
  // The text is built only when the level is on, which spares frequent calls the string work. It
  // is passed as an argument to "%s", so a percent sign in a URL or file name is not taken as a
  // format.
  if (xlogHooks().isEnabled(kLogTag, e.entryLevel)) {
    const std::string text = describe(e, values);
    XLOG_AT(kLogTag, e.entryLevel, "%s\n", text.c_str());
  }
  // This size becomes the length handed over on both paths, so vmsgGuestCallSize and
  // vmsgEncodeGuestCall must agree on the layout for a signature.
  const uint64_t size = vmsgGuestCallSize(e.sig, values);
  if (size <= kGcallBufferSize && gcallOnMainThread()) {
    // The interface never waits on the guest: the call is written here and handed over whole.
    std::vector<uint8_t> call(kGcallBufferSize);
    vmsgEncodeGuestCall(call.data(), kGcallBufferSize, opcode, e.sig, values);
    // Cuts the full-size buffer down to the bytes the call takes; the receiver of the vector
    // learns the length from it.
    call.resize(size);
    gcallSendFromMainThread(std::move(call));
  } else {
    // Other threads come here, and so does a call larger than kGcallBufferSize on any thread. The
    // wait for a guest request happens inside this function, and null means there is no buffer to
    // fill.
    uint8_t* buffer = gcallGetEncBuffer(size);
    if (!buffer) {
      // Only the name is logged, so no secret argument can slip out here. The early return also
      // means a dropped call has no "returning from" line.
      XLOG_E("%s: dropped", e.name);
      return;
    }
    // Written straight into the guest's reply buffer: no intermediate copy.
    vmsgEncodeGuestCall(buffer, kGcallBufferSize, opcode, e.sig, values);
    gcallSendEncBuffer(buffer, size);
  }
  if (xlogHooks().isEnabled(kLogTag, XLOG_D)) {
    const std::string text = describe(e, values);
    XLOG_D("returning from %s\n", text.c_str());
  }
}

// Null becomes the empty text, so gcallSetLocaleRpc(nullptr) is logged as "gcallSetLocaleRpc()"
// and encoded as an empty string. The pointer is borrowed, not copied.
RpcValue str(const char* s) {
  RpcValue v;
  v.s = s ? s : "";
  return v;
}
RpcValue num(int i) {
  RpcValue v;
  v.i = i;
  return v;
}
// Booleans travel in the integer member as exactly 1 or 0, and are logged that way.
RpcValue flag(bool b) { return num(b ? 1 : 0); }

}  // namespace

// Null for an opcode outside the table. The result otherwise points to a string literal, so
// callers need not free or copy it.
const char* gcallGetSignature(uint32_t opcode) {
  const GcallEntry* e = findEntry(opcode);
  return e ? e->sig : nullptr;
}
const char* gcallGetName(uint32_t opcode) {
  const GcallEntry* e = findEntry(opcode);
  return e ? e->name : nullptr;
}

// The pattern of all the calls below: the array's order and kinds must repeat the row's signature,
// here "ss". The compiler does not check this, and a mismatch would make the encoder read the
// wrong member.
void gcallSetDeviceProfileRpc(const char* pcode, const char* caSelector) {
  const RpcValue v[] = {str(pcode), str(caSelector)};
  send(GCALL_SET_DEVICE_PROFILE, v);
}
void gcallSetCustomDeviceProfileRpc(const char* deviceManufacturer, const char* deviceBrand, const char* deviceModel,
                                    const char* caSelector) {
  const RpcValue v[] = {str(deviceManufacturer), str(deviceBrand), str(deviceModel), str(caSelector)};
  send(GCALL_SET_CUSTOM_DEVICE_PROFILE, v);
}
void gcallSetLocaleRpc(const char* locale) {
  const RpcValue v[] = {str(locale)};
  send(GCALL_SET_LOCALE, v);
}
void gcallRootDeviceRpc(bool enable) {
  const RpcValue v[] = {flag(enable)};
  send(GCALL_ROOT_DEVICE, v);
}
void gcallEnableInputDebuggingRpc(bool showTouchPoints, bool showPointerLocation) {
  const RpcValue v[] = {flag(showTouchPoints), flag(showPointerLocation)};
  send(GCALL_ENABLE_INPUT_DEBUGGING, v);
}
void gcallSetPreferredOrientationRpc(int orientation) {
  const RpcValue v[] = {num(orientation)};
  send(GCALL_SET_PREFERRED_ORIENTATION, v);
}
void gcallSetMaxFpsRpc(int fps) {
  const RpcValue v[] = {num(fps)};
  send(GCALL_SET_MAX_FPS, v);
}
void gcallInstallApkRpc(const char* apk, const char* attemptId, const char* source) {
  const RpcValue v[] = {str(apk), str(attemptId), str(source)};
  send(GCALL_INSTALL_APK, v);
}
void gcallUninstallAppRpc(const char* package) {
  const RpcValue v[] = {str(package)};
  send(GCALL_UNINSTALL_APP, v);
}
// Null values are fine because the signature is empty: no element is ever read for the log.
void gcallTakeScreenshotRpc() { send(GCALL_TAKE_SCREENSHOT, nullptr); }
void gcallLaunchActivityRpc(const char* package, const char* activity, const char* extra) {
  const RpcValue v[] = {str(package), str(activity), str(extra)};
  send(GCALL_LAUNCH_ACTIVITY, v);
}
void gcallLaunchUrlRpc(const char* url) {
  const RpcValue v[] = {str(url)};
  send(GCALL_LAUNCH_URL, v);
}
void gcallImportFilesRpc(const char* path) {
  const RpcValue v[] = {str(path)};
  send(GCALL_IMPORT_FILES, v);
}
void gcallExportFilesRpc(const char* folder) {
  const RpcValue v[] = {str(folder)};
  send(GCALL_EXPORT_FILES, v);
}
void gcallEnableAdbRpc(bool enable) {
  const RpcValue v[] = {flag(enable)};
  send(GCALL_ENABLE_ADB, v);
}
void gcallEnableNativeMouseRpc(bool enable, bool relative) {
  const RpcValue v[] = {flag(enable), flag(relative)};
  send(GCALL_ENABLE_NATIVE_MOUSE, v);
}
// The clipboard text goes to the guest whole, while the log shows just the call's name, without
// parentheses.
void gcallSetClipboardTextRpc(const char* text) {
  const RpcValue v[] = {str(text)};
  send(GCALL_SET_CLIPBOARD_TEXT, v);
}
void gcallClearAppDataRpc(const char* packageList) {
  const RpcValue v[] = {str(packageList)};
  send(GCALL_CLEAR_APP_DATA, v);
}
void gcallLaunchAppStoreRpc(const char* store, const char* packageName, const char* extraData, const char* source) {
  const RpcValue v[] = {str(store), str(packageName), str(extraData), str(source)};
  send(GCALL_LAUNCH_APP_STORE, v);
}
void gcallSendAccelerometerDataRpc(int x, int y, int z) {
  const RpcValue v[] = {num(x), num(y), num(z)};
  send(GCALL_SEND_ACCELEROMETER_DATA, v);
}
void gcallSendMouseDataRpc(int code, int x, int y, int value) {
  const RpcValue v[] = {num(code), num(x), num(y), num(value)};
  send(GCALL_SEND_MOUSE_DATA, v);
}
void gcallSynchronizeTimeRpc() { send(GCALL_SYNCHRONIZE_TIME, nullptr); }
// Signature "bi": a muted call with volume 30 is logged as "gcallSetVolumeRpc(1, 30)".
void gcallSetVolumeRpc(bool mute, int volume) {
  const RpcValue v[] = {flag(mute), num(volume)};
  send(GCALL_SET_VOLUME, v);
}
void gcallLaunchAppStoreSearchRpc(const char* store, const char* query) {
  const RpcValue v[] = {str(store), str(query)};
  send(GCALL_LAUNCH_APP_STORE_SEARCH, v);
}
void gcallSetGamepadStateRpc(bool enable) {
  const RpcValue v[] = {flag(enable)};
  send(GCALL_SET_GAMEPAD_STATE, v);
}
// The command must stay first in the array, as describe() compares values[0] with
// kEffectAccountCode to decide whether to mask the two texts.
void gcallClipForgeEffectControlRpc(int command, const char* name, const char* data) {
  const RpcValue v[] = {num(command), str(name), str(data)};
  send(GCALL_CLIP_FORGE_EFFECT_CONTROL, v);
}
void gcallAffiliateTrackingForPackageRpc(const char* package, const char* source, const char* extra) {
  const RpcValue v[] = {str(package), str(source), str(extra)};
  send(GCALL_AFFILIATE_TRACKING_FOR_PACKAGE, v);
}
// Sent as a full integer through num(), not reduced to 0 or 1 as flag() would do.
void gcallGetFennixAccountsRpc(int flagValue) {
  const RpcValue v[] = {num(flagValue)};
  send(GCALL_GET_FENNIX_ACCOUNTS, v);
}
// Logged as "gcallAddFennixAccountRpc(xxxxx)" even when the account is empty.
void gcallAddFennixAccountRpc(const char* account) {
  const RpcValue v[] = {str(account)};
  send(GCALL_ADD_FENNIX_ACCOUNT, v);
}
void gcallRemoveFennixAccountRpc(const char* account) {
  const RpcValue v[] = {str(account)};
  send(GCALL_REMOVE_FENNIX_ACCOUNT, v);
}
void gcallEnableSignInPopupRpc(bool enable) {
  const RpcValue v[] = {flag(enable)};
  send(GCALL_ENABLE_SIGN_IN_POPUP, v);
}
void gcallEnableClickSoundRpc(bool enable) {
  const RpcValue v[] = {flag(enable)};
  send(GCALL_ENABLE_CLICK_SOUND, v);
}
void gcallStopAppRpc(const char* package) {
  const RpcValue v[] = {str(package)};
  send(GCALL_STOP_APP, v);
}
void gcallshowNativeMousePointerRpc(bool show) {
  const RpcValue v[] = {flag(show)};
  send(GCALL_SHOW_NATIVE_MOUSE_POINTER, v);
}
void gcallSetDifferentImagesPkgRpc(const char* file) {
  const RpcValue v[] = {str(file)};
  send(GCALL_SET_DIFFERENT_IMAGES_PKG, v);
}
// The orientation is a text here, unlike the integer of gcallSetPreferredOrientationRpc.
void gcallSetCustomAppOrientationRpc(const char* orientation) {
  const RpcValue v[] = {str(orientation)};
  send(GCALL_SET_CUSTOM_APP_ORIENTATION, v);
}
void gcallSetAirplaneModeRpc(bool on) {
  const RpcValue v[] = {flag(on)};
  send(GCALL_SET_AIRPLANE_MODE, v);
}
