// The runtime core: module state and lock, touch frame, held keys and key users, the exclusive
// hand-over, start-up, scheme installation and the 16 ms timer.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "conf/conf.h"
#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

constexpr int64_t kTickUs = 16000;

ImapContext& ctx() {
  static ImapContext* context = [] {
    auto* c = new ImapContext();  // never freed: the timer thread uses it until the process ends
    return c;
  }();
  return *context;
}

// Built before main so that the state exists for every thread that may come first.
[[maybe_unused]] const ImapContext* const g_early = &ctx();

bool validSlot(int32_t slot) { return slot >= 0 && slot < kImapTouchSlots; }

// One coordinate of the touch formula: percent → 0..32767, truncated toward zero.
uint32_t scaleToTouch(double v) {
  const double scaled = v * 32767.0 / 100.0;
  return static_cast<uint32_t>(std::clamp(scaled, 0.0, 32767.0));
}

uint32_t snapToPixel(uint32_t v, int32_t size) {
  if (size <= 0) return v;
  const int64_t pixel = (int64_t(size) * v) / 32767;
  return static_cast<uint32_t>(pixel * 32767 / size);
}

}  // namespace

ImapContext* imapCtx() { return &ctx(); }

int64_t imapNowNs() { return xtimeSteadyUs() * 1000; }

// ---- Held keys --------------------------------------------------------------------------------------------

bool ImapKeySet::contains(uint32_t key) const {
  if (key < kBits) return (bits_[key / 64] >> (key % 64)) & 1;
  return others_.count(key) != 0;
}

bool ImapKeySet::insert(uint32_t key) {
  if (key < kBits) {
    uint64_t& word = bits_[key / 64];
    const uint64_t bit = uint64_t(1) << (key % 64);
    if (word & bit) return false;
    word |= bit;
  } else if (!others_.insert(key).second) {
    return false;
  }
  ++count_;
  return true;
}

bool ImapKeySet::erase(uint32_t key) {
  if (key < kBits) {
    uint64_t& word = bits_[key / 64];
    const uint64_t bit = uint64_t(1) << (key % 64);
    if (!(word & bit)) return false;
    word &= ~bit;
  } else if (!others_.erase(key)) {
    return false;
  }
  --count_;
  return true;
}

void ImapKeySet::clear() {
  bits_.fill(0);
  others_.clear();
  count_ = 0;
}

bool ImapKeySet::empty() const { return count_ == 0; }
size_t ImapKeySet::size() const { return count_; }

std::vector<uint32_t> ImapKeySet::keys() const {
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (uint32_t k = 0; k < kBits; ++k)
    if (contains(k)) out.push_back(k);
  out.insert(out.end(), others_.begin(), others_.end());
  return out;
}

// ---- Runtime object base ----------------------------------------------------------------------------------

ImapRt::~ImapRt() = default;
void ImapRt::onKeyEvent(uint32_t, uint32_t, uint16_t) {}
void ImapRt::onMouseEvent(uint32_t, const UiMousePoint*, int32_t) {}
void ImapRt::onGamepadAnalogEvent(uint32_t, const UiGamepadAnalogState*) {}
void ImapRt::onTimerEvent(int64_t) {}
void ImapRt::onActivate(bool) {}
void ImapRt::abort() {}

// ---- Touch frame ------------------------------------------------------------------------------------------

int32_t imapAllocTouchSlot() {
  ImapLockGuard lock(ctx().imapLock);
  ImapTouchFrame& frame = ctx().touchFrame;
  frame.dirty = true;
  // A free slot; else one whose finger only lingers for a guest that does not take frames.
  for (const bool takeLingering : {false, true}) {
    for (int32_t slot = 0; slot < kImapTouchSlots; ++slot) {
      if (frame.used[slot] || frame.lingering[slot] != takeLingering) continue;
      frame.used[slot] = true;
      frame.lingering[slot] = false;
      frame.pressedNs[slot] = imapNowNs();
      frame.offeredNs[slot] = frame.shownNs[slot] = 0;
      return slot;
    }
  }
  return -1;
}

void imapReleaseTouchSlot(int32_t slot) {
  if (slot == -1) return;
  if (!validSlot(slot)) {
    XLOG_W("%s: slot %d out of range", __func__, slot);
    return;
  }
  ImapLockGuard lock(ctx().imapLock);
  ImapTouchFrame& frame = ctx().touchFrame;
  if (!frame.used[slot]) return;
  frame.used[slot] = false;
  // The guest did not take the first frame that had the finger down: it keeps it for the host's time.
  const int64_t now = imapNowNs();
  if (frame.offeredNs[slot] != 0 && frame.shownNs[slot] != frame.offeredNs[slot]) {
    frame.lingering[slot] = true;
    frame.heldNs[slot] = now - frame.pressedNs[slot];
    return;
  }
  frame.dirty = true;
}

void imapSetTouchPoint(int32_t slot, float x, float y, bool snap) {
  if (!validSlot(slot)) {
    XLOG_W("%s: slot %d out of range", __func__, slot);
    return;
  }
  if (std::isnan(x) || std::isnan(y)) {
    XLOG_W("%s: position (%f, %f) is not a number, slot %d keeps its point", __func__, x, y, slot);
    return;
  }
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  const double dx = x, dy = y;
  double X = dx, Y = dy;
  switch (c.orientation) {
    case 1: X = 100 - dy, Y = dx; break;
    case 2: X = 100 - dx, Y = 100 - dy; break;
    case 3: X = dy, Y = 100 - dx; break;
    default: break;
  }
  uint32_t tx = scaleToTouch(X), ty = scaleToTouch(Y);
  // Snapping needs the frame-buffer size; without one the unsnapped point is the best there is.
  if (snap && c.fbWidth > 0 && c.fbHeight > 0) {
    tx = snapToPixel(tx, c.fbWidth);
    ty = snapToPixel(ty, c.fbHeight);
  }
  c.touchFrame.dirty = true;
  c.touchFrame.points[2 * slot] = tx;
  c.touchFrame.points[2 * slot + 1] = ty;
}

void imapMoveTouchPointer(ImapTouchPointer* pointer, float x, float y, bool snap) {
  if (std::isnan(x) || std::isnan(y)) {
    XLOG_W("%s: position (%f, %f) is not a number, the finger stays", __func__, x, y);
    return;
  }
  ImapLockGuard lock(ctx().imapLock);
  if (pointer->slot == -1) {
    pointer->slot = imapAllocTouchSlot();
    if (pointer->slot == -1) return;
  }
  imapSetTouchPoint(pointer->slot, x, y, snap);
  pointer->x = x;
  pointer->y = y;
}

void imapReleaseTouchPointer(ImapTouchPointer* pointer) {
  ImapLockGuard lock(ctx().imapLock);
  if (pointer->slot != -1) imapReleaseTouchSlot(pointer->slot);
  pointer->slot = -1;
}

bool imapIsTouchSlotUsed(int32_t slot) {
  if (!validSlot(slot)) return false;
  ImapLockGuard lock(ctx().imapLock);
  return ctx().touchFrame.used[slot];
}

void imapFlushTouchFrame() {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  ImapTouchFrame& frame = c.touchFrame;
  const int64_t now = imapNowNs();
  for (int slot = 0; slot < kImapTouchSlots; ++slot) {
    if (frame.lingering[slot] && frame.shownNs[slot] != 0 && now - frame.shownNs[slot] >= frame.heldNs[slot]) {
      frame.lingering[slot] = false;
      frame.dirty = true;
    }
  }
  if (!frame.dirty) return;
  for (int slot = 0; slot < kImapTouchSlots; ++slot) {
    if (!frame.used[slot] && !frame.lingering[slot]) frame.points[2 * slot] = frame.points[2 * slot + 1] = kImapPointUp;
    if (frame.used[slot] && frame.offeredNs[slot] == 0) frame.offeredNs[slot] = now;
  }
  // The frame is the whole touch state, so sending it again later is always right; dropping it is
  // not (a lost finger-up would leave the guest's finger down). It stays dirty until the guest takes
  // it, and every tick tries again.
  const int err = imapServices().sendTouchFrame(frame.points);
  if (err == 0) {
    frame.dirty = false;
    frame.sendFailing = false;
    for (int slot = 0; slot < kImapTouchSlots; ++slot)
      if ((frame.used[slot] || frame.lingering[slot]) && frame.shownNs[slot] == 0) frame.shownNs[slot] = now;
    return;
  }
  if (!frame.sendFailing)
    XLOG_W("%s: the guest did not take the touch frame (%d); it is sent again on the next tick", __func__, err);
  frame.sendFailing = true;
}

// ---- Keys -------------------------------------------------------------------------------------------------

bool imapIsKeyPressed(uint32_t key) {
  ImapLockGuard lock(ctx().imapLock);
  return ctx().pressedKeys.contains(key);
}

bool imapIsComboPressed(const ImapKeyCombo& combo) {
  if (combo.empty()) return false;
  ImapLockGuard lock(ctx().imapLock);
  for (uint32_t key : combo)
    if (!ctx().pressedKeys.contains(key)) return false;
  return true;
}

bool imapIsKeyListPressed(const ImapKeyList& list) {
  for (const ImapKeyCombo& combo : list)
    if (!combo.empty() && imapIsComboPressed(combo)) return true;
  return false;
}

bool imapKeyListHasKey(const ImapKeyList& list, uint32_t key) {
  for (const ImapKeyCombo& combo : list)
    if (std::find(combo.begin(), combo.end(), key) != combo.end()) return true;
  return false;
}

bool imapComboMatchesKey(const ImapKeyCombo& combo, int32_t key, int32_t action) {
  if (combo.empty()) return false;
  if (combo.size() >= 2) return true;
  if (int32_t(combo[0]) != key) return false;
  if (action == 2) return true;
  ImapLockGuard lock(ctx().imapLock);
  const auto it = ctx().keyPartners.find(uint32_t(key));
  if (it != ctx().keyPartners.end()) {
    for (uint32_t partner : it->second)
      if (ctx().pressedKeys.contains(partner)) return false;
  }
  return true;
}

void imapRegisterKeyUsers(ImapRt* rt, const ImapKeyList& list) {
  ImapLockGuard lock(ctx().imapLock);
  for (const ImapKeyCombo& combo : list) {
    if (combo.size() >= 2) rt->registeredKeyCombination = true;
    for (uint32_t key : combo) ctx().keyUsers[key].push_back(rt);
  }
}

void imapBuildKeyRoutes() {
  ImapContext& c = ctx();
  c.keyRoutes.clear();
  c.everyKeyRts.clear();
  const auto hearsEveryKey = [](const ImapRt& rt) { return !rt.keyEventsOnlyForOwnKeys || rt.registeredKeyCombination; };
  for (const auto& rt : c.runtimes)
    if (hearsEveryKey(*rt)) c.everyKeyRts.push_back(rt.get());
  for (const auto& [key, users] : c.keyUsers) {
    std::vector<ImapRt*>& route = c.keyRoutes[key];
    for (const auto& rt : c.runtimes)
      if (hearsEveryKey(*rt) || std::find(users.begin(), users.end(), rt.get()) != users.end()) route.push_back(rt.get());
  }
}

const std::vector<ImapRt*>& imapKeyRoute(uint32_t key) {
  ImapContext& c = ctx();
  const auto it = c.keyRoutes.find(key);
  return it == c.keyRoutes.end() ? c.everyKeyRts : it->second;
}

bool imapIsKeyUsed(uint32_t key) {
  ImapLockGuard lock(ctx().imapLock);
  const auto it = ctx().keyUsers.find(key);
  if (it == ctx().keyUsers.end()) return false;
  for (ImapRt* rt : it->second)
    if (rt->getControl()->enabled) return true;
  return false;
}

void imapForgetKeys(const ImapKeyList& list) {
  ImapLockGuard lock(ctx().imapLock);
  for (const ImapKeyCombo& combo : list)
    for (uint32_t key : combo) ctx().pressedKeys.erase(key);
}

// ---- Exclusive controls -----------------------------------------------------------------------------------

void imapAbortOtherRuntimes(ImapRt* self) {
  ImapLockGuard lock(ctx().imapLock);
  for (auto& rt : ctx().runtimes)
    if (rt.get() != self) rt->abort();
}

int64_t imapOtherExclusiveTime(ImapRt* self) {
  ImapLockGuard lock(ctx().imapLock);
  int64_t time = 0;
  for (ImapRt* rt : ctx().exclusiveRts)
    if (rt != self) time = rt->timestamp;
  return time;
}

bool imapExclusiveWaitOver(ImapRt* self, int64_t now) {
  self->timestamp = now;
  const int64_t delay = int64_t(self->getControl()->ExclusiveDelay) * 1000000;
  return now >= delay + imapOtherExclusiveTime(self);
}

void imapExclusiveBegin(ImapRt* self) {
  imapAbortOtherRuntimes(self);
  self->timestamp = imapNowNs();
}

void imapExclusiveTake(ImapRt* self) {
  ImapLockGuard lock(ctx().imapLock);
  ctx().exclusiveRts.clear();
  ctx().exclusiveRts.insert(self);
}

// ---- Flags ------------------------------------------------------------------------------------------------

void imapSetGamepadDetectionEnabled(bool enabled) { ctx().gamepadDetectionEnabled = enabled; }
bool imapIsTextEditMode() { return ctx().textEditMode; }
bool imapIsGamepadMouseMode() { return ctx().gamepadMouseMode; }
bool imapIsImageDetectionEnabled() { return ctx().imageDetectionDisabled == 0; }

// ---- Start-up, scheme and timer ---------------------------------------------------------------------------

void imapTimerTick() {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  // One reading of the clock for the whole tick: every control moves to the same instant.
  const int64_t now = imapNowNs();
  for (auto& rt : c.runtimes) {
    if (rt->getControl()->enabled) rt->onTimerEvent(now);
  }
  imapFlushTouchFrame();
}

namespace {

// The timer thread's sleep while every object is idle: set with imapLock held, so that a change made
// under the lock afterwards finds it set and wakes the thread when the lock is released.
struct TimerSleep {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> asleep{false};
  bool poked = false;
};
TimerSleep& timerSleep() {
  static TimerSleep* const sleep = new TimerSleep();  // the timer thread runs until the process ends
  return *sleep;
}
thread_local bool tOnTimerThread = false;

// Whether no tick is needed until the next change: every enabled object idle, no frame waiting.
bool everyRuntimeIdle(const ImapContext& c) {
  if (c.touchFrame.dirty) return false;
  for (const bool lingering : c.touchFrame.lingering)
    if (lingering) return false;
  for (const auto& rt : c.runtimes) {
    if (rt->getControl()->enabled && !rt->timerIdle()) return false;
  }
  return true;
}

// Sleeps until 16 ms after each cycle began, on the clock seam, then runs one tick; while every
// object is idle it sleeps until a change under imapLock instead.
void timerThread() {
  xthrSetName("imap-timer");
  tOnTimerThread = true;
  TimerSleep& idle = timerSleep();
  std::mutex mutex;
  std::condition_variable cv;
  for (;;) {
    const int64_t deadline = xtimeSteadyUs() + kTickUs;
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (xtimeSteadyUs() < deadline) xtimeWaitUntil(cv, lock, deadline);
    }
    imapTimerTick();
    ImapContext& c = ctx();
    std::unique_lock<std::recursive_mutex> imapLock(c.imapLock);
    if (!everyRuntimeIdle(c)) continue;
    std::unique_lock<std::mutex> lock(idle.mutex);
    idle.poked = false;
    idle.asleep.store(true);
    imapLock.unlock();
    idle.cv.wait(lock, [&idle] { return idle.poked; });
    idle.asleep.store(false);
  }
}

}  // namespace

void imapTimerPoke() {
  TimerSleep& idle = timerSleep();
  if (tOnTimerThread || !idle.asleep.load()) return;
  {
    std::lock_guard<std::mutex> lock(idle.mutex);
    idle.poked = true;
  }
  idle.cv.notify_all();
}

void imapStartTimer() {
  // Thread creation failing raises std::system_error to the caller, as the start-up expects.
  std::thread(timerThread).detach();
}

int imapInit() {
  ImapContext& c = ctx();
  {
    ImapLockGuard lock(c.imapLock);
    c.fbWidth = confGetInstanceI32("fb_width");
    c.fbHeight = confGetInstanceI32("fb_height");
    c.imageDetectionDisabled = confGetBool("lkv.enable_image_detection") ? 0 : 1;
    c.gamepadDetectionEnabled = confGetBool("lkv.enable_gamepad_detection");
    c.leftButtonTouch = true;
    c.windowActive = true;
    initExprOperatorTable();
    for (ImapTouchPointer& p : c.autoPointers) p = ImapTouchPointer();
    const int64_t now = imapNowNs();
    for (int i = 1; i <= 8; ++i) {
      c.stickAtRest[i] = true;
      c.stickAtRestSince[i] = now;
    }
  }
  imapStartTimer();
  XLOG_D("%s: fb %dx%d", __func__, c.fbWidth, c.fbHeight);
  return 0;
}

namespace {

void abortRuntimesAndForgetKeys(ImapContext& c) {
  for (auto& rt : c.runtimes) {
    // A running script keeps running across resets.
    if (imapControlTypeName(*rt->getControl()) != "Script") rt->abort();
  }
  imapForgetAllKeys();
}

}  // namespace

void imapResetRuntime() {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  abortRuntimesAndForgetKeys(c);
  imapFlushTouchFrame();
}

void imapSetKeyMappingEnabled(bool enabled) {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  if (c.keyMappingEnabled == enabled) return;
  // The route changes: what the controls or the guest hold now is let go there first.
  abortRuntimesAndForgetKeys(c);
  imapFlushTouchFrame();
  c.keyMappingEnabled = enabled;
}

void imapSetControls(const std::vector<ImapControl*>& controls, const std::string& package) {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  // The reset's flush waits for the slots below: the guest sees one frame.
  abortRuntimesAndForgetKeys(c);
  // A control of the old scheme that held the mouse back from the left button's finger (a casting
  // skill, an active recorder) goes now and would never give it back.
  if (!c.runtimes.empty()) c.leftButtonTouch = true;
  c.builtInControls.clear();
  // The runtime objects go before the built-in definitions they may point into; nothing may keep
  // pointing at them afterwards.
  c.runtimes.clear();
  c.exclusiveRts.clear();
  c.mobaActiveSkill = nullptr;
  c.mobaActiveDpad = nullptr;
  c.hasSchemeZoom = c.hasSchemeMouseZoom = c.hasSchemeScroll = false;
  c.dontForwardKeys = false;
  c.relativeMouseActive = false;
  c.activeTags.clear();
  c.trackedImages.clear();
  c.positionImages.clear();
  c.keyPartners.clear();
  c.keyUsers.clear();
  c.keyRoutes.clear();
  c.everyKeyRts.clear();
  c.nativeCursorRt = nullptr;
  // Slots of destroyed runtime objects would stay taken for good: free every slot that no pointer of
  // the core (automatic sources, host mouse, touch screen) holds.
  bool held[kImapTouchSlots] = {};
  auto hold = [&held](const ImapTouchPointer& p) {
    if (validSlot(p.slot)) held[p.slot] = true;
  };
  for (const ImapTouchPointer& p : c.autoPointers) hold(p);
  hold(c.hostMousePointer);
  for (const auto& [id, p] : c.touchContacts) hold(*p);
  for (int slot = 0; slot < kImapTouchSlots; ++slot) {
    if (c.touchFrame.used[slot] && !held[slot]) {
      c.touchFrame.used[slot] = false;
      c.touchFrame.dirty = true;
    }
  }
  imapFlushTouchFrame();

  c.isBrawlStars = package == "com.supercell.brawlstars";
  c.isFreeFire = package.rfind("com.dts.freefire", 0) == 0;
  c.isMinecraft = package.rfind("com.mojang.minecraft", 0) == 0;
  for (ImapControl* control : controls) c.runtimes.push_back(control->createRt());
  imapAddBuiltInControls();
  imapBuildKeyRoutes();
  imapUpdateConditions();
  XLOG_D("%s: %zu controls for %s", __func__, c.runtimes.size(), package.c_str());
}
