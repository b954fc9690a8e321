// The services the runtime calls outside itself, in one replaceable table.
#include "gcall/gcall.h"
#include "imap/imap.h"
#include "xpl/xpl.h"

// Gathers the calls the runtime makes to the input senders, the guest, the host cursor, the
// effects and the overlay into one table of callable slots. The default table binds the input and
// guest slots to real functions and fills the cursor, effect and overlay slots with lambdas that
// only log. Callers get the single shared table by mutable reference, so a slot replaced at run
// time takes effect from the next call through it.
static constexpr int kLogTag = XLOG_TAG_IMAP;

ImapServices imapDefaultServices() {
  ImapServices s;
  s.sendScancode = inpSendScancode;
  s.sendText = inpSendText;
  s.sendTouchFrame = inpSendTouchFrame;
  s.sendGamepadEvent = inpSendGamepadEvent;
  s.enableNativeMouse = gcallEnableNativeMouseRpc;
  s.sendMouseData = gcallSendMouseDataRpc;
  s.showNativeMousePointer = gcallshowNativeMousePointerRpc;
  s.sendAccelerometerData = gcallSendAccelerometerDataRpc;
  // The player installs its cursor services when it starts (plrInstallImapServices); without a player
  // each call is only logged.
  s.hideMouseCursor = [](bool hide) { XLOG_D("plrHideMouseCursor(%d): no render window cursor yet", hide); };
  s.clipCursorToWindow = [](bool clip, bool remember) {
    XLOG_D("plrClipCursorToWindow(%d, %d): no render window yet", clip, remember);
    return 0;
  };
  s.enableRawMouse = [](bool on, bool acceleration, const UiMousePoint& start) {
    XLOG_D("plrEnableRawMouse(%d, %d, %d, %d): no raw mouse input yet", on, acceleration, start.clientX, start.clientY);
  };
  s.showCursor = [](bool show) { XLOG_D("plrShowCursor(%d): no cursor service yet", show); };
  s.setMouseCursorPos = [](int32_t x, int32_t y) {
    XLOG_D("plrSetMouseCursorPos(%d, %d): no render window yet", x, y);
    return 0;
  };
  // Zeroing both outputs gives a caller that ignores the result defined values; the false result
  // tells that (0, 0) is not a measured position.
  s.getCursorPos = [](int32_t& x, int32_t& y) {
    x = y = 0;
    XLOG_D("host cursor position: not available");
    return false;
  };
  s.setCursorPos = [](int32_t x, int32_t y) { XLOG_D("host cursor to (%d, %d): not available", x, y); };
  s.sendMouseInput = [](uint32_t flags, uint32_t data) {
    XLOG_D("host mouse input 0x%x data %u: not available", flags, data);
  };
  s.pointerFromMouseData = getPointerFromMouseData;
  s.effectUpdateDetectedInfo = [](const std::unordered_map<std::string, std::pair<double, double>>& tags) {
    XLOG_D("effectUpdateDetectedInfo(%zu tags): no creator effects yet", tags.size());
  };
  s.kmmPostOverlayUpdate = [] { XLOG_D("kmmPostOverlayUpdate: no key overlay yet"); };
  return s;
}

ImapServices& imapServices() {
  // The defaults are copied in once, on the first call, and C++ guards only that fill. Assigning a
  // slot later is a plain write to the shared object, so it must not overlap a call through the
  // same slot.
  static ImapServices services = imapDefaultServices();
  return services;
}
