// The input hooks: every key, mouse, IME, side-bar, volume and shake event of the player is performed
// first, outside the macro mutex (performers re-enter these hooks: the player's volume step calls the
// volume hook, its shake operation the shake hook). Then, under the mutex, it is recorded while a
// recording runs, and queued to the sender of every target this instance drives (nothing is sent on
// this thread). Outside recording and sync a hook costs its performer and one lock; nothing is allocated.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "mns/mns_backend.h"
#include "mns/mns_context.h"
#include "mns/mns_sync.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// Steps 2 to 7 of every hook. `record` builds the event record (only while recording); `send` queues
// the event to one target (only while this instance is an active source). `gate`, run under the mutex
// in every state, may refuse the event first.
template <typename Gate, typename Record, typename Send>
void mnsRecordAndMirror(Gate gate, Record record, Send send) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (!gate(ctx)) return;
  const bool recording = ctx.macroState == kMnsRecording;
  if (ctx.syncState == kMnsSyncSourceActive) mnsSyncMirrorLocked(ctx, send);
  if (recording && ctx.currentMacro) {
    std::unique_ptr<MnsInputEvent> event = record();
    if (!event) return;
    event->timestamp = mnsRecordingTimeMsLocked(ctx);
    ctx.currentMacro->events.push_back(std::move(event));
  }
}

template <typename Record, typename Send>
void mnsRecordAndMirror(Record record, Send send) {
  mnsRecordAndMirror([](MnsContext&) { return true; }, record, send);
}

// A recorded coordinate: percent rounded down to two decimals in single precision.
double mnsRecordedCoordinate(float percent) { return static_cast<double>(std::floor(percent * 100.0f) / 100.0f); }

}  // namespace

void mnsPerformVolume(bool muted, int level, int maxLevel) {
  if (const MnsPlayerHooks hooks = mnsPlayerHooks(); hooks.setGuestVolume)
    hooks.setGuestVolume(muted, static_cast<uint32_t>(std::max(level, 0)), static_cast<uint32_t>(std::max(maxLevel, 0)));
  else XLOGF_W("{}: the player gave no volume hook", __func__);
}

void mnsPerformUiEvent(uint32_t code) {
  if (const MnsPlayerHooks hooks = mnsPlayerHooks(); hooks.injectUiEvent) hooks.injectUiEvent(code);
  else XLOGF_W("{}({}): the player gave no UI event hook", __func__, code);
}

void mnsOnKeyEvent(QWindow*, uint32_t action, uint32_t key, uint16_t modifiers) {
  mnsServices().imapHandleKeyEvent(action, key, modifiers);
  mnsRecordAndMirror(
      [&]() -> std::unique_ptr<MnsKeyEvent> {
        std::vector<uint32_t>& unrecorded = mnsCtx().unrecordedKeys;  // the mutex is held
        if (const auto it = std::find(unrecorded.begin(), unrecorded.end(), key); it != unrecorded.end()) {
          if (action == 2) unrecorded.erase(it);
          return nullptr;
        }
        auto event = std::make_unique<MnsKeyEvent>();
        event->keyCode = key;
        event->action = action;
        return event;
      },
      [&](MnsSyncTarget& target) { return target.key(static_cast<int>(key), action == 1); });
}

void mnsUnrecordShortcutKeys(const std::vector<uint32_t>& keys) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.macroState != kMnsRecording || !ctx.currentMacro) return;
  MnsEventList& events = ctx.currentMacro->events;
  while (!events.empty()) {
    const auto* press = dynamic_cast<const MnsKeyEvent*>(events.back().get());
    if (!press || press->action != 1 || std::find(keys.begin(), keys.end(), press->keyCode) == keys.end()) break;
    ctx.unrecordedKeys.push_back(press->keyCode);
    events.pop_back();
  }
}

void mnsOnMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) {
  mnsServices().imapHandleHostMouseEvent(type, point, wheelDelta);
  const float x = point ? point->xPercent : 0.0f;
  const float y = point ? point->yPercent : 0.0f;
  mnsRecordAndMirror(
      [type](MnsContext& ctx) {
        if (type == 4) ctx.leftButtonHeld = true;
        else if (type == 5) ctx.leftButtonHeld = false;
        // Moves count only as part of a drag with the left button.
        return type != 3 || ctx.leftButtonHeld;
      },
      [&] {
        auto event = std::make_unique<MnsMouseEvent>();
        event->type = type;
        event->x = mnsRecordedCoordinate(x);
        event->y = mnsRecordedCoordinate(y);
        event->delta = wheelDelta;
        return event;
      },
      [&](MnsSyncTarget& target) { return target.mouse(static_cast<int>(type), x, y, wheelDelta); });
}

void mnsOnImeEvent(const std::string& command) {
  // The command carries what the user typed: its length is all the log may show.
  if (const int rc = mnsServices().inpSendText(command); rc != 0)
    XLOGF_W("{}: text command of {} bytes not sent: {}", __func__, command.size(), rc);
  mnsRecordAndMirror(
      [&] {
        auto event = std::make_unique<MnsImeEvent>();
        event->text = command;
        return event;
      },
      [&](MnsSyncTarget& target) { return target.ime(command); });
}

void mnsOnUiEvent(const std::string& name) {
  const uint32_t code = mnsUiEventNameToCode(name);
  if (mnsUiEventCodeToName(code) != name) XLOGF_W("{}: unknown UI event \"{}\" performed as UiBack", __func__, xlogEscape(name));
  mnsPerformUiEvent(code);
  mnsRecordAndMirror(
      [&] {
        auto event = std::make_unique<MnsUiEvent>();
        event->name = name;
        return event;
      },
      [&](MnsSyncTarget& target) { return target.ui(static_cast<int>(code)); });
}

void mnsOnUiVolumeSetEvent(bool muted, int level, int maxLevel) {
  mnsPerformVolume(muted, level, maxLevel);
  mnsRecordAndMirror(
      [&] {
        auto event = std::make_unique<MnsUiVolumeSetEvent>();
        event->mute = muted;
        event->level = level;
        event->maxLevel = maxLevel;
        return event;
      },
      [&](MnsSyncTarget& target) { return target.volume(muted, level, maxLevel); });
}

void mnsOnUiShakeEvent(int action) {
  constexpr uint32_t kShakeKey = 135;
  if (action != 1 && action != 2) {
    XLOGF_W("{}: unknown action {}", __func__, action);
    return;
  }
  // The shake operation presses and releases the key itself, from a click or a replayed macro alike.
  mnsServices().imapHandleReplayedKeyEvent(static_cast<uint32_t>(action), kShakeKey, 0);
  // A target performs one mirrored shake as a whole shake, and a replayed "UiShake" runs one: the
  // press stands for both.
  if (action != 1) return;
  mnsRecordAndMirror(
      [] {
        auto event = std::make_unique<MnsUiEvent>();
        event->name = "UiShake";
        return event;
      },
      [](MnsSyncTarget& target) { return target.ui(5); });
}

void mnsOnGamepadAnalogEvent(int32_t packetNumber, int32_t buttons, int32_t leftTrigger, int32_t rightTrigger,
                             int32_t leftStickX, int32_t leftStickY, int32_t rightStickX, int32_t rightStickY) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.macroState != kMnsRecording || !ctx.currentMacro) return;
  auto event = std::make_unique<MnsGamepadAnalogEvent>();
  event->packetNumber = packetNumber;
  event->buttons = buttons;
  event->leftTrigger = leftTrigger;
  event->rightTrigger = rightTrigger;
  event->leftStickX = leftStickX;
  event->leftStickY = leftStickY;
  event->rightStickX = rightStickX;
  event->rightStickY = rightStickY;
  event->timestamp = mnsRecordingTimeMsLocked(ctx);
  ctx.currentMacro->events.push_back(std::move(event));
}

void mnsSetSelfInstanceDisplayName(const std::string& name) {
  if (MnsBackend* backend = mnsCtx().backend) backend->setPSelfInstanceDisplayName(QString::fromStdString(name));
}

std::optional<int> mnsManagerWindowHitTest(const UiWindowRect& rect, int32_t pointerY, double pixelRatio, int32_t band) {
  constexpr int kHtTop = 12;
  constexpr int kHtBottom = 15;
  // The window's shadow margin; the resize band lies just inside it at the bottom.
  const auto margin = static_cast<int64_t>(std::lround(15.0 * pixelRatio));
  const int64_t y = pointerY;
  const int64_t bottom = static_cast<int64_t>(rect.bottom) - margin;
  if (bottom - band <= y && y < bottom) return kHtBottom;
  const int64_t top = static_cast<int64_t>(rect.top) + margin;
  if (y <= top + band && y < top) return kHtTop;
  return std::nullopt;
}
