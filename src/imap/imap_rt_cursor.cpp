// Runtime objects of the controls that own the host cursor without a finger: LockCursor keeps the
// cursor in the render window, NativeCursor hands the mouse to the guest as a real mouse.
#include <algorithm>
#include <cmath>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Locks the host cursor to the window, or forwards host mouse events to the guest as mouse data.
// Both runtimes share state through the global context: cursorLocked records whether the lock is
// applied, while relativeMouseActive and lastMousePoint decide how motion is computed. Key events
// flip the relative mode, and onActivate pairs with abort to restore or drop the host settings as
// activation changes. The lock is meant to be undone through unlockCursor, which does nothing
// unless lockCursor ran first.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// 1000 / 125 = 8 ms, in nanoseconds: at most 125 throttled moves per second.
constexpr int64_t kNativeMoveInterval = (1000 / 125) * 1000000;

void releaseHostMouseButtons() {
  imapReleaseHostButtons({kUiKeyMouseLButton, kUiKeyMouseMButton, kUiKeyMouseRButton, kUiKeyMouseXButton1,
                          kUiKeyMouseXButton2});
}

// Percent to the guest's 0..32767 mouse range, through the frame-buffer size in single precision.
int32_t guestMouseCoordinate(float percent, int32_t size) {
  float v = percent * 327.67f;
  // The round trip changes the value only by float rounding; a size of 0 skips it and so avoids a
  // division by zero. 50 percent gives about 16383.
  if (size > 0) {
    v = v * float(size) / 32767.0f;
    v = v * 32767.0f / float(size);
  }
  // clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  // The upper bound is the largest float below 2^31, so the cast cannot overflow. Values are not
  // limited to 0..32767: negative relative motion stays negative.
  return int32_t(std::clamp(std::trunc(v), -2147483648.0f, 2147483520.0f));
}

}  // namespace

// ---- Cursor lock --------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlLockCursor::createRt() { return std::make_unique<ImapRtLockCursor>(this); }

ImapRtLockCursor::ImapRtLockCursor(ImapControlLockCursor* lock) : control(lock) {
  parseExprTerms(lock->XExpr, xTerms);
  parseExprTerms(lock->YExpr, yTerms);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, lock->Key);
  // Runs for both start and stop, told apart by rt->started. When one of the conditions below
  // fails, the lock is left as it is.
  onStart = [](ImapRt* rt) {
    ImapContext& c = *imapCtx();
    if (c.imageDetectionDisabled || !c.keyMappingEnabled || !rt->getControl()->enabled) return;
    if (rt->started)
      lockCursor(static_cast<ImapRtLockCursor*>(rt));
    else
      unlockCursor();
  };
  imapCtx()->cursorLocked = false;
}

ImapRtLockCursor::~ImapRtLockCursor() {
  // The cursor must not stay confined to a window whose scheme is gone.
  ImapLockGuard lock(imapCtx()->imapLock);
  unlockCursor();
}

ImapControl* ImapRtLockCursor::getControl() { return control; }

// Has no early return when already locked, because onActivate calls it again to reapply the host
// settings that abort dropped.
void lockCursor(ImapRtLockCursor*) {
  ImapContext& c = *imapCtx();
  ImapServices& s = imapServices();
  XLOG_D("Lock Cursor");
  if (c.isMinecraft) {
    s.enableRawMouse(true, false, imapClientPoint(c.lastMousePoint.clientX, c.lastMousePoint.clientY));
    s.clipCursorToWindow(true, false);
    s.showNativeMousePointer(false);
    s.showCursor(false);
    // Percent to 0..32767, truncated: 50 becomes 16383.
    const int x = int(c.lastMousePoint.xPercent * 32767.0f / 100.0f);
    const int y = int(c.lastMousePoint.yPercent * 32767.0f / 100.0f);
    s.sendMouseData(imapGuestMouseAction(MouseMButtonDown), x, y, 0);
  } else {
    s.clipCursorToWindow(true, true);
  }
  c.cursorLocked = true;
}

void unlockCursor() {
  ImapContext& c = *imapCtx();
  // Makes repeated calls harmless, such as a stop followed by the destructor.
  if (!c.cursorLocked) return;
  ImapServices& s = imapServices();
  XLOG_D("Unlock Cursor");
  if (c.isMinecraft) {
    s.enableRawMouse(false, false, UiMousePoint());
    s.clipCursorToWindow(false, false);
    s.showNativeMousePointer(true);
    s.showCursor(true);
    releaseHostMouseButtons();
  } else {
    s.clipCursorToWindow(false, true);
  }
  c.cursorLocked = false;
}

void ImapRtLockCursor::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  // Only action 1 toggles, so other actions of the same key leave the mode alone.
  if (action != 1 || !imapKeyListHasKey(control->Key, key)) return;
  keyToggle = !keyToggle;
  imapSetRelativeMouseMode(keyToggle, true);
}

void ImapRtLockCursor::onActivate(bool active) {
  ImapContext& c = *imapCtx();
  if (!active) {
    abort();
    return;
  }
  if (c.isMinecraft) imapServices().hideMouseCursor(true);
  // abort leaves cursorLocked set, so a lock held before deactivation is applied again here.
  if (c.cursorLocked) {
    releaseHostMouseButtons();
    lockCursor(this);
  }
}

void ImapRtLockCursor::abort() {
  ImapContext& c = *imapCtx();
  if (!c.isMinecraft) return;
  ImapServices& s = imapServices();
  if (c.cursorLocked) {
    s.enableRawMouse(false, false, UiMousePoint());
    s.clipCursorToWindow(false, false);
    s.showNativeMousePointer(false);
    s.showCursor(true);
  }
  s.hideMouseCursor(false);
}

// ---- Native cursor ----------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlNativeCursor::createRt() { return std::make_unique<ImapRtNativeCursor>(this); }

ImapRtNativeCursor::ImapRtNativeCursor(ImapControlNativeCursor* cursor) : control(cursor) {
  parseExprTerms(cursor->XExpr, xTerms);
  parseExprTerms(cursor->YExpr, yTerms);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, cursor->Key);
  ImapLockGuard lock(imapCtx()->imapLock);
  imapCtx()->nativeCursorRt = this;
}

ImapRtNativeCursor::~ImapRtNativeCursor() {
  ImapLockGuard lock(imapCtx()->imapLock);
  // A newer object may already have registered itself; its pointer must survive the destruction of
  // the older one.
  if (imapCtx()->nativeCursorRt == this) imapCtx()->nativeCursorRt = nullptr;
}

ImapControl* ImapRtNativeCursor::getControl() { return control; }

void ImapRtNativeCursor::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  if (action != 1 || !imapKeyListHasKey(control->Key, key)) return;
  ImapContext& c = *imapCtx();
  c.relativeMouseActive = !c.relativeMouseActive;
}

void ImapRtNativeCursor::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) {
  if (!point) return;
  ImapContext& c = *imapCtx();
  const int64_t now = imapNowNs();
  // A dropped move returns before lastMousePoint is updated, so in relative mode the next one sent
  // covers the skipped distance too. Button events are not throttled, but they restart the
  // interval.
  if (type == MouseMove && (control->Tweaks & 1) && now - lastSent < kNativeMoveInterval) return;
  if (control->LockCursorOnRightMouseButtonPressed && (type == MouseRButtonDown || type == MouseRButtonUp))
    imapServices().clipCursorToWindow(type == MouseRButtonDown, false);
  float x = point->xPercent, y = point->yPercent;
  if (c.relativeMouseActive && (control->Tweaks & 2)) {
    // A norm of 0 has no scale for a motion: nothing moves.
    const float norm = float(control->RelativeNorm);
    // Relative motion is the change since the last recorded point: from 50 to 52 percent with a
    // norm of 2 gives 1 percent, about 327 guest units. A click without motion sends 0.
    x = norm != 0 ? (x - c.lastMousePoint.xPercent) / norm : 0;
    y = norm != 0 ? (y - c.lastMousePoint.yPercent) / norm : 0;
  }
  const int32_t gx = guestMouseCoordinate(x, c.fbWidth), gy = guestMouseCoordinate(y, c.fbHeight);
  const int32_t action = imapGuestMouseAction(type);
  if (action < 0) {
    // The guest's mouse has no code for the wheel or the extra buttons.
    XLOGF_D("Native cursor: mouse event {} has no guest action, not sent", type);
  } else {
    imapServices().sendMouseData(action, gx, gy, wheelDelta);
    // Presses the middle button again right after its release, keeping it down in the guest as
    // lockCursor left it.
    if (c.isMinecraft && type == MouseMButtonUp) imapServices().sendMouseData(imapGuestMouseAction(MouseMButtonDown), gx, gy, 0);
  }
  lastSent = now;
  // Recorded even when nothing was sent, so the next relative motion starts from here.
  c.lastMousePoint = *point;
}

void ImapRtNativeCursor::abort() {
  ImapContext& c = *imapCtx();
  // Saved before the mode is switched off below, so that onActivate can bring it back.
  savedPan = c.relativeMouseActive;
  XLOGF_D("Abort native cursor and relative pan state is {}", savedPan);
  if (control->Tweaks & 2) imapSetRelativeMouseMode(false, savedPan);
  if (c.isMinecraft) imapServices().hideMouseCursor(false);
}

void ImapRtNativeCursor::onActivate(bool active) {
  if (!active) {
    abort();
    return;
  }
  ImapContext& c = *imapCtx();
  if ((control->Tweaks & 2) && (savedPan || c.relativeMouseActive)) imapSetRelativeMouseMode(true, true);
  if (c.isMinecraft) imapServices().hideMouseCursor(true);
}
