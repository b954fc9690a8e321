// The key-mapping editor's share of the player's input, in its first form: the editor window does
// not exist yet, so nothing is edited; only the gamepad-connected flag is kept for its readers.
#include <atomic>

#include "kmm/kmm.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace {
std::atomic<bool> g_gamepadConnected{false};
}

bool kmmTrackPressedKey(uint32_t, uint32_t, uint16_t) { return false; }

bool kmmEditorOnGamepadKey(QWindow*, uint32_t, uint32_t, uint16_t) { return false; }

void kmmEditorOnMouseEvent(uint32_t, const UiMousePoint&, double, const UiWindowRect&, double) {}

bool kmmEditorIsOpen() { return false; }

void kmmSetGamepadConnected(bool connected) {
  if (g_gamepadConnected.exchange(connected) != connected)
    XLOGF_D("{}({}): no editor or side-bar state to update in this player", __func__, connected);
}

bool kmmIsGamepadConnected() { return g_gamepadConnected.load(); }

void kmmOnWindowActivate(bool) {}
