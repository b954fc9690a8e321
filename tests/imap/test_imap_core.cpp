// The runtime core: touch formula, slots, frames, the timer, held keys, the exclusive hand-over and
// scheme installation.
#include <cmath>
#include <limits>
#include <thread>

#include "imap_fixture.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using CoreTest = ImapTest;

TEST_F(CoreTest, TouchFormulaTurnsScalesClampsAndSnaps) {
  struct Case {
    uint32_t orientation;
    float x, y;
    bool snap;
    int32_t fbWidth, fbHeight;
    uint32_t X, Y;
  };
  const Case cases[] = {
      {1, 25, 10, false, 1280, 720, 29490, 8191},
      {0, 25, 10, false, 1280, 720, 8191, 3276},
      {2, 25, 10, false, 1280, 720, 24575, 29490},
      {3, 25, 10, false, 1280, 720, 3276, 24575},
      {7, 25, 10, false, 1280, 720, 8191, 3276},  // unknown orientations count as 0
      {0, 100, 100, false, 1280, 720, 32767, 32767},
      {0, 0, 0, false, 1280, 720, 0, 0},
      {0, 50.002f, 50.002f, false, 1280, 720, 16384, 16384},
      {0, 50.002f, 50.002f, true, 1280, 720, 16383, 16383},
      {0, 50.002f, 50.002f, true, 0, 720, 16384, 16384},  // no frame-buffer size yet: no snap
      {0, 50.002f, 50.002f, true, 1280, 0, 16384, 16384},
      {0, -5, 105, false, 1280, 720, 0, 32767},
      {1, -5, 105, false, 1280, 720, 0, 0},
      {0, 1e30f, -1e30f, true, 1280, 720, 32767, 0},
  };
  for (const Case& c : cases) {
    ImapContext& ctx = *imapCtx();
    ctx.orientation = c.orientation;
    ctx.fbWidth = c.fbWidth;
    ctx.fbHeight = c.fbHeight;
    imapSetTouchPoint(3, c.x, c.y, c.snap);
    EXPECT_EQ(ctx.touchFrame.points[6], c.X) << c.orientation << " " << c.x << "," << c.y << " snap " << c.snap;
    EXPECT_EQ(ctx.touchFrame.points[7], c.Y) << c.orientation << " " << c.x << "," << c.y << " snap " << c.snap;
  }
}

TEST_F(CoreTest, NotANumberWritesNothing) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  ImapTouchPointer p;
  imapMoveTouchPointer(&p, 25, 10, false);
  imapFlushTouchFrame();
  rec().clear();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  imapMoveTouchPointer(&p, nan, 50, false);
  imapSetTouchPoint(p.slot, 50, nan, false);
  ImapTouchPointer fresh;
  imapMoveTouchPointer(&fresh, nan, nan, false);
  EXPECT_EQ(fresh.slot, -1);
  EXPECT_EQ(p.x, 25);
  imapFlushTouchFrame();
  EXPECT_TRUE(rec().frames.empty());
  EXPECT_EQ(log.count(XLOG_W, "not a number"), 3);
}

TEST_F(CoreTest, SeventeenthFingerTakesTheLowestFreedSlot) {
  ImapTouchPointer fingers[17];
  for (int i = 0; i < 16; ++i) {
    imapMoveTouchPointer(&fingers[i], float(i), 1, false);
    EXPECT_EQ(fingers[i].slot, i);
  }
  imapMoveTouchPointer(&fingers[16], 90, 90, false);
  EXPECT_EQ(fingers[16].slot, -1);
  EXPECT_EQ(fingers[16].x, 0);  // the waiting finger keeps its old position
  EXPECT_EQ(imapAllocTouchSlot(), -1);
  imapReleaseTouchPointer(&fingers[9]);
  imapReleaseTouchPointer(&fingers[4]);
  imapMoveTouchPointer(&fingers[16], 90, 90, false);
  EXPECT_EQ(fingers[16].slot, 4);
  EXPECT_FALSE(imapIsTouchSlotUsed(9));
  EXPECT_TRUE(imapIsTouchSlotUsed(4));
  imapReleaseTouchSlot(-1);  // ignored
}

TEST_F(CoreTest, FrameCarriesUsedSlotsAndMarksTheOthersUp) {
  const int32_t a = imapAllocTouchSlot(), b = imapAllocTouchSlot(), c = imapAllocTouchSlot();
  ASSERT_EQ(a, 0);
  imapSetTouchPoint(a, 50, 50, false);
  imapSetTouchPoint(b, 10, 10, false);
  imapSetTouchPoint(c, 25, 10, false);
  imapReleaseTouchSlot(b);
  imapFlushTouchFrame();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(rec().frames[0], frameWith({{0, 16383, 16383}, {2, 8191, 3276}}));
  // Nothing changed: nothing is sent.
  imapFlushTouchFrame();
  EXPECT_EQ(rec().frames.size(), 1u);
}

// A guest that answers late once: the finger-up frame it did not take stays dirty and goes again on the
// next tick, unchanged; one W line tells of the stall, however many ticks it lasts.
TEST_F(CoreTest, FrameTheGuestTookTooLateForGoesAgainOnTheNextTick) {
  ImapTouchPointer p;
  imapMoveTouchPointer(&p, 50, 50, false);
  imapTimerTick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(rec().frames[0], frameWith({{0, 16383, 16383}}));

  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_W);
  rec().frameResult = XERR_TIMEDOUT;
  imapReleaseTouchPointer(&p);
  imapTimerTick();
  imapTimerTick();
  ASSERT_EQ(rec().frames.size(), 3u);
  rec().frameResult = 0;
  imapTimerTick();
  ASSERT_EQ(rec().frames.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(rec().frames[i], frameWith({})) << i;
  const std::vector<std::string> warnings = log.at(XLOG_W);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("sent again on the next tick"), std::string::npos) << warnings[0];
  // Taken: nothing more goes out until something changes, and a later failure is told again.
  imapTimerTick();
  EXPECT_EQ(rec().frames.size(), 4u);
  rec().frameResult = XERR_TIMEDOUT;
  imapMoveTouchPointer(&p, 60, 50, false);
  imapTimerTick();
  EXPECT_EQ(log.at(XLOG_W).size(), 2u);
  rec().frameResult = 0;
  imapTimerTick();
  ASSERT_EQ(rec().frames.size(), 6u);
  EXPECT_EQ(rec().frames[5], frameWith({{0, 19660, 16383}}));
}

// An 80 ms tap whose press the guest did not take at once (a slow guest under load) keeps its 80 ms
// there, counted from when the guest took the finger down: neither lost nor cut to the few ms between
// the late press and the release.
TEST_F(CoreTest, ATapWhosePressTheGuestTookLateKeepsItsDuration) {
  struct Case {
    const char* what;
    int64_t takenAtMs;  // when the guest takes frames again, from the press
  };
  const Case cases[] = {{"taken after the host's release", 96}, {"taken 2 ms before the host's release", 78}};
  XtimeClock* const before = xtimeGetClock();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    XtimeManualClock clock(0, 1000000);
    xtimeSetClock(&clock);
    rec().clear();
    ImapTouchPointer finger;
    rec().frameResult = XERR_TIMEDOUT;
    imapMoveTouchPointer(&finger, 50, 50, false);
    imapFlushTouchFrame();  // refused
    // Ticks every 2 ms; the guest takes frames from k.takenAtMs on, the host lets go at 80 ms.
    std::vector<std::pair<int64_t, bool>> taken;  // when the guest took a frame, and with the finger down
    for (int64_t ms = 2; ms <= 300; ms += 2) {
      clock.advanceUs(2000);
      if (ms == k.takenAtMs) rec().frameResult = 0;
      if (ms == 80) imapReleaseTouchPointer(&finger);
      const size_t sent = rec().frames.size();
      imapTimerTick();
      if (rec().frameResult == 0)
        for (size_t i = sent; i < rec().frames.size(); ++i) taken.emplace_back(ms, rec().frames[i][0] != kImapPointUp);
    }
    xtimeSetClock(before);
    EXPECT_EQ(taken, (std::vector<std::pair<int64_t, bool>>{{k.takenAtMs, true}, {k.takenAtMs + 80, false}}));
    EXPECT_FALSE(imapIsTouchSlotUsed(0));
  }
}

TEST_F(CoreTest, TickReachesEnabledControlsAndSendsOneFrame) {
  ProbeControl on, off;
  on.moveTwice = off.moveTwice = true;
  auto scheme = install({&on, &off});
  off.enabled = false;
  imapTimerTick();
  EXPECT_EQ(on.probe.ticks, 1);
  EXPECT_EQ(on.probe.lastTick, clock.steadyUs() * 1000);
  EXPECT_EQ(off.probe.ticks, 0);
  // Two moves in one tick: one frame, with the last position.
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(rec().frames[0], frameWith({{0, 6881, 3276}}));
}

TEST_F(CoreTest, BurstInOneEventIsOneFrame) {
  ProbeControl probe("A");
  probe.moveTwice = true;
  auto scheme = install({&probe});
  key(1, "A");
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(rec().frames[0], frameWith({{0, 6881, 3276}}));
  key(1, "A");  // a repeat changes nothing and sends nothing
  key(2, "A");
  EXPECT_EQ(rec().frames.size(), 1u);
}

TEST_F(CoreTest, TimerTicksSixteenMillisecondsAfterTheCycleBeganAndSleepsWhileEveryObjectIsIdle) {
  // The timer thread is never stopped: it runs on a clock that outlives the test.
  static XtimeManualClock* const clock = new XtimeManualClock(0, 1000000);
  xtimeSetClock(clock);
  ProbeControl probe;
  auto scheme = install({&probe});
  imapStartTimer();  // on the manual clock
  auto waitForSleeper = [&] {
    for (int i = 0; i < 2000 && clock->waiterCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(clock->waiterCount(), 1u);
  };
  waitForSleeper();
  const int64_t start = clock->steadyUs();
  clock->advanceUs(15900);
  // Give the woken thread time to look at the clock and sleep again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waitForSleeper();
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    EXPECT_EQ(probe.probe.ticks, 0);
  }
  clock->advanceUs(100);
  for (int i = 0; i < 2000; ++i) {
    {
      ImapLockGuard lock(imapCtx()->imapLock);
      if (probe.probe.ticks > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read under the bare lock: a release of ImapLockGuard would wake the timer.
  auto ticks = [&] {
    std::lock_guard<std::recursive_mutex> lock(imapCtx()->imapLock);
    return probe.probe.ticks;
  };
  auto waitForTicks = [&](int n) {
    for (int i = 0; i < 2000 && ticks() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ticks();
  };
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    EXPECT_EQ(probe.probe.ticks, 1);
    EXPECT_EQ(probe.probe.lastTick, (start + 16000) * 1000);
    probe.timerIdle = true;
  }
  // The tick after the object became idle is the last: the thread then waits on no clock.
  waitForSleeper();
  clock->advanceUs(16000);
  ASSERT_EQ(waitForTicks(2), 2);
  clock->advanceUs(1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ticks(), 2);
  EXPECT_EQ(clock->waiterCount(), 0u);
  // A change under the lock wakes it: ticks again 16 ms after.
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    probe.timerIdle = false;
  }
  waitForSleeper();
  const int64_t woken = clock->steadyUs();
  clock->advanceUs(16000);
  ASSERT_EQ(waitForTicks(3), 3);
  ImapLockGuard lock(imapCtx()->imapLock);
  EXPECT_EQ(probe.probe.lastTick, (woken + 16000) * 1000);
}

TEST_F(CoreTest, KeyCombinationsAndPartners) {
  ImapContext& c = *imapCtx();
  const uint32_t ctrl = 7, a = 46, b = 47;
  const ImapKeyCombo empty, justA = {a}, ctrlA = {ctrl, a};
  c.pressedKeys.insert(a);
  EXPECT_FALSE(imapIsComboPressed(empty));
  EXPECT_TRUE(imapIsComboPressed(justA));
  EXPECT_FALSE(imapIsComboPressed(ctrlA));
  EXPECT_TRUE(imapIsKeyListPressed({ctrlA, justA}));
  EXPECT_FALSE(imapIsKeyListPressed({empty, ImapKeyCombo{b}}));
  EXPECT_TRUE(imapKeyListHasKey({ctrlA, empty}, ctrl));
  EXPECT_FALSE(imapKeyListHasKey({ctrlA, empty}, b));

  EXPECT_FALSE(imapComboMatchesKey(empty, int32_t(a), 1));
  EXPECT_TRUE(imapComboMatchesKey(ctrlA, int32_t(b), 1));  // two keys: every event
  EXPECT_FALSE(imapComboMatchesKey(justA, int32_t(b), 1));
  EXPECT_TRUE(imapComboMatchesKey(justA, int32_t(a), 1));
  c.keyPartners[a] = {ctrl};
  c.pressedKeys.insert(ctrl);
  EXPECT_FALSE(imapComboMatchesKey(justA, int32_t(a), 1));  // its partner is held
  EXPECT_TRUE(imapComboMatchesKey(justA, int32_t(a), 2));
  c.keyPartners.clear();

  // Codes outside the vocabulary are kept too.
  EXPECT_TRUE(c.pressedKeys.insert(100000));
  EXPECT_FALSE(c.pressedKeys.insert(100000));
  EXPECT_EQ(c.pressedKeys.keys(), (std::vector<uint32_t>{ctrl, a, 100000}));
  imapForgetKeys({ctrlA, ImapKeyCombo{100000}});
  EXPECT_TRUE(c.pressedKeys.empty());
}

TEST_F(CoreTest, KeyIsUsedOnlyByEnabledControls) {
  ProbeControl first("A"), second("Ctrl + A");
  auto scheme = install({&first, &second});
  EXPECT_TRUE(imapIsKeyUsed(46));
  EXPECT_TRUE(imapIsKeyUsed(7));
  EXPECT_FALSE(imapIsKeyUsed(47));
  first.enabled = false;
  EXPECT_TRUE(imapIsKeyUsed(46));
  second.enabled = false;
  EXPECT_FALSE(imapIsKeyUsed(46));
}

TEST_F(CoreTest, InstallingASchemeLiftsTheOldFingersAndForgetsTheOldObjects) {
  auto tap = makeTap(50, 50, "A");
  ProbeControl probe("B");
  auto scheme = install({tap.get(), &probe});
  ImapContext& c = *imapCtx();
  key(1, "A");
  imapHandleEventMouse(2, MouseDown, 10, 10, 0);
  imapMoveTouchPointer(&c.hostMousePointer, 20, 20, false);
  // A finger that nothing lifts (an object that forgot its slot) and dangling pointers to old objects.
  const int32_t leaked = imapAllocTouchSlot();
  c.exclusiveRts.insert(c.runtimes[0].get());
  c.mobaActiveSkill = c.runtimes[0].get();
  c.mobaActiveDpad = c.runtimes[1].get();
  imapFlushTouchFrame();
  rec().clear();

  imapSetControls({}, "com.other");
  EXPECT_TRUE(c.exclusiveRts.empty());
  EXPECT_EQ(c.mobaActiveSkill, nullptr);
  EXPECT_EQ(c.mobaActiveDpad, nullptr);
  // Only the built-in controls use keys now.
  EXPECT_FALSE(c.keyUsers.count(uiKeyCodeFromName("A")) || c.keyUsers.count(uiKeyCodeFromName("B")));
  EXPECT_FALSE(imapIsTouchSlotUsed(0));  // the tap's finger
  EXPECT_FALSE(imapIsTouchSlotUsed(leaked));
  EXPECT_TRUE(imapIsTouchSlotUsed(c.autoPointers[2].slot));
  EXPECT_TRUE(imapIsTouchSlotUsed(c.hostMousePointer.slot));
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(rec().frames[0], frameWith({{1, 3276, 3276}, {2, 6553, 6553}}));
  EXPECT_EQ(probe.probe.events.back(), "abort");
}

TEST_F(CoreTest, PackageFlags) {
  struct Case {
    const char* package;
    bool freeFire, brawlStars, minecraft;
  };
  const Case cases[] = {
      {"com.dts.freefire.max", true, false, false}, {"com.dts.freefireth", true, false, false},
      {"com.supercell.brawlstars", false, true, false}, {"com.supercell.brawlstars.beta", false, false, false},
      {"com.mojang.minecraftpe", false, false, true}, {"Com.dts.freefire", false, false, false},
  };
  for (const Case& k : cases) {
    imapSetControls({}, k.package);
    EXPECT_EQ(imapCtx()->isFreeFire, k.freeFire) << k.package;
    EXPECT_EQ(imapCtx()->isBrawlStars, k.brawlStars) << k.package;
    EXPECT_EQ(imapCtx()->isMinecraft, k.minecraft) << k.package;
  }
}

TEST_F(CoreTest, ResetAbortsEveryObjectAndForgetsHeldKeys) {
  ProbeControl one("A"), two;
  auto scheme = install({&one, &two});
  key(1, "A");
  imapResetRuntime();
  EXPECT_EQ(one.probe.events.back(), "abort");
  EXPECT_EQ(two.probe.events.back(), "abort");
  EXPECT_FALSE(imapIsKeyPressed(46));
}

}  // namespace
}  // namespace imaptest
