// The Tap control: one finger on a fixed point while a key combination is held.
#include <boost/json.hpp>

#include "imap/imap.h"
#include "xpl/xpl.h"

namespace json = boost::json;

ImapControlTap::ImapControlTap() : Key(imapMakeKeyList("", "")) {}

ImapControlTap::ImapControlTap(const json::value& control)
    : ImapControl(control),
      X(xjsonGetDouble(control, "X")),
      Y(xjsonGetDouble(control, "Y")),
      Key(imapReadKeyList(control, "Key")) {}

json::value ImapControlTap::toJson() const {
  json::value out = ImapControl::toJson();
  json::object& o = out.as_object();
  o["X"] = X;
  o["Y"] = Y;
  imapWriteKeyList(o, "Key", Key);
  return out;
}

std::unique_ptr<ImapRt> ImapControlTap::createRt() { return std::make_unique<ImapRtTap>(this); }

ImapRtTap::ImapRtTap(ImapControlTap* tap) : control(tap), x(tap->X), y(tap->Y) {
  parseExprTerms(tap->XExpr, xTerms);
  parseExprTerms(tap->YExpr, yTerms);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, tap->Key);
  // A control that goes disabled while its key is held forgets the key, so its release later reaches
  // no control, and lifts its finger.
  onEnableChanged = [](ImapRt* rt, bool enabled) {
    if (enabled) return;
    auto* self = static_cast<ImapRtTap*>(rt);
    imapForgetKeys(self->control->Key);
    self->abort();
  };
}

ImapRtTap::~ImapRtTap() = default;

ImapControl* ImapRtTap::getControl() { return control; }

void ImapRtTap::press() {
  if (finger.slot == -1) {
    finger.slot = imapAllocTouchSlot();
    if (finger.slot == -1) {
      imapFlushTouchFrame();
      return;
    }
  }
  imapSetTouchPoint(finger.slot, float(x), float(y), false);
  finger.x = float(x);
  finger.y = float(y);
  imapFlushTouchFrame();
}

void ImapRtTap::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  const ImapKeyList& keys = control->Key;
  if (!imapKeyListMatchesKey(keys, key, action)) return;
  if (imapIsKeyListPressed(keys)) {
    if (!control->Exclusive) {
      press();
      return;
    }
    imapExclusiveBegin(this);
    state = 2;
    return;
  }
  // The timer flushes the dirty frame.
  imapReleaseTouchSlot(finger.slot);
  finger.slot = -1;
  state = 0;
}

void ImapRtTap::onTimerEvent(int64_t) {
  if (state != 2) return;
  if (!imapExclusiveWaitOver(this, imapNowNs())) return;
  imapExclusiveTake(this);
  press();
  state = 1;
}

void ImapRtTap::onActivate(bool active) {
  if (!active) abort();
}

void ImapRtTap::abort() {
  imapReleaseTouchSlot(finger.slot);
  finger.slot = -1;
  state = 0;
}
