// The rotate, swipe, tap-repeat and state runtimes on the manual clock, the key-passing controls, and
// the positions of these controls following an image, as the frames and keys the guest receives show them.
#include <cmath>
#include <numbers>

#include <boost/json.hpp>

#include "imgd/imgd.h"
#include "log_capture.h"
#include "rt_fixture.h"

namespace imaptest {
namespace {

template <class C>
std::unique_ptr<C> control(const char* json) {
  return std::make_unique<C>(boost::json::parse(json));
}

size_t slotsDown(const Frame& f) {
  size_t n = 0;
  for (int slot = 0; slot < kImapTouchSlots; ++slot) n += f[2 * slot] != kImapPointUp;
  return n;
}

// ---- Rotate ----------------------------------------------------------------------------------------------

class RotateTest : public ImapRtTest {
 protected:
  std::unique_ptr<ImapControlRotate> rotate(int tweaks = 0) {
    auto r = control<ImapControlRotate>(R"({"X": 50, "Y": 50, "KeyClock": "X", "KeyAntiClock": "Z"})");
    r->Tweaks = tweaks;
    return r;
  }
  // Where the circling finger is at angle theta with the render window as it is now.
  static std::pair<uint32_t, uint32_t> onCircle(double theta, double xRadius = 6) {
    const ImapContext& c = *imapCtx();
    const float angle = float(theta * std::numbers::pi / 180.0);
    const double radius = c.glWindowWidth * xRadius / 100.0;
    return point(50 + double(std::cos(angle)) * radius * 100.0 / c.glWindowWidth,
                 50 - double(std::sin(angle)) * radius * 100.0 / c.glWindowHeight);
  }
};

TEST_F(RotateTest, CentreFingerFirstThenTheSecondCirclesAnticlockwise) {
  auto r = rotate();
  auto guard = install({r.get()});
  key(1, "Z");
  ASSERT_EQ(frames(), 1u);
  EXPECT_EQ(lastPoint(0), point(50, 50));
  for (int64_t ms = 16; ms <= 96; ms += 16) tickAt(ms);
  EXPECT_EQ(frames(), 1u);  // the second finger waits ActivationTime (100 ms)
  double theta = 90;
  for (int64_t ms = 112; ms <= 160; ms += 16) {
    tickAt(ms);
    EXPECT_EQ(lastPoint(0), point(50, 50));
    EXPECT_EQ(lastPoint(1), onCircle(theta)) << ms;
    theta += 0.96;  // 60 degrees per second
  }
  // Straight above the centre at the start: XRadius of the width, on screen as far up as across.
  EXPECT_EQ(rec().frames[1][3], touchOf(50 - 6 * 1280.0 / 720.0));
  key(1, "X");  // both keys: frozen
  const size_t frozen = frames();
  tickAt(176);
  EXPECT_EQ(frames(), frozen);
  key(2, "Z");  // clockwise only: the angle goes down again
  tickAt(192);
  EXPECT_EQ(lastPoint(1), onCircle(theta));
  tickAt(208);
  EXPECT_EQ(lastPoint(1), onCircle(theta - 0.96));
  key(2, "X");
  EXPECT_TRUE(lastFrameEmpty());
}

TEST_F(RotateTest, TweakOneHasNoCentreFingerAndTheRadiusFollowsTheWindow) {
  auto r = rotate(1);
  auto guard = install({r.get()});
  key(1, "X");
  EXPECT_EQ(frames(), 0u);
  tickAt(112);
  ASSERT_EQ(frames(), 1u);
  EXPECT_EQ(slotsDown(rec().frames.back()), 1u);
  EXPECT_EQ(lastPoint(0), onCircle(90));
  imapSetGlWindowParams(0, 0, 640, 720);  // a narrower window: a smaller circle in percent of the height
  tickAt(128);
  EXPECT_EQ(lastPoint(0), onCircle(90 - 0.96));
  EXPECT_EQ(lastPoint(0).second, touchOf(50 - double(std::sin(float((90 - 0.96) * std::numbers::pi / 180))) * 6 * 640 / 720));
  imapSetGlWindowParams(0, 0, 0, 0);  // no window: the finger sits on the centre
  tickAt(144);
  EXPECT_EQ(lastPoint(0), point(50, 50));
}

TEST_F(RotateTest, ExclusiveRotateWaitsAndAbortLetsGo) {
  auto r = rotate();
  r->Exclusive = true;
  r->ExclusiveDelay = 50;
  auto tap = makeTap(10, 10, "T");
  auto guard = install({r.get(), tap.get()});
  key(1, "T");
  ASSERT_EQ(frames(), 1u);
  key(1, "Z");  // aborts the tap and waits
  EXPECT_TRUE(lastFrameEmpty());
  tickAt(16);  // no other holder
  EXPECT_EQ(lastPoint(0), point(50, 50));
  imapResetRuntime();
  EXPECT_TRUE(lastFrameEmpty());
}

// ---- Swipe -----------------------------------------------------------------------------------------------

class SwipeTest : public ImapRtTest {
 protected:
  static std::unique_ptr<ImapControlSwipe> swipe(bool hold, bool keyUpStop, double x2 = 20) {
    auto s = control<ImapControlSwipe>(R"({"X1": 10, "Y1": 50, "X2": 20, "Y2": 50, "Key": "E"})");
    s->X2 = x2;
    s->Hold = hold;
    s->KeyUpStop = keyUpStop;
    return s;
  }
};

TEST_F(SwipeTest, MovesAtSpeedAndLiftsOneStepShortOfTheEnd) {
  auto s = swipe(false, false);
  auto guard = install({s.get()});
  key(1, "E");
  EXPECT_EQ(lastPoint(), point(10, 50));
  key(2, "E");  // without KeyUpStop the swipe goes on
  double x = 10;
  for (int64_t ms : {16, 32, 48}) {
    tickAt(ms);
    x += 3.2;  // 200 percent per second
    EXPECT_EQ(lastPoint(), point(x, 50)) << ms;
  }
  tickAt(64);  // 0.4 left, a step of 3.2 would pass the end
  EXPECT_TRUE(lastFrameEmpty());
  EXPECT_EQ(frames(), 5u);
}

TEST_F(SwipeTest, EndingsByHoldAndKeyUpStop) {
  struct Case {
    bool hold, keyUpStop;
    int64_t releaseMs;
    bool liftedAtRelease;  // else at the end of the swipe
  };
  const Case cases[] = {
      {true, false, 200, true},   // held at the end until the key comes up
      {true, false, 20, false},   // released early: finishes and lifts
      {true, true, 20, true},     // KeyUpStop: lifts at once
      {false, true, 20, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.hold << k.keyUpStop << k.releaseMs);
    auto s = swipe(k.hold, k.keyUpStop);
    auto guard = install({s.get()});
    t0 = clock.steadyUs();
    keyAt(0, 1, "E");
    int64_t ms = 16;
    for (; ms < k.releaseMs; ms += 16) tickAt(ms);
    keyAt(k.releaseMs, 2, "E");
    EXPECT_EQ(lastFrameEmpty(), k.liftedAtRelease);
    for (; ms < 300; ms += 16) tickAt(ms);
    EXPECT_TRUE(lastFrameEmpty());
    if (k.hold && !k.liftedAtRelease) {
      EXPECT_GE(frames(), 5u);  // it went all the way
    }
  }
}

TEST_F(SwipeTest, ASecondPressRestartsAndAPointSwipeLiftsAtOnce) {
  auto s = swipe(false, false);
  auto guard = install({s.get()});
  keyAt(0, 1, "E");
  keyAt(1, 2, "E");
  tickAt(16);
  tickAt(32);
  EXPECT_EQ(lastPoint(), point(16.4, 50));
  const size_t before = frames();
  keyAt(40, 1, "E");
  ASSERT_EQ(frames(), before + 2);  // lifted, then down again at the start
  EXPECT_EQ(rec().frames[before], frameWith({}));
  EXPECT_EQ(lastPoint(), point(10, 50));
  keyAt(41, 2, "E");

  auto dot = swipe(false, false, 10);
  auto guard2 = install({dot.get()});
  keyAt(100, 1, "E");
  tickAt(116);
  EXPECT_TRUE(lastFrameEmpty());
}

TEST_F(SwipeTest, DisablingLiftsTheFingerAndKeepsKeyUpStop) {
  auto s = swipe(true, false);
  s->EnableCondition = "!menu";
  auto guard = install({s.get()});
  key(1, "E");
  tickAt(16);
  EXPECT_FALSE(lastFrameEmpty());
  activateTag("menu");
  imapUpdateConditions();
  imapFlushTouchFrame();
  EXPECT_TRUE(lastFrameEmpty());
  EXPECT_FALSE(s->KeyUpStop);
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("E")));
}

// ---- Tap-repeat ------------------------------------------------------------------------------------------

class TapRepeatTest : public ImapRtTest {
 protected:
  // Each frame as down (true) or up (false).
  static std::vector<bool> downs() {
    std::vector<bool> out;
    for (const Frame& f : rec().frames) out.push_back(slotsDown(f) == 1);
    return out;
  }
};

TEST_F(TapRepeatTest, HoldingTapsEveryThirtyTwoMilliseconds) {
  auto t = control<ImapControlTapRepeat>(R"({"X": 40, "Y": 60, "Key": "Q"})");
  auto guard = install({t.get()});
  keyAt(0, 1, "Q");
  EXPECT_EQ(lastPoint(), point(40, 60));
  for (int64_t ms = 16; ms <= 96; ms += 16) tickAt(ms);
  EXPECT_EQ(downs(), (std::vector<bool>{true, false, true, false, true, false, true}));
  keyAt(100, 2, "Q");
  EXPECT_TRUE(lastFrameEmpty());
  const size_t n = frames();
  for (int64_t ms = 112; ms <= 200; ms += 16) tickAt(ms);
  EXPECT_EQ(frames(), n);
}

TEST_F(TapRepeatTest, ACountIsTappedInFullAfterAnEarlyRelease) {
  for (int count : {3, 1}) {
    SCOPED_TRACE(count);
    auto t = control<ImapControlTapRepeat>(R"({"X": 40, "Y": 60, "Key": "Q", "RepeatUntilKeyUp": false})");
    t->Count = count;
    auto guard = install({t.get()});
    t0 = clock.steadyUs();
    keyAt(0, 1, "Q");
    keyAt(5, 2, "Q");
    for (int64_t ms = 16; ms <= 200; ms += 16) tickAt(ms);
    std::vector<bool> expected;
    for (int k = 0; k < count; ++k) expected.insert(expected.end(), {true, false});
    EXPECT_EQ(downs(), expected);
    at(300);
  }
}

TEST_F(TapRepeatTest, CountsFromTheFileAreKeptInRange) {
  // A count of INT32_MIN once wrapped round to taps without end after the key went up.
  for (const char* count : {"-2147483648", "-1", "0"}) {
    SCOPED_TRACE(count);
    auto t = control<ImapControlTapRepeat>(
        (std::string(R"({"X": 40, "Y": 60, "Key": "Q", "RepeatUntilKeyUp": false, "Count": )") + count + "}").c_str());
    EXPECT_EQ(t->Count, 0);
    auto guard = install({t.get()});
    t0 = clock.steadyUs();
    keyAt(0, 1, "Q");
    keyAt(5, 2, "Q");
    for (int64_t ms = 16; ms <= 3000; ms += 16) tickAt(ms);
    EXPECT_EQ(downs(), (std::vector<bool>{true, false}));
    at(3100);
  }
  auto most = control<ImapControlTapRepeat>(R"({"X": 40, "Y": 60, "Key": "Q", "Count": 2147483647, "Delay": -5})");
  EXPECT_EQ(most->Count, 2147483647);
  EXPECT_EQ(most->Delay, 0);
}

TEST_F(TapRepeatTest, ALargeCountAndDelayPlayAndSaveAsTheFileHoldsThem) {
  const int64_t delay = 7200000;  // two hours down, two hours up
  auto t = control<ImapControlTapRepeat>(
      R"({"X": 40, "Y": 60, "Key": "Q", "RepeatUntilKeyUp": false, "Count": 2000, "Delay": 7200000})");
  ASSERT_EQ(t->Count, 2000);
  ASSERT_EQ(t->Delay, delay);
  auto guard = install({t.get()});
  keyAt(0, 1, "Q");
  tickAt(3600016);  // an hour in: still the first touch
  EXPECT_EQ(downs(), (std::vector<bool>{true}));
  for (int64_t k = 1; k <= 2 * 2000 + 2; ++k) tickAt(k * delay);
  std::vector<bool> expected;
  for (int k = 0; k < 2000; ++k) expected.insert(expected.end(), {true, false});
  EXPECT_EQ(downs(), expected);
  keyAt(4003 * delay, 2, "Q");
  const boost::json::object written = t->toJson().as_object();
  EXPECT_EQ(written.at("Count"), boost::json::value(2000));
  EXPECT_EQ(written.at("Delay"), boost::json::value(7200000));
}

// ---- State -----------------------------------------------------------------------------------------------

class StateTest : public ImapRtTest {
 protected:
  static bool tagOn(const std::string& tag) { return imapCtx()->activeTags.count(tag) != 0; }
};

TEST_F(StateTest, ModifierEnablesControlsWhileHeld) {
  auto state = control<ImapControlState>(R"({"X": 0, "Y": 0, "Key": "Shift", "Name": "aim", "Model": "Modifier"})");
  auto tap = makeTap(30, 30, "Space");
  tap->EnableCondition = "aim";
  auto guard = install({state.get(), tap.get()});
  EXPECT_FALSE(tap->enabled);
  key(1, "Shift");
  EXPECT_TRUE(tagOn("aim"));
  EXPECT_TRUE(tap->enabled);
  key(1, "Space");
  EXPECT_EQ(lastPoint(), point(30, 30));
  key(2, "Shift");
  EXPECT_FALSE(tagOn("aim"));
  EXPECT_FALSE(tap->enabled);
  EXPECT_TRUE(lastFrameEmpty());  // the disabled tap let go
}

TEST_F(StateTest, ToggleFlipsOnEachPress) {
  auto state = control<ImapControlState>(R"({"X": 0, "Y": 0, "Key": "Tab", "Name": "map", "Model": "Toggle"})");
  auto guard = install({state.get()});
  const bool expected[] = {true, true, false, false};
  int k = 0;
  for (int round = 0; round < 2; ++round) {
    key(1, "Tab");
    EXPECT_EQ(tagOn("map"), expected[k++]);
    key(2, "Tab");
    EXPECT_EQ(tagOn("map"), expected[k++]);
  }
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
  state->Model = "Latch";
  key(1, "Tab");
  EXPECT_TRUE(log.contains(XLOG_E, "Unexpected Model Latch"));
  EXPECT_FALSE(tagOn("map"));
}

TEST_F(StateTest, DelayedEventsAreAppliedLateInOrder) {
  auto state = control<ImapControlState>(
      R"({"X": 0, "Y": 0, "Key": "", "Key_alt1": "Tab", "Name": "map", "Model": "Modifier", "Delay": 100})");
  auto guard = install({state.get()});
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
  auto applied = [&] { return log.count(XLOG_D, "Got State with Key Tab"); };
  keyAt(0, 1, "Tab");
  keyAt(50, 2, "Tab");
  EXPECT_EQ(applied(), 0);
  tickAt(96);
  EXPECT_EQ(applied(), 0);
  tickAt(112);  // the press, at the first tick after 100 ms
  EXPECT_EQ(applied(), 1);
  EXPECT_TRUE(log.contains(XLOG_D, "Got State with Key Tab, pressed false"));  // as held now
  for (int64_t ms = 128; ms <= 240; ms += 16) tickAt(ms);
  EXPECT_EQ(applied(), 1);
  tickAt(256);  // the release: less than Delay after the press, so its time plus twice the delay
  EXPECT_EQ(applied(), 2);

  // Held across the application: the tag is on while the key is.
  keyAt(300, 1, "Tab");
  tickAt(416);
  EXPECT_TRUE(tagOn("map"));
  keyAt(420, 2, "Tab");
  tickAt(536);
  EXPECT_FALSE(tagOn("map"));
}

// ---- Key passing -----------------------------------------------------------------------------------------

using KeyPassingTest = ImapRtTest;

std::pair<uint32_t, bool> scan(const char* name, bool down) {
  return {uiKeyCodeToScanCode(uiKeyCodeFromName(name)), down};
}

TEST_F(KeyPassingTest, SendOriginalKeysSendsUsedKeysToo) {
  auto tap = makeTap(50, 50, "A");
  auto send = control<ImapControlSendOriginalKeys>(R"({})");
  auto guard = install({tap.get(), send.get()});
  key(1, "A");
  EXPECT_EQ(lastPoint(), point(50, 50));
  key(2, "A");
  EXPECT_TRUE(lastFrameEmpty());
  key(1, "B");  // no control uses B: the core sends it, once
  key(2, "B");
  EXPECT_EQ(rec().scancodes,
            (std::vector<std::pair<uint32_t, bool>>{scan("A", true), scan("A", false), scan("B", true), scan("B", false)}));
}

TEST_F(KeyPassingTest, DontForwardKeysHoldsBackUnusedKeysUntilTheNextScheme) {
  auto hold = control<ImapControlDontForwardKeys>(R"({"EnableCondition": "never"})");
  auto probe = std::make_unique<ProbeControl>();
  {
    auto guard = install({hold.get(), probe.get()});
    EXPECT_FALSE(hold->enabled);  // disabled, the flag stays
    key(1, "B");
    key(2, "B");
    EXPECT_TRUE(rec().scancodes.empty());
    EXPECT_EQ(probe->probe.events, (std::vector<std::string>{"key 1 B 0", "key 2 B 0"}));
  }
  auto guard = install({probe.get()});
  key(1, "B");
  EXPECT_EQ(rec().scancodes, (std::vector<std::pair<uint32_t, bool>>{scan("B", true)}));
}

TEST_F(KeyPassingTest, AliasFiresTheControlsOfItsOutputKey) {
  for (const char* json : {R"({"KeyIn": "Q", "KeyOut": "Space"})", R"({"KeyIn": "Q", "KeyOut": "", "KeyOut_alt1": "Space"})"}) {
    SCOPED_TRACE(json);
    auto alias = control<ImapControlAlias>(json);
    auto tap = makeTap(30, 70, "Space");
    auto guard = install({alias.get(), tap.get()});
    key(1, "Q");
    EXPECT_EQ(lastPoint(), point(30, 70));
    EXPECT_TRUE(imapIsKeyPressed(uiKeyCodeFromName("Space")));
    key(2, "Q");
    EXPECT_TRUE(lastFrameEmpty());
    key(1, "Space");  // Space itself still works, and is not sent to the guest
    key(2, "Space");
    EXPECT_TRUE(rec().scancodes.empty());
    // A replayed Q is a replayed Space: no focus gates it either.
    imapSetActive(false);
    imapHandleReplayedKeyEvent(1, uiKeyCodeFromName("Q"), 0);
    EXPECT_EQ(lastPoint(), point(30, 70));
    imapHandleReplayedKeyEvent(2, uiKeyCodeFromName("Q"), 0);
    EXPECT_TRUE(lastFrameEmpty());
    EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("Space")));
    imapSetActive(true);
  }
  // Nothing to feed, and an alias of a key onto itself, do nothing.
  auto none = control<ImapControlAlias>(R"({"KeyIn": "Q", "KeyOut": ""})");
  auto self = control<ImapControlAlias>(R"({"KeyIn": "R", "KeyOut": "R"})");
  auto guard = install({none.get(), self.get()});
  key(1, "Q");
  key(1, "R");
  key(2, "R");
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("R")));
  EXPECT_TRUE(rec().scancodes.empty());
}

// ---- Positions following an image -----------------------------------------------------------------------

TEST_F(ImapRtTest, ControlsFollowTheirImage) {
  auto dpad = control<ImapControlDpad>(R"({"X": 10, "Y": 10, "XExpr": "coin + 2", "YExpr": "coin - 1"})");
  auto rotate = control<ImapControlRotate>(R"({"X": 10, "Y": 10, "XExpr": "coin + 2", "YExpr": "coin - 1"})");
  auto repeat = control<ImapControlTapRepeat>(R"({"X": 10, "Y": 10, "XExpr": "coin + 2", "YExpr": "coin - 1"})");
  auto callback = control<ImapControlCallback>(R"({"X": 10, "Y": 10, "XExpr": "coin + 2", "YExpr": "coin - 1"})");
  auto swipe =
      control<ImapControlSwipe>(R"({"X1": 10, "Y1": 10, "X2": 30, "Y2": 40, "XExpr": "coin + 2", "YExpr": "coin - 1"})");
  auto guard = install({dpad.get(), rotate.get(), repeat.get(), callback.get(), swipe.get()});
  const auto& rts = imapCtx()->runtimes;
  auto* d = dynamic_cast<ImapRtDpad*>(rts[0].get());
  auto* r = dynamic_cast<ImapRtRotate*>(rts[1].get());
  auto* t = dynamic_cast<ImapRtTapRepeat*>(rts[2].get());
  auto* c = dynamic_cast<ImapRtCallback*>(rts[3].get());
  auto* s = dynamic_cast<ImapRtSwipe*>(rts[4].get());
  ASSERT_TRUE(d && r && t && c && s);
  EXPECT_EQ(std::make_pair(c->x, c->y), std::make_pair(10.0, 10.0));  // set by the installation's update

  ImgdTrackedImage coin;
  coin.ImageId = "coin";
  coin.positionX = 60;
  coin.positionY = 70;
  imapAddTrackedImage(&coin);
  imapSetTags({"coin"});
  for (auto [x, y] : {std::make_pair(d->centreX, d->centreY), std::make_pair(r->centreX, r->centreY),
                      std::make_pair(t->pointX, t->pointY), std::make_pair(c->x, c->y),
                      std::make_pair(s->startX, s->startY)}) {
    EXPECT_DOUBLE_EQ(x, 62);
    EXPECT_DOUBLE_EQ(y, 69);
  }
  // The swipe keeps its vector (20, 30).
  EXPECT_DOUBLE_EQ(s->endX, 82);
  EXPECT_DOUBLE_EQ(s->endY, 99);
  coin.positionX = 50;
  imapSetTags({"coin"});
  EXPECT_DOUBLE_EQ(s->startX, 52);
  EXPECT_DOUBLE_EQ(s->endX, 72);
  imapSetControls({}, "");
}

}  // namespace
}  // namespace imaptest
