// Controls that change how keys travel (send original keys, don't forward keys, alias) or only hold a
// position (callback).
#include "imap/imap.h"
#include "xpl/xpl.h"

void imapCompileTerms(ImapRt& rt, const ImapControl& control) {
  parseExprTerms(control.XExpr, rt.xTerms);
  parseExprTerms(control.YExpr, rt.yTerms);
}

void imapEvalTerms(ImapRt& rt, double& fieldX, double& fieldY, double& x, double& y) {
  x = imapEvalPositionTerms(fieldX, rt.xTerms, "X");
  y = imapEvalPositionTerms(fieldY, rt.yTerms, "Y");
}

bool imapKeyListMatchesKey(const ImapKeyList& list, uint32_t key, uint32_t action) {
  for (const ImapKeyCombo& combo : list)
    if (imapComboMatchesKey(combo, int32_t(key), int32_t(action))) return true;
  return false;
}

std::unique_ptr<ImapRt> ImapControlSendOriginalKeys::createRt() {
  return std::make_unique<ImapRtSendOriginalKeys>(this);
}

ImapRtSendOriginalKeys::ImapRtSendOriginalKeys(ImapControlSendOriginalKeys* keys) : control(keys) {
  imapCompileTerms(*this, *keys);
}

ImapControl* ImapRtSendOriginalKeys::getControl() { return control; }

void ImapRtSendOriginalKeys::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  // Keys without a scan code (mouse buttons, gamepad buttons) have nothing to send.
  const uint32_t scan = uiKeyCodeToScanCode(key);
  if (scan != 0) imapServices().sendScancode(scan, action == 1);
}

std::unique_ptr<ImapRt> ImapControlDontForwardKeys::createRt() {
  return std::make_unique<ImapRtDontForwardKeys>(this);
}

ImapRtDontForwardKeys::ImapRtDontForwardKeys(ImapControlDontForwardKeys* keys) : control(keys) {
  imapCompileTerms(*this, *keys);
  // Installed with the scheme, cleared by the next installation, whatever the control's condition.
  ImapLockGuard lock(imapCtx()->imapLock);
  imapCtx()->dontForwardKeys = true;
}

ImapControl* ImapRtDontForwardKeys::getControl() { return control; }

std::unique_ptr<ImapRt> ImapControlCallback::createRt() { return std::make_unique<ImapRtCallback>(this); }

ImapRtCallback::ImapRtCallback(ImapControlCallback* callback) : control(callback) {
  imapCompileTerms(*this, *callback);
}

ImapControl* ImapRtCallback::getControl() { return control; }

bool imapCallbackPositions(ImapRt* rt) {
  auto* callback = dynamic_cast<ImapRtCallback*>(rt);
  if (!callback) return false;
  imapEvalTerms(*callback, callback->control->X, callback->control->Y, callback->x, callback->y);
  return true;
}

std::unique_ptr<ImapRt> ImapControlAlias::createRt() { return std::make_unique<ImapRtAlias>(this); }

ImapRtAlias::ImapRtAlias(ImapControlAlias* alias) : control(alias) {
  imapCompileTerms(*this, *alias);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, alias->KeyIn);
  imapRegisterKeyUsers(this, alias->KeyOut);
}

ImapControl* ImapRtAlias::getControl() { return control; }

void ImapRtAlias::onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) {
  if (!imapKeyListHasKey(control->KeyIn, key)) return;
  // KeyOut's primary first key, else its alternative's; nothing to feed when both are empty. The core
  // drops a repeated down or an unmatched up, so a KeyIn equal to KeyOut does not loop.
  const uint32_t out = imapFirstKeyOf(control->KeyOut);
  if (out != 0) imapHandleKeyEvent(action, out, modifiers);
}
