// The decoder of the guest-to-host calls: one table row per opcode gives the call's name, its wire
// arguments, the names its handler logs them by, and whether it is answered at once.
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "hcall/hcall.h"
#include "hcall/hcall_internal.h"
#include "vmsg/vmsg.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

// Turns one guest request into a handler call and a reply. hcallDecode is the way in: it reads the
// header, finds the opcode's row, and walks the row's signature to fill an HcallCall. It then lays
// the out-regions over the reply and logs the call. The handler either runs on the spot, with its
// result written to the reply, or is queued together with the call while the guest gets 0.
// Handlers live in a replaceable array guarded by one mutex and filled from the table on first
// use, and the row's signature, parameter names and handler type must agree position by position.
static constexpr int kLogTag = XLOG_TAG_HCALL;

namespace {

// A decoded argument as its handler's parameter type: int32 and bool from i[], strings from s[].
template <typename T>
T callArg(HcallCall& call, size_t k) {
  // Both arrays are indexed by argument position, not by a count per kind: for "sb" the string is
  // in s[0] and the bool in i[1]. The returned pointer aims into the call's own string, so it
  // lasts only as long as the call does.
  if constexpr (std::is_same_v<T, const char*>)
    return call.s[k].c_str();
  else if constexpr (std::is_same_v<T, bool>)
    return call.i[k] != 0;
  else
    return static_cast<T>(call.i[k]);
}

template <typename... A>
int applyCall(int (*fn)(A...), HcallCall& call) {
  // Pairs parameter K with slot K. The types come from the handler and not from the row's
  // signature, so the compiler does not catch a mismatch: a const char* parameter under an 'i'
  // letter would read s[K], which the decoder did not fill.
  return [&]<size_t... K>(std::index_sequence<K...>) { return fn(callArg<A>(call, K)...); }(
             std::index_sequence_for<A...>());
}

// The table's runner of a handler whose parameters are the call's arguments in order.
template <auto Fn>
int runCall(HcallCall& call) {
  // With the handler as a template argument, each instance is a plain function without state,
  // which is what the row's run pointer can hold.
  return applyCall(Fn, call);
}

// Calls 1 and 5 hand their out-regions, already checked against the reply, to their handlers.
int runGetProps(HcallCall& call) {
  int written = 0;
  // i[] counts arguments while out[] counts regions: in "oio" the capacity is argument 1, and the
  // length region, argument 2, is out[1].
  const int result = hcallGetPropsClbk(call.out[0], call.i[1], &written);
  // Copied bytewise because out[1] starts where the guest-sized first region ends, which need not
  // be a multiple of 4.
  std::memcpy(call.out[1], &written, 4);
  return result;
}

int runGetTimeInfo(HcallCall& call) {
  uint64_t msecs = 0;
  // The time-zone text goes straight into the reply; the decoder has checked that i[2] is not
  // negative and not above the size of that region.
  const int result = hcallGetTimeInfoClbk(&msecs, reinterpret_cast<char*>(call.out[1]), call.i[2]);
  std::memcpy(call.out[0], &msecs, 8);
  return result;
}

// Signature letters: 'i' int32, 'b' bool, 's' string, 'o' size of an out-region in the reply.
// Parameter names: a leading '*' marks a secret (masked in the handler's log line); out-regions are
// named but never logged.
const HcallEntry kEntries[kHcallLastOpcode + 1] = {
    {},
    {"hcallGetProps", "oio", "props,len,writtenLength", true, HCALL_LOG_ARGS, runGetProps},
    {"hcallInitInputDebuggingStatus", "bb", "showTouches,showPointerLocation",
     false, HCALL_LOG_ARGS, runCall<hcallInitInputDebuggingStatusClbk>},
    {"hcallInitImeStatus", "s", "imeName", false, HCALL_LOG_ARGS, runCall<hcallInitImeStatusClbk>},
    {"hcallInitVolume", "bii", "mute,volume,maxVolume", false, HCALL_LOG_ARGS, runCall<hcallInitVolumeClbk>},
    {"hcallGetTimeInfo", "ooi", "msecsUTCFromEpoch,tzbuf,tzlen", true, HCALL_LOG_ARGS, runGetTimeInfo},
    {"hcallSyncInstalledApps", "s", "jsonData", false, HCALL_LOG_ARGS, runCall<hcallSyncInstalledAppsClbk>},
    {"hcallOnOrientationChanged", "i", "orientation", false, HCALL_LOG_ARGS, runCall<hcallOnOrientationChangedClbk>},
    {"hcallOnImeChanged", "s", "imeName", false, HCALL_LOG_ARGS, runCall<hcallOnImeChangedClbk>},
    {"hcallOnTextEditModeChanged", "b", "isTextEditMode",
     false, HCALL_LOG_ARGS, runCall<hcallOnTextEditModeChangedClbk>},
    {"hcallOnActivityDisplayed", "sss", "package,activity,callingPackage",
     false, HCALL_LOG_ARGS, runCall<hcallOnActivityDisplayedClbk>},
    {"hcallOnScreenshotSaved", "s", "filename", false, HCALL_LOG_ARGS, runCall<hcallOnScreenshotSavedClbk>},
    {"hcallOnLocaleChanged", "s", "locale", true, HCALL_LOG_ARGS, runCall<hcallOnLocaleChangedClbk>},
    {"hcallOnAppInstalled", "sssisssbbs",
     "package,activity,appLabel,versionCode,versionName,iconFileName,source,isUpdate,isHomeApp,attemptId",
     false, HCALL_LOG_ARGS, runCall<hcallOnAppInstalledClbk>},
    {"hcallOnAppUninstalled", "s", "package", false, HCALL_LOG_ARGS, runCall<hcallOnAppUninstalledClbk>},
    {"hcallExportFiles", "s", "folder", false, HCALL_LOG_ARGS, runCall<hcallExportFilesClbk>},
    {"hcallStartImportFiles", "sb", "fileFilter,multiple", false, HCALL_LOG_CALLED, runCall<hcallStartImportFilesClbk>},
    {"hcallStartExportFiles", "", "", false, HCALL_LOG_CALLED, runCall<hcallStartExportFilesClbk>},
    {"hcallSetClipboardText", "s", "*text", false, HCALL_LOG_IS_CALLED, runCall<hcallSetClipboardTextClbk>},
    {"hcallOnVolumeChanged", "bi", "mute,volume", false, HCALL_LOG_ARGS, runCall<hcallOnVolumeChangedClbk>},
    {"hcallOnGoogleLoginCompleted", "s", "*emailId", false, HCALL_LOG_ARGS, runCall<hcallOnGoogleLoginCompletedClbk>},
    {"hcallOnLarkvaleLoginCompleted", "s", "*emailId",
     false, HCALL_LOG_ARGS, runCall<hcallOnLarkvaleLoginCompletedClbk>},
    {"hcallSetAppConfigDbParams", "sbbsb", "package,macrosDisabled,showFeedbackPopup,mouseCursorStyle,nativeGamepad",
     false, HCALL_LOG_ARGS, runCall<hcallSetAppConfigDbParamsClbk>},
    {"hcallGoogleAccountListUpdated", "si", "*emailId,action",
     false, HCALL_LOG_ARGS, runCall<hcallGoogleAccountListUpdatedClbk>},
    {"hcallIsAppLaunchAllowed", "sb", "package,isFromRecentApps",
     true, HCALL_LOG_ARGS, runCall<hcallIsAppLaunchAllowedClbk>},
    {"hcallOnCursorLocationChanged", "ii", "x,y", true, HCALL_LOG_ARGS, runCall<hcallOnCursorLocationChangedClbk>},
    {"hcallOpenUrl", "s", "url", false, HCALL_LOG_ARGS, runCall<hcallOpenUrlClbk>},
    {"hcallCreateDesktopShortcut", "s", "package", false, HCALL_LOG_ARGS, runCall<hcallCreateDesktopShortcutClbk>},
    {"hcallSetGoogleAdId", "s", "googleAdId", true, HCALL_LOG_ARGS, runCall<hcallSetGoogleAdIdClbk>},
    {"hcallLaunchLvx", "", "", true, HCALL_LOG_CALLED, runCall<hcallLaunchLvxClbk>},
    {"hcallOnVibrate", "is", "duration,package", true, HCALL_LOG_ARGS, runCall<hcallOnVibrateClbk>},
    {"hcallAvailableFennixAccounts", "is", "flag,*accountsListJson",
     false, HCALL_LOG_ARGS_COLON, runCall<hcallAvailableFennixAccountsClbk>},
    {"hcallOnFennixAccountAdded", "s", "*account",
     false, HCALL_LOG_COLON_CALLED, runCall<hcallOnFennixAccountAddedClbk>},
    {"hcallOnFennixAccountRemoved", "s", "*accountName",
     false, HCALL_LOG_ARGS, runCall<hcallOnFennixAccountRemovedClbk>},
    {"hcallOnSetDeviceProfileCompleted", "i", "status",
     false, HCALL_LOG_ARGS, runCall<hcallOnSetDeviceProfileCompletedClbk>},
    {"hcallOnSetLocaleCompleted", "i", "status", false, HCALL_LOG_ARGS, runCall<hcallOnSetLocaleCompletedClbk>},
    {"hcallOnRootDeviceCompleted", "i", "status", false, HCALL_LOG_ARGS, runCall<hcallOnRootDeviceCompletedClbk>},
    {"hcallOnEnableInputDebuggingCompleted", "i", "status",
     false, HCALL_LOG_ARGS, runCall<hcallOnEnableInputDebuggingCompletedClbk>},
    {"hcallOnInstallApkCompleted", "issss", "status,apkFileName,errorString,attemptId,packageName",
     false, HCALL_LOG_ARGS, runCall<hcallOnInstallApkCompletedClbk>},
    {"hcallOnUninstallAppCompleted", "i", "status", true, HCALL_LOG_ARGS, runCall<hcallOnUninstallAppCompletedClbk>},
    {"hcallOnLaunchActivityCompleted", "i", "status",
     true, HCALL_LOG_ARGS, runCall<hcallOnLaunchActivityCompletedClbk>},
    {"hcallOnEnableAdbCompleted", "i", "status", false, HCALL_LOG_ARGS, runCall<hcallOnEnableAdbCompletedClbk>},
    {"hcallOnClearAppDataCompleted", "i", "status", false, HCALL_LOG_ARGS, runCall<hcallOnClearAppDataCompletedClbk>},
    {"hcallOnImportFilesCompleted", "is", "status,folder",
     false, HCALL_LOG_ARGS, runCall<hcallOnImportFilesCompletedClbk>},
    {"hcallOnAppNotificationReceived", "s", "notificationJson",
     false, HCALL_LOG_ARGS, runCall<hcallOnAppNotificationReceivedClbk>},
    {"hcallSetUsageStatsUpdateInterval", "i", "secs",
     false, HCALL_LOG_ARGS, runCall<hcallSetUsageStatsUpdateIntervalClbk>},
    {"hcallOnConsoleModeStateChanged", "b", "consoleModeState",
     false, HCALL_LOG_ARGS, runCall<hcallOnConsoleModeStateChangedClbk>},
    {"hcallClipForgeEffectControl", "iss", "code,name,data",
     false, HCALL_LOG_ARGS, runCall<hcallClipForgeEffectControlClbk>},
    {"hcallOnAffiliateTrackingCompleted", "s", "package",
     false, HCALL_LOG_ARGS, runCall<hcallOnAffiliateTrackingCompletedClbk>},
    {"hcallOnStopAppCompleted", "i", "status", true, HCALL_LOG_ARGS, runCall<hcallOnStopAppCompletedClbk>},
    {"hcallSetMouseAction", "sss", "package,activity,action", false, HCALL_LOG_ARGS, runCall<hcallSetMouseActionClbk>},
    {"hcallUpdateQuestRules", "s", "rule", false, HCALL_LOG_ARGS, runCall<hcallUpdateQuestRulesClbk>},
    {"hcallOnDifferentImagePkgClicked", "s", "package",
     false, HCALL_LOG_ARGS, runCall<hcallOnDifferentImagePkgClickedClbk>},
    {"hcallOnWalletMessage", "s", "url", false, HCALL_LOG_ARGS, runCall<hcallOnWalletMessageClbk>},
    {"hcallOnCustomAppOrientationCompleted", "s", "json",
     false, HCALL_LOG_ARGS, runCall<hcallOnCustomAppOrientationCompletedClbk>},
};

// Guards gHandlers and gHandlersSet. It is not held while a handler runs.
std::mutex gHandlerMutex;
HcallHandler gHandlers[kHcallLastOpcode + 1];
bool gHandlersSet = false;

const HcallEntry* findEntry(uint32_t opcode) {
  // The opcode comes straight from the guest, so this check has to precede every use of it as an
  // index.
  if (opcode < kHcallFirstOpcode || opcode > kHcallLastOpcode) return nullptr;
  return &kEntries[opcode];
}

// Returns a copy, so the lock is released before the caller runs it and a handler may itself
// replace handlers. The opcode is used as an index unchecked; callers pass it through findEntry
// first.
HcallHandler handlerFor(uint32_t opcode) {
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  if (!gHandlersSet) {
    for (uint32_t op = kHcallFirstOpcode; op <= kHcallLastOpcode; ++op) gHandlers[op] = kEntries[op].run;
    gHandlersSet = true;
  }
  return gHandlers[opcode];
}

// The n-th comma-separated name of a parameter list.
std::string paramName(const char* params, int n) {
  // Skips n commas, then cuts at the next one: for "mute,volume,maxVolume" and n = 1 the result is
  // "volume". A list with too few names gives an empty string.
  const char* p = params;
  for (int k = 0; k < n && p; ++k) {
    p = std::strchr(p, ',');
    if (p) ++p;
  }
  if (!p) return {};
  const char* end = std::strchr(p, ',');
  return end ? std::string(p, end) : std::string(p);
}

// The decoder's D lines: "name (1, 0x7f..(6), ...)\n".
std::string formatWireArgs(const HcallEntry& e, const HcallCall& call, const uint8_t* const* where,
                           const uint32_t* lengths) {
  std::string text;
  for (int k = 0; e.sig[k]; ++k) {
    if (k) text += ", ";
    switch (e.sig[k]) {
      case 's':
        // Only the address and length of a string are printed here, not its text. The length
        // counts the terminator, so "abc" shows as 4.
        text += fmt::format("{}({})", static_cast<const void*>(where[k]), lengths[k]);
        break;
      case 'o':
        // Argument 0 is taken as the first region and a later 'o' as the second, which fits both
        // "oio" and "ooi". A row whose first region is not its first argument would need another
        // mapping.
        text += fmt::format("{}({})", static_cast<const void*>(call.out[k == 0 ? 0 : 1]), static_cast<uint32_t>(call.i[k]));
        break;
      default:
        text += fmt::format("{}", call.i[k]);
    }
  }
  return text;
}

// The handler's I line, in the handler's own words.
void logHandlerLine(const HcallEntry& e, const HcallCall& call) {
  if (!xlogHooks().isEnabled(kLogTag, XLOG_I)) return;
  const std::string clbk = std::string(e.name) + "Clbk";
  switch (e.logStyle) {
    case HCALL_LOG_CALLED:
      XLOG_I("%s called", clbk.c_str());
      return;
    case HCALL_LOG_IS_CALLED:
      XLOG_I("%s : is called", clbk.c_str());
      return;
    case HCALL_LOG_COLON_CALLED:
      XLOG_I("%s: called", clbk.c_str());
      return;
    default:
      break;
  }
  std::string text;
  for (int k = 0; e.sig[k]; ++k) {
    // k still advances over a skipped region, which keeps names and values in step: for "ooi" only
    // "tzlen = ..." is printed.
    if (e.sig[k] == 'o') continue;
    std::string name = paramName(e.params, k);
    const bool secret = !name.empty() && name[0] == '*';
    if (secret) name.erase(0, 1);
    // Tests the text rather than k, because the first printed argument may not be argument 0, as
    // in "oio".
    if (!text.empty()) text += ", ";
    text += name + " = ";
    if (e.sig[k] == 's')
      text += secret ? hcallMaskSecret(call.s[k].c_str()) : xlogEscape(call.s[k]);
    else
      text += std::to_string(call.i[k]);
  }
  if (e.logStyle == HCALL_LOG_ARGS_COLON)
    XLOGF_I("{}: {}", clbk, text);
  else
    XLOG_I("%s : %s", clbk.c_str(), text.c_str());
}

// The target is the sum of guest-chosen region sizes and may be unaligned, for example 5 + 4 = 9,
// hence the copy instead of a store through a uint32_t pointer.
void putU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

}  // namespace

const HcallEntry* hcallGetEntry(uint32_t opcode) { return findEntry(opcode); }

const char* hcallGetName(uint32_t opcode) {
  const HcallEntry* e = findEntry(opcode);
  return e ? e->name : nullptr;
}

// An unknown opcode also gives false, so false alone does not mean that the call is queued.
bool hcallIsImmediate(uint32_t opcode) {
  const HcallEntry* e = findEntry(opcode);
  return e && e->now;
}

const char* hcallGetSignature(uint32_t opcode) {
  const HcallEntry* e = findEntry(opcode);
  return e ? e->sig : nullptr;
}

// Returns the handler that was in place, or an empty one for an unknown opcode. Passing an empty
// handler puts the table's own back. A call already queued keeps the copy it was given.
HcallHandler hcallSetHandler(uint32_t opcode, HcallHandler handler) {
  if (!findEntry(opcode)) return {};
  // Has to come before the store, or the first later lookup would overwrite the new handler with
  // the default. It also has to come before the lock, since it takes the same mutex, which is not
  // recursive.
  handlerFor(opcode);  // fills the defaults once
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  HcallHandler previous = std::move(gHandlers[opcode]);
  gHandlers[opcode] = handler ? std::move(handler) : HcallHandler(kEntries[opcode].run);
  return previous;
}

// Gives the table's runner even while a replacement is installed, so a replacement can pass calls
// on to it.
HcallHandler hcallGetDefaultHandler(uint32_t opcode) {
  const HcallEntry* e = findEntry(opcode);
  return e ? HcallHandler(e->run) : HcallHandler();
}

// Returns true when the call was run or queued, with its result in the reply. On false this
// function has written nothing to the reply.
bool hcallDecode(const uint8_t* request, uint32_t requestSize, uint8_t* reply, uint32_t replySize) {
  // Every line a call makes spends the guest's one log budget, from its first byte: the decoder's own
  // refusals, the handler's lines and those of the work it hands to other threads (which carry the
  // limit along). Each call's lines are kept apart, so that one call repeated without end leaves
  // room for the lines of the others.
  XlogLimitScope guest(kXlogLimitSourceGuest);
  if (requestSize < kGuestCallHeaderSize) {
    XLOG_E("%s: invalid bufferLen: %d", __func__, static_cast<int>(requestSize));
    return false;
  }
  GuestCallHeader header;
  vmsgGetGuestCallHeader(request, requestSize, &header);
  const HcallEntry* e = findEntry(header.opcode);
  // Unknown opcodes all pass 0, so different bad numbers are not kept apart from one another.
  XlogLimitScope perCall(kXlogLimitSourceGuest, e ? header.opcode : 0);
  if (!e) {
    XLOG_E("%s: invalid opcode: %d", __func__, static_cast<int>(header.opcode));
    return false;
  }

  HcallCall call;
  call.opcode = header.opcode;
  call.name = e->name;
  const uint8_t* where[kHcallMaxArgs] = {};
  uint32_t lengths[kHcallMaxArgs] = {};
  RpcArgs args = vmsgRpcReader(request, requestSize, kGuestCallHeaderSize);
  // Each read moves the reader on, so the arguments must be taken in signature order, and the
  // first one that fails ends the call before its handler is touched.
  for (int k = 0; e->sig[k]; ++k) {
    bool ok = true;
    if (e->sig[k] == 's') {
      const char* text = nullptr;
      where[k] = request + args.pos + 4;
      ok = vmsgRpcGetString(args, &text, &lengths[k]);
      // The length includes the terminator, which is dropped here, so a successful read must give
      // at least 1. The copy frees the call from the request buffer, which a queued handler may
      // outlive.
      if (ok) call.s[k].assign(text, lengths[k] - 1);
    } else if (e->sig[k] == 'b') {
      bool value = false;
      ok = vmsgRpcGetBool(args, &value);
      call.i[k] = value ? 1 : 0;
    } else {
      // Takes 'i' and 'o' alike: an out-region travels in the request only as its int32 size.
      ok = vmsgRpcGetI32(args, &call.i[k]);
    }
    if (!ok) {
      XLOG_E("%s: %s: argument %d runs past the request or is not terminated", __func__, e->name, k + 1);
      return false;
    }
  }

  // Out-regions lie one after the other from reply offset 0; the result follows the last one.
  uint64_t resultOffset = 0;
  int outIndex = 0;
  for (int k = 0; e->sig[k]; ++k) {
    if (e->sig[k] != 'o') continue;
    call.out[outIndex] = reply + resultOffset;
    call.outSize[outIndex] = static_cast<uint32_t>(call.i[k]);
    // The size is counted as unsigned in a 64-bit sum, so it cannot wrap: a guest size of -1 adds
    // 4294967295 and fails the check below.
    resultOffset += static_cast<uint32_t>(call.i[k]);
    ++outIndex;
  }
  // This call answers with a single byte; the others answer with an int32.
  const uint32_t resultBytes = header.opcode == HCALL_IS_APP_LAUNCH_ALLOWED ? 1 : 4;
  // Nothing has been written through the out pointers yet. Example: hcallGetProps with regions of
  // 256 and 4 bytes needs 256 + 4 + 4 = 264 bytes of reply.
  if (resultOffset + resultBytes > replySize) {
    XLOG_E("%s: %s: out-regions of %llu bytes do not fit the %u-byte reply", __func__, e->name,
           static_cast<unsigned long long>(resultOffset), replySize);
    return false;
  }
  if (header.opcode == HCALL_GET_PROPS) {
    // The text goes into the properties region and the int32 length into the length region.
    const int32_t len = call.i[1];
    // The handler is told len and not the region's size, so the two must agree: with a 100-byte
    // region, 100 passes and 101 is refused. The sign is tested first because the cast would turn
    // a negative value into a huge one.
    if (len < 0 || static_cast<uint32_t>(len) > call.outSize[0] || call.outSize[1] < 4) {
      XLOG_E("%s: %s: capacity %d does not fit its regions (%u, %u)", __func__, e->name, len, call.outSize[0],
             call.outSize[1]);
      return false;
    }
  } else if (header.opcode == HCALL_GET_TIME_INFO) {
    const int32_t tzlen = call.i[2];
    // The first region takes the 8-byte time, so a smaller one would let that copy run into the
    // time-zone text.
    if (call.outSize[0] < 8 || tzlen < 0 || static_cast<uint32_t>(tzlen) > call.outSize[1]) {
      XLOG_E("%s: %s: time-zone capacity %d does not fit its regions (%u, %u)", __func__, e->name, tzlen,
             call.outSize[0], call.outSize[1]);
      return false;
    }
  }

  if (xlogHooks().isEnabled(kLogTag, XLOG_D)) {
    XLOG_D("%s (%s)\n", e->name, formatWireArgs(*e, call, where, lengths).c_str());
  }
  // Logged before the handler runs, and before queueing moves the call's strings away.
  logHandlerLine(*e, call);
  HcallHandler handler = handlerFor(header.opcode);

  int result = 0;
  if (e->now) {
    // Runs on the decoding thread, so the out pointers into the reply are still good.
    result = handler(call);
    if (header.opcode == HCALL_IS_APP_LAUNCH_ALLOWED) {
      // Folded to 0 or 1 before narrowing, as a nonzero result such as 256 would otherwise become
      // 0 in one byte.
      result = result ? 1 : 0;
      reply[0] = static_cast<uint8_t>(result);
    } else {
      putU32(reply + resultOffset, static_cast<uint32_t>(result));
    }
  } else {
    // The task may run after this function has returned, when the reply must no longer be written.
    // No queued row has an 'o' argument, so nothing is lost.
    call.out[0] = call.out[1] = nullptr;
    // A call whose work cannot wait any more is refused as a malformed one is: the guest sees it failed.
    if (!hcallQueueTask([handler = std::move(handler), call = std::move(call)]() mutable { handler(call); },
                        e->name))
      return false;
    // 0 tells the guest that the call was accepted; the handler's own result is dropped by the
    // task. Offset 0 is right because queued calls have no out-regions.
    putU32(reply, 0);
  }
  XLOG_D("%s returning (%d)\n", e->name, result);
  return true;
}
