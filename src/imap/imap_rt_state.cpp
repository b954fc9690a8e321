// The state runtime: a key switches a named tag on and off, and the conditions of the scheme's
// controls see it like a detected image. With Delay, key events are queued and applied late.
#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {
}  // namespace

std::unique_ptr<ImapRt> ImapControlState::createRt() { return std::make_unique<ImapRtState>(this); }

ImapRtState::ImapRtState(ImapControlState* state) : control(state) {
  imapCompileTerms(*this, *state);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, state->Key);
}

ImapRtState::~ImapRtState() = default;

ImapControl* ImapRtState::getControl() { return control; }

void ImapRtState::onKeyEvent(uint32_t, uint32_t key, uint16_t) { onUserEvent(key, true); }

void ImapRtState::onUserEvent(uint32_t key, bool fromKeyEvent) {
  if (!imapKeyListHasKey(control->Key, key)) return;
  const bool held = imapIsKeyListPressed(control->Key);
  if (fromKeyEvent && control->Delay != 0) {
    queue.push_back(imapNowNs());
    return;
  }
  XLOGF_D("Got State with Key {}, pressed {}", uiKeyNameFromCode(key), held);
  if (control->Model == "Modifier") {
    if (held) activateTag(control->Name);
    else deactivateTag(control->Name);
    imapUpdateConditions();
  } else if (control->Model == "Toggle") {
    if (!held) return;
    const bool wasOn = toggled;
    toggled = !toggled;
    if (wasOn) deactivateTag(control->Name);
    else activateTag(control->Name);
    imapUpdateConditions();
  } else {
    XLOGF_E("Unexpected Model {}\n", control->Model);
  }
}

void ImapRtState::onTimerEvent(int64_t now) {
  if (queue.empty()) return;
  const int64_t event = queue.front();
  const int64_t delay = int64_t(control->Delay) * kImapNsPerMs;
  // An event that follows the last applied one closely waits a further Delay.
  const int64_t due = event - lastApplied < delay ? event + 2 * delay : event + delay;
  if (now <= due) return;
  queue.pop_front();
  lastApplied = event;
  // The key list as it is held now decides, not as it was at the key event.
  const uint32_t key = imapFirstKeyOf(control->Key);
  if (key != 0) onUserEvent(key, false);
}

uint32_t imapFirstKeyOf(const ImapKeyList& list) {
  for (const ImapKeyCombo& combo : list)
    if (!combo.empty()) return combo[0];
  return 0;
}
