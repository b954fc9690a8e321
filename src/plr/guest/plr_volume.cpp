// UI events (Back, Home, Recent apps, volume up and down, shake) and the guest's media volume. They
// arrive from the side bar and the shortcuts on the main thread, from macro playback and from live
// sync on other threads; whatever touches the side bar or the backend runs on the main thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QVariant>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "gcall/gcall.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_callbacks.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr uint32_t kUiBack = 0, kUiRecentApps = 2, kUiVolumeUp = 3, kUiVolumeDown = 4, kUiShake = 5;
// The guest's keys for Back, Home and Recent apps (set-1 scan codes with their E0 prefix).
constexpr std::array<uint32_t, 3> kUiEventScancodes = {0xE06A, 0xE010, 0xE019};

QObject* sidebar() {
  QQuickWindow* main = plrCtx()->mainWindow;
  return main ? main->findChild<QObject*>(QStringLiteral("sidebar")) : nullptr;
}

// One step of the side bar's volume, taking the road of a slider move (unmuted, through the macro
// volume hook, mirrored and recorded there).
void stepVolume(bool up) {
  int current = 0, maximum = 0;
  plrGetSidebarVolume(current, maximum);
  if (up && current >= maximum) {
    XLOG_W("Current volume already maximum!");
    return;
  }
  if (!up && current <= 0) {
    XLOG_W("Current volume already minimum!");
    return;
  }
  QObject* backend = plrCtx()->backend;
  if (!backend) {
    XLOG_W("%s: no backend", __func__);
    return;
  }
  QMetaObject::invokeMethod(backend, "requestSetVolume", Q_ARG(bool, false), Q_ARG(int, up ? current + 1 : current - 1),
                            Q_ARG(int, maximum));
}

// The volume the guest was just given is the player's: what the boss key, eco mode and the mute toggles
// send back later, and what the side bar shows (as the guest's own report of a change would).
void keepGuestVolume(bool muted, int level) {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->muted = muted;
    ctx->volume = level;
    // A mute or unmute while eco mode is on is the user's: eco mode off keeps it.
    if (ctx->ecoMode) ctx->mutedBeforeEcoMode = muted;
    ctx->mutedForEcoMode = false;
  }
  plrRunOnMainKeyed("volume shown", [muted, level] {
    if (QObject* bar = sidebar())
      QMetaObject::invokeMethod(bar, "fVolumeChangedCb", Q_ARG(QVariant, QVariant(muted)), Q_ARG(QVariant, QVariant(level)));
  });
}

// The guest's volume call, kept as the player's volume.
void setGuestVolume(bool muted, int level) {
  gcallSetVolumeRpc(muted, level);
  keepGuestVolume(muted, level);
}

}  // namespace

void plrInjectUiEvent(uint32_t code) {
  if (code <= kUiRecentApps) {
    // A guest without its input channel simply does not get the key.
    const uint32_t scancode = kUiEventScancodes[code];
    inpSendScancode(scancode, true);
    inpSendScancode(scancode, false);
    return;
  }
  if (code == kUiVolumeUp || code == kUiVolumeDown) {
    plrRunOnMain([up = code == kUiVolumeUp] { stepVolume(up); });
    return;
  }
  if (code == kUiShake) {
    plrRunOnMain([] {
      if (QObject* backend = plrCtx()->backend) QMetaObject::invokeMethod(backend, "shake");
    });
    return;
  }
  XLOG_D("%s: no UI event %u", __func__, code);
}

void plrSetGuestVolume(bool muted, uint32_t volume, uint32_t maxVolume) {
  // The level comes from the macro module or another instance: kept inside its own scale first, so a
  // level past its maximum never reaches the guest, and rescaled in 64 bits.
  if (maxVolume > 0 && volume > maxVolume) {
    XLOG_W("%s: volume %u above its maximum %u, %u used", __func__, volume, maxVolume, maxVolume);
    volume = maxVolume;
  }
  const int32_t guestMax = plrCtx()->maxVolume;
  if (guestMax < 0 || static_cast<uint32_t>(guestMax) == maxVolume) {
    // An unknown guest maximum: the level as it is, within what the call can carry.
    setGuestVolume(muted, static_cast<int>(std::min<uint32_t>(volume, INT32_MAX)));
    return;
  }
  if (maxVolume == 0) {
    // No scale to rescale from: the level as it is, kept inside the guest's range.
    const uint32_t level = volume < static_cast<uint32_t>(guestMax) ? volume : static_cast<uint32_t>(guestMax);
    XLOG_W("%s: volume %u without a maximum, %u sent", __func__, volume, level);
    setGuestVolume(muted, static_cast<int>(level));
    return;
  }
  const uint64_t level = static_cast<uint64_t>(volume) * static_cast<uint64_t>(guestMax) / maxVolume;
  setGuestVolume(muted, static_cast<int>(level));
}

void plrGetSidebarVolume(int& current, int& maximum) {
  current = maximum = 0;
  if (QObject* bar = sidebar()) {
    current = bar->property("pCurrentVolumeLevel").toInt();
    maximum = bar->property("pMaxVolumeLevel").toInt();
  }
}

void plrOpenVolumePopup() {
  plrRunOnMain([] {
    if (plrCtx()->fullScreen) return;
    // The side bar's function also takes the item to open beside; none places the popup by the button.
    if (QObject* bar = sidebar())
      QMetaObject::invokeMethod(bar, "fOpenVolumePopup", Q_ARG(QVariant, QVariant(true)), Q_ARG(QVariant, QVariant()));
  });
}
