// Input and UI events reach the macro module, which performs them and would mirror them to sync
// targets and append them to a running recording. Recording and sync are not part of this player yet:
// the events are performed and that they were not mirrored or recorded is logged at D.
#include "mns/mns.h"

#include <array>
#include <mutex>

#include "gcall/gcall.h"
#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// The UI event names in the order of their numbers (the numbers macros and sync use).
constexpr std::array<const char*, 6> kUiEventNames = {"UiBack",     "UiHome",       "UiRecentApps",
                                                      "UiVolumeUp", "UiVolumeDown", "UiShake"};

std::mutex g_hooksMutex;
MnsPlayerHooks g_hooks;

MnsPlayerHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  return g_hooks;
}

}  // namespace

void mnsSetPlayerHooks(const MnsPlayerHooks& playerHooks) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_hooks = playerHooks;
}

int mnsUiEventCode(const std::string& name) {
  for (size_t i = 0; i < kUiEventNames.size(); ++i) {
    if (name == kUiEventNames[i]) return static_cast<int>(i);
  }
  return -1;
}

// Keys and mouse events are never logged one by one: what a user types into the guest is theirs, and
// the events come at the input's rate. That they are not mirrored or recorded is said once.
void mnsOnKeyEvent(QWindow*, uint32_t type, uint32_t key, uint16_t modifiers) {
  imapHandleKeyEvent(type, key, modifiers);
  static std::once_flag said;
  std::call_once(said, [] { XLOGF_D("{}: keys are not mirrored or recorded in this player", "mnsOnKeyEvent"); });
}

void mnsOnMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) {
  imapHandleHostMouseEvent(type, point, wheelDelta);
  static std::once_flag said;
  std::call_once(said, [] { XLOGF_D("{}: mouse events are not mirrored or recorded in this player", "mnsOnMouseEvent"); });
}

bool mnsHandleMacroShortcut(QWindow*, uint32_t, uint32_t, uint16_t) { return false; }
bool mnsIsPlayingOrSyncing() { return false; }
bool mnsIsBusy() { return false; }

void mnsOnUiEvent(const std::string& event) {
  const int code = mnsUiEventCode(event);
  if (code < 0) {
    XLOGF_W("{}: unknown UI event \"{}\"", __func__, xlogEscape(event));
    return;
  }
  if (const MnsPlayerHooks h = hooks(); h.injectUiEvent) h.injectUiEvent(static_cast<uint32_t>(code));
  else XLOGF_W("{}({}): the player gave no UI event hook", __func__, event);
  XLOGF_D("{}({}): no sync or recording in this player", __func__, event);
}

void mnsOnUiVolumeSetEvent(bool muted, int level, int maxLevel) {
  if (const MnsPlayerHooks h = hooks(); h.setGuestVolume)
    h.setGuestVolume(muted, static_cast<uint32_t>(level < 0 ? 0 : level), static_cast<uint32_t>(maxLevel < 0 ? 0 : maxLevel));
  else XLOGF_W("{}: the player gave no volume hook", __func__);
  XLOGF_D("{}({}, {}, {}): no sync or recording in this player", __func__, muted, level, maxLevel);
}

void mnsSetSelfInstanceDisplayName(const std::string& name) {
  XLOGF_D("{}({}): not built into this player", __func__, name);
}

// The shake is the guest's key 135, injected down (1) and up (2).
void mnsOnUiShakeEvent(int event) {
  constexpr uint32_t kShakeKey = 135;
  if (event != 1 && event != 2) {
    XLOGF_W("{}: unknown event {}", __func__, event);
    return;
  }
  if (const int rc = inpSendScancode(kShakeKey, event == 1); rc != 0) XLOGF_W("{}({}): not sent: {}", __func__, event, rc);
  XLOGF_D("{}({}): no sync or recording in this player", __func__, event);
}
