// The Script runtime on the manual clock: sections, taps, swipes, waits, loops, keys, the mouse-move
// section, the exclusive start, disabling, and the bounds that keep the timer thread moving.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "rt_fixture.h"
#include "log_capture.h"

// Declared at global scope on purpose: inside the namespaces below it would name a different
// function and fail to link.
bool imapFuzzScriptOne(const uint8_t* data, size_t size, XtimeManualClock& clock);

namespace imaptest {
namespace {

// Time moves in whole ticks, so the durations in these tests end on multiples of 16 ms. A wait of
// 40 begun at 16 ms is seen to be over at 64 ms, after 48 ms.
constexpr int64_t kTickUs = 16000;


// The caller must keep the returned control alive while it is installed, because install() is
// given a raw pointer. The default key is the one that press() and release() send.
std::unique_ptr<ImapControlScript> makeScript(std::vector<std::string> lines, const std::string& key = "A") {
  auto script = std::make_unique<ImapControlScript>();
  script->Commands = std::move(lines);
  script->Key = imapMakeKeyList(key, "");
  return script;
}


// The index follows the order of the controls given to install(). The result is null if the
// runtime there is not a script, and at() throws if there is none.
ImapRtScript* scriptRt(size_t index = 0) {
  return dynamic_cast<ImapRtScript*>(imapCtx()->runtimes.at(index).get());
}

// Joins input marks, tick bars and the letters the guest received into one string, so a whole run
// can be compared with a single expected text.
class ScriptTest : public ImapRtTest {
 protected:
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The clock moves before the timer runs, so the first tick of a test sees 16 ms gone by. The
      // letters are collected afterwards and stand in front of that tick's bar.
      clock.advanceUs(kTickUs);
      imapTimerTick();
      log_ += scancodeText() + "|";
    }
  }
  void press() {
    // Only the mark is added here. Letters sent during the key event itself would show up in front
    // of the next bar.
    key(1, "A");
    log_ += "[";
  }
  void release() {
    key(2, "A");
    log_ += "]";
  }
  // Letters the guest got as scancodes since the last call: upper case down, lower case up.
  std::string scancodeText() {
    // Built once by turning the name to scan code lookup around for the 26 letters.
    static const std::map<uint32_t, char> letters = [] {
      std::map<uint32_t, char> m;
      for (char ch = 'A'; ch <= 'Z'; ++ch) m[uiKeyCodeToScanCode(uiKeyCodeFromName(std::string(1, ch)))] = ch;
      return m;
    }();
    std::string out;
    // seen_ remembers how far the recorded list was read, so each call returns only what is new.
    // It has to go back to 0 when the recording starts afresh, or the first letters would be
    // skipped.
    for (; seen_ < rec().scancodes.size(); ++seen_) {
      const auto& [code, pressed] = rec().scancodes[seen_];
      const auto it = letters.find(code);
      const char ch = it == letters.end() ? '?' : it->second;
      // Adding the distance from upper to lower case marks a release. A scan code that is no
      // letter shows as ? when pressed and as _ when released, since 63 + 32 is 95.
      out += pressed ? ch : char(ch - 'A' + 'a');
    }
    return out;
  }
  std::string log_;
  size_t seen_ = 0;
};

// Scripts whose effects show as keys sent straight to the guest: the steps ("[" press, "]" release,
// "|" one tick) give the log of letters seen at each tick.
TEST_F(ScriptTest, SectionsRunTickByTick) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string steps;
    std::string expected;
  };
  // A wait ends on the first tick where more than its time has passed; exactly its time is not
  // enough. In the release case the key section waits 64 from 16 ms: at 80 ms just 64 have passed,
  // so C comes at 96 ms, the sixth tick. The release section starts at 32 ms and waits 16, so E
  // comes at 64 ms, the fourth tick.
  const Case cases[] = {
      {"wait 0 still yields", {"keydown2 B", "wait 0", "keydown2 C"}, "[|||", "[B|C||"},
      {"wait frame ends on the next tick", {"keydown2 B", "wait frame", "keyup2 B"}, "[|||", "[B|b||"},
      {"wait 40 ends on the first tick after 40 ms", {"keydown2 B", "wait 40", "keydown2 C"}, "[||||", "[B|||C|"},
      {"a finished script starts again from the top",
       {"keydown2 B", "keyup2 B"}, "[||]|[|", "[Bb||]|[Bb|"},
      {"the release section runs beside a waiting key section",
       {"keydown2 B", "wait 64", "keydown2 C", "onrelease", "keydown2 D", "wait 16", "keydown2 E"},
       "[|]||||||[|", "[B|]D||E||C||[B|"},
      {"a release section that reaches the next marker ends there",
       {"keydown2 B", "onrelease", "keydown2 C", "onmousemove", "keydown2 D"}, "[|]||[|", "[B|]C||[B|"},
      {"abort as the last key command leaves the script to its release",
       {"keydown2 B", "abort"}, "[||]||[|", "[B||]||[B|"},
      {"loop 3 runs three passes", {"loop 3", "keydown2 B", "loopend", "keydown2 C"}, "[||", "[BBB|C|"},
      {"loop 0 runs once", {"loop 0", "keydown2 B", "loopend", "keydown2 C"}, "[||", "[B|C|"},
      {"loop 1 runs once", {"loop 1", "keydown2 B", "loopend", "keydown2 C"}, "[||", "[B|C|"},
      {"a loop end without a loop goes on", {"loopend", "keydown2 B"}, "[|", "[B|"},
      {"a script cut at a bad line keeps its loops",
       {"loop 2", "keydown2 B", "loopend", "bogus", "keydown2 C"}, "[||", "[BB||"},
      {"a swipe without waypoints ends at once", {"swipe 100", "keydown2 B"}, "[|", "[B|"},
      {"wait onkeypressed in the release section waits for the key section",
       {"keydown2 B", "wait 32", "keydown2 C", "onrelease", "wait onkeypressed", "keydown2 D"}, "[|]||||",
       "[B|]||C|D|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = makeScript(c.lines);
    auto installed = install({script.get()});
    // The fixture lives through all the cases, so the log and the reading position are reset once
    // the new script is installed.
    log_.clear();
    seen_ = 0;
    // Steps are played strictly in order, so a release between two bars reaches the script between
    // two ticks.
    for (char step : c.steps) {
      if (step == '[') press();
      if (step == ']') release();
      if (step == '|') tick();
    }
    EXPECT_EQ(log_, c.expected);
  }
}

TEST_F(ScriptTest, TapHoldsItsFingersForTheDuration) {
  // The first tap names no duration and is held for the default 50 ms. The second has seven
  // numbers: three points and a duration of 100.
  auto script = makeScript({"tap 50 50", "tap 10 10 20 20 30 30 100"});
  auto installed = install({script.get()});
  press();
  EXPECT_TRUE(rec().frames.empty());  // commands start on the tick
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
  tick(3);  // held at 64 ms: it went down at 16 ms
  EXPECT_EQ(rec().frames.size(), 1u);
  tick();  // 80 ms: lifted, and the three-finger tap goes down in the same tick
  // The lift is a frame of its own before the new fingers go down. Merged into one frame, finger 0
  // would look as if it had slid from 50 to 10.
  ASSERT_EQ(rec().frames.size(), 3u);
  EXPECT_TRUE(down(rec().frames[1]).empty());
  EXPECT_EQ(down(rec().frames[2]), (Fingers{
                                       {0, {touchOf(10), touchOf(10)}},
                                       {1, {touchOf(20), touchOf(20)}},
                                       {2, {touchOf(30), touchOf(30)}}}));
  // 96 ms after the three fingers went down at 80 ms, which is still short of 100.
  tick(6);
  EXPECT_EQ(rec().frames.size(), 3u);
  tick();  // 100 ms after they went down: all three up together
  ASSERT_EQ(rec().frames.size(), 4u);
  EXPECT_TRUE(down(rec().frames[3]).empty());
}

// The finger goes down at the first waypoint on one tick and then moves a fixed distance per tick,
// lifting once it reaches the last waypoint.
TEST_F(ScriptTest, SwipeMovesAtItsSpeedAndLiftsAtTheWaypoint) {
  auto script = makeScript({"swipe 10 50 90 50 480", "tap 5 5"});
  auto installed = install({script.get()});
  press();
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(10), touchOf(50)}}}));
  int ticks = 1;
  // The bound of 40 keeps a swipe that does not lift from hanging the test; the range check below
  // then fails instead.
  while (ticks < 40 && !down(rec().frames.back()).empty()) {
    tick();
    ++ticks;
    // Touch coordinates run from 0 to 32767 for 0 to 100 percent. The first tick only places the
    // finger, so on tick 4, for example, it has moved three steps of 2.67 percent and stands at 18
    // percent.
    const auto fingers = down(rec().frames.back());
    if (fingers.empty()) break;
    // 80 percent in 480 ms: 80 / 30 percent per 16 ms tick.
    EXPECT_NEAR(double(fingers.at(0).first), 32767.0 / 100.0 * (10 + (ticks - 1) * 80.0 / 30.0), 2.0) << ticks;
    EXPECT_EQ(fingers.at(0).second, touchOf(50));
  }
  // 80 percent at 80 / 30 per tick takes 30 steps after the first tick, which makes tick 31. One
  // more is allowed for rounding.
  EXPECT_GE(ticks, 31);
  EXPECT_LE(ticks, 32);
  const size_t lifted = rec().frames.size();
  tick();  // the next command runs on the following tick
  ASSERT_EQ(rec().frames.size(), lifted + 1);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(5), touchOf(5)}}}));
}

// With one point there is no distance to cover, so the duration is simply the time the finger
// stays down.
TEST_F(ScriptTest, SwipeWithOneWaypointPressesForItsDuration) {
  auto script = makeScript({"swipe 40 60 40"});
  auto installed = install({script.get()});
  press();
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(40), touchOf(60)}}}));
  // Two ticks make 32 ms, short of the 40 asked for. The third makes 48 and lifts the finger.
  tick(2);
  EXPECT_EQ(rec().frames.size(), 1u);
  tick();
  ASSERT_EQ(rec().frames.size(), 2u);
  EXPECT_TRUE(down(rec().frames[1]).empty());
}

TEST_F(ScriptTest, KeysGoThroughTheKeyMapping) {
  // The script's A reaches the Tap bound to A, which touches from the key-down to the key-up.
  auto tap = makeTap(30, 30, "A");
  // Bound to S so that its own trigger is not the A it sends. keydown and keyup go through the
  // mapping, while keydown2 and keyup2 go straight to the guest.
  auto script = makeScript({"keydown A", "wait 100", "keyup A", "keydown2 B", "keyup2 B"}, "S");
  auto installed = install({tap.get(), script.get()});
  // Sent directly instead of with press(), which would send A and set off the Tap itself. That is
  // also why the log has no bracket.
  key(1, "S");
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(30), touchOf(30)}}}));
  // A key pressed by a script counts as held, just as one from a keyboard does.
  EXPECT_TRUE(imapIsKeyPressed(uiKeyCodeFromName("A")));
  tick(6);  // 96 ms after the wait began
  EXPECT_EQ(rec().frames.size(), 1u);
  tick();
  ASSERT_EQ(rec().frames.size(), 2u);
  EXPECT_TRUE(down(rec().frames[1]).empty());
  // Seven empty ticks, one plus six, and then the tick on which the wait is over. In that tick the
  // script lifts A and sends B down and up.
  EXPECT_EQ(log_, std::string(7, '|') + "Bb|");  // A never reached the guest; B went straight to it
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("B")));
}

// A script's keys are its own, no keyboard's: a script a macro started while another window has the
// focus still reaches the Tap bound to its key.
TEST_F(ScriptTest, AScriptsKeysNeedNoFocus) {
  auto tap = makeTap(30, 30, "A");
  auto script = makeScript({"keydown A", "wait 100", "keyup A"}, "S");
  auto installed = install({tap.get(), script.get()});
  imapSetActive(false);
  // A replayed event starts the script although the window was just made inactive.
  imapHandleReplayedKeyEvent(1, uiKeyCodeFromName("S"), 0);
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(30), touchOf(30)}}}));
  // Seven ticks are 112 ms, the first multiple of 16 past the wait of 100, so the script has
  // lifted A by then.
  tick(7);
  ASSERT_EQ(rec().frames.size(), 2u);
  EXPECT_TRUE(down(rec().frames[1]).empty());
  imapHandleReplayedKeyEvent(2, uiKeyCodeFromName("S"), 0);
  // Active again, so that what runs after this test does not inherit the inactive state.
  imapSetActive(true);
}

TEST_F(ScriptTest, TextIsMarkedAsTypedByAScript) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  auto script = makeScript({"text hello", "text \"a secret\"", "entershoot"});
  auto installed = install({script.get()});
  press();
  tick();
  // The text arrives between s_ and _e, which sets it apart from text typed by hand. The quotes
  // keep the two words of the second line together as one text.
  EXPECT_EQ(rec().texts, (std::vector<std::string>{"s_hello_e dl=0 en=0 cp=0", "s_a secret_e dl=0 en=0 cp=0"}));
  EXPECT_EQ(log.count(XLOG_I, "No pan config active or available!"), 1);
  // Typed text may be private, so no log entry may carry it, at whatever level it was logged.
  for (const auto& e : log.entries()) EXPECT_EQ(e.text.find("secret"), std::string::npos) << e.text;
}

TEST_F(ScriptTest, MouseMoveSectionFollowsTheMouseUntilAborted) {
  auto script = makeScript({"onmousemove", "dtouch x y", "onrelease", "abort onmousemove"});
  auto installed = install({script.get()});
  // Sends a host mouse move given in percent, the same unit that x and y have in dtouch.
  auto mouse = [](float x, float y) {
    UiMousePoint p;
    p.xPercent = x;
    p.yPercent = y;
    imapHandleHostMouseEvent(MouseMove, &p, 0);
  };
  press();
  tick();
  // Pressing the key alone does not run the mouse-move section; it waits for the first move.
  EXPECT_TRUE(rec().frames.empty());
  mouse(30, 40);
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(30), touchOf(40)}}}));
  mouse(60, 70);
  tick();  // the marker at the section's end costs this tick
  // The second move arrives while the section stands at its end. That tick only closes the round,
  // and the finger follows on the next one.
  EXPECT_EQ(rec().frames.size(), 1u);
  tick();
  ASSERT_EQ(rec().frames.size(), 2u);
  EXPECT_EQ(down(rec().frames[1]), (Fingers{{0, {touchOf(60), touchOf(70)}}}));
  release();
  tick();
  ASSERT_EQ(rec().frames.size(), 3u);
  // The abort in the release section ends the mouse-move section, and the finger it held is lifted
  // with it.
  EXPECT_TRUE(down(rec().frames[2]).empty());
  EXPECT_FALSE(scriptRt()->active);
  // No mouse-move section after the release.
  mouse(10, 10);
  tick(3);
  EXPECT_EQ(rec().frames.size(), 3u);
}

TEST_F(ScriptTest, DtouchWithoutANumberMovesNoFinger) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  // In floating point x/0 is infinite for x = 30, and infinity times 0 is not a number. The first
  // pair therefore has no position.
  auto script = makeScript({"onmousemove", "dtouch x/0*0 y 20 20", "onrelease"});
  auto installed = install({script.get()});
  press();
  tick();
  UiMousePoint p;
  p.xPercent = 30;
  imapHandleHostMouseEvent(MouseMove, &p, 0);
  tick();
  ASSERT_EQ(rec().frames.size(), 1u);
  // The pair without a position is passed over and takes no finger, so the second pair gets finger
  // 0.
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(20), touchOf(20)}}}));
  EXPECT_EQ(log.count(XLOG_W, "dtouch"), 1);
}

TEST_F(ScriptTest, MouseCommandsAndTheWheel) {
  // The wheel comes back through the routing: the script's own mouse-move section starts (and the
  // built-in scroll strokes after the script's three frames).
  auto script = makeScript({"mousedown 10 20", "mousemove 30 40", "mouseup", "mousewheel 50 25 2", "onmousemove",
                            "keydown2 M"});
  auto probe = std::make_unique<ProbeControl>();
  auto installed = install({script.get(), probe.get()});
  press();
  tick();
  // At least three, because the scroll strokes set off by the wheel may add frames after the
  // script's own.
  ASSERT_GE(rec().frames.size(), 3u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(10), touchOf(20)}}}));
  EXPECT_EQ(down(rec().frames[1]), (Fingers{{0, {touchOf(30), touchOf(40)}}}));
  EXPECT_TRUE(down(rec().frames[2]).empty());
  // The probe sees the key that started the script and then the wheel. Two wheel steps arrive as
  // 240, which is 120 for each.
  EXPECT_EQ(probe->probe.events, (std::vector<std::string>{"key 1 A 0", "mouse 14 240"}));
  EXPECT_EQ(log_, "[M|");
  const UiMousePoint& last = imapCtx()->lastMousePoint;
  // Percent turned into window pixels: 50 percent gives 640, so the width is 1280, and 25 percent
  // gives 180, so the height is 720.
  EXPECT_EQ(last.clientX, 640);
  EXPECT_EQ(last.clientY, 180);
  EXPECT_EQ(last.xPercent, 50);
}

// Calls the placing function directly, without ticks, and chooses the command by setting
// sectionIndex. Each call must match the fingers section 0 owns to the points of that command.
TEST_F(ScriptTest, TouchHoldsSectionFingersAndLiftsTheSurplus) {
  auto script = makeScript({"touch 10 10 20 20 30 30", "touch 40 40", "touch"});
  auto installed = install({script.get()});
  ImapRtScript* rt = scriptRt();
  // Fourteen of the script's fingers are busy elsewhere: two are free.
  for (int f = 0; f < 14; ++f) {
    // Marked as belonging to section 1, so section 0 may neither reuse these fingers nor lift
    // them.
    rt->pointers[f].section = 1;
    imapMoveTouchPointer(&rt->pointers[f], 1, 1, false);
  }
  // Sends the fourteen touches now and clears the record, so that the frames checked below come
  // from section 0 alone.
  imapFlushTouchFrame();
  rec().clear();
  imapPlaceSectionPoints(*rt, 0);
  // Three points are asked for with two fingers free. They are handed out in order and the third
  // point is dropped.
  EXPECT_EQ(rt->touchOwned[0], (std::vector<int32_t>{14, 15}));
  ASSERT_EQ(rec().frames.size(), 1u);
  auto fingers = down(rec().frames[0]);
  EXPECT_EQ(fingers.size(), 16u);
  EXPECT_EQ(fingers.at(14), std::make_pair(touchOf(10), touchOf(10)));
  EXPECT_EQ(fingers.at(15), std::make_pair(touchOf(20), touchOf(20)));

  rt->sectionIndex[0] = 1;
  imapPlaceSectionPoints(*rt, 0);
  // One point now: finger 14 is kept and moved to it, and 15 is surplus. A slot of -1 means the
  // finger is no longer down.
  EXPECT_EQ(rt->touchOwned[0], (std::vector<int32_t>{14}));
  EXPECT_EQ(rt->pointers[14].slot, 14);
  EXPECT_EQ(rt->pointers[15].slot, -1);
  fingers = down(rec().frames.back());
  EXPECT_EQ(fingers.size(), 15u);
  EXPECT_EQ(fingers.at(14), std::make_pair(touchOf(40), touchOf(40)));

  rt->sectionIndex[0] = 2;
  imapPlaceSectionPoints(*rt, 0);
  // A touch without points gives back the fingers the section still owns. The fourteen of the
  // other section stay down.
  EXPECT_TRUE(rt->touchOwned[0].empty());
  EXPECT_EQ(down(rec().frames.back()).size(), 14u);
}

TEST_F(ScriptTest, ATapOrSwipeEndingLiftsOnlyItsOwnFingers) {
  // The touch comes first and takes finger 0, so the tap and the swipe have to use others. The
  // long wait keeps the key section unfinished when the fingers are checked.
  auto script = makeScript({"touch 70 70", "tap 10 10", "swipe 20 20 20 40 32", "wait 1000"});
  auto installed = install({script.get()});
  press();
  // 128 ms cover it all: the tap is down from 16 to 80 ms, and the swipe that follows moves 10
  // percent per tick for two ticks.
  tick(8);
  const auto fingers = down(rec().frames.back());
  EXPECT_EQ(fingers, (Fingers{{0, {touchOf(70), touchOf(70)}}}));
}

TEST_F(ScriptTest, ExclusiveScriptWaitsForTheLastHolder) {
  auto tap = makeTap(50, 50, "B", true, 0);
  auto script = makeScript({"keydown2 C"});
  script->Exclusive = true;
  // Counted from the time the previous holder last had the touch, not from the key press.
  script->ExclusiveDelay = 200;
  auto installed = install({tap.get(), script.get()});
  key(1, "B");
  tick();  // the Tap takes the touch and the holder's time
  ASSERT_EQ(rec().frames.size(), 1u);
  press();  // aborts the Tap at once
  // The Tap's finger is lifted inside the key event, with no tick in between. Only the script's
  // own start is delayed.
  ASSERT_EQ(rec().frames.size(), 2u);
  EXPECT_TRUE(down(rec().frames[1]).empty());
  log_.clear();
  // The Tap's last time is 16 ms. Twelve ticks make 192 ms, still under 200, and the thirteenth
  // makes 208.
  tick(13);  // the script takes over 208 ms after the Tap's last time (16 ms)
  EXPECT_EQ(log_, std::string(13, '|'));
  tick();  // and starts its commands on the tick after
  EXPECT_EQ(log_.substr(13), "C|");
  // The Tap is no longer among the holders. The script is at index 1 because it was installed
  // second.
  EXPECT_EQ(imapCtx()->exclusiveRts, std::set<ImapRt*>{scriptRt(1)});
}

TEST_F(ScriptTest, DisablingRunsTheReleaseSectionAtOnceAndLiftsEverything) {
  auto script = makeScript({"tap 50 50 1000", "onrelease", "keydown2 D", "wait 500", "keydown2 E", "tap 10 10"});
  script->EnableCondition = "go";
  ImapContext& c = *imapCtx();
  // Image detection has to be on here, since the control is enabled by the tag and is not to run
  // without it.
  c.imageDetectionDisabled = 0;
  activateTag("go");
  auto installed = install({script.get()});
  activateTag("go");  // the installation emptied the tags
  imapUpdateConditions();
  press();
  tick();
  // The finger of the 1000 ms tap, which is far from over when the tag goes away.
  ASSERT_EQ(down(rec().frames.back()).size(), 1u);
  deactivateTag("go");
  // Losing the condition completes the release section inside this call. Its wait of 500 is passed
  // over, so both D and E are out without a tick.
  imapUpdateConditions();
  EXPECT_EQ(scancodeText(), "DE");
  // Covers both the interrupted tap of the key section and the tap of the release section, which
  // does not stay down for its duration.
  EXPECT_TRUE(down(rec().frames.back()).empty());
  EXPECT_FALSE(scriptRt()->active);
  // A is freed although no key-up ever came; otherwise it would still count as held.
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("A")));
}

TEST_F(ScriptTest, ResetOfTheRuntimeLeavesScriptsRunning) {
  auto script = makeScript({"tap 50 50 40", "keydown2 C"});
  auto installed = install({script.get()});
  press();
  tick();
  // Falls in the middle of the tap, which must neither be cut short nor start again.
  imapResetRuntime();
  tick(3);
  // The tap goes down at 16 ms and its 40 ms are over at 64, the fourth tick, where C follows just
  // as it would without the reset.
  EXPECT_EQ(log_, "[|||C|");
}

TEST_F(ScriptTest, LoopsThatNeverWaitStillEndEachTick) {
  struct Case {
    std::vector<std::string> lines;
    // Counts key events, not passes. A pass of the first script sends two, so its two passes on
    // the first tick make four.
    size_t maxPerTick;
  };
  const Case cases[] = {
      {{"loop", "keydown2 B", "keyup2 B", "loopend"}, 4},           // one pass per tick (two on the first)
      {{"loop 1000000", "keydown2 B", "keyup2 B", "loopend"}, 1000},  // the command budget
      {{"loop", "loop", "keydown2 B", "loopend", "loopend"}, 1000},
  };
  for (const Case& c : cases) {
    auto script = makeScript(c.lines);
    auto installed = install({script.get()});
    press();
    for (int i = 0; i < 5; ++i) {
      // Emptied before each tick so that the size is that tick's own share.
      rec().scancodes.clear();
      tick();
      // The lower bound shows that the loop goes on in every tick, not just that the tick returns.
      EXPECT_GE(rec().scancodes.size(), 1u) << c.lines[0];
      EXPECT_LE(rec().scancodes.size(), c.maxPerTick) << c.lines[0];
    }
    release();
  }
}

TEST_F(ScriptTest, EndlessReleaseSectionCompletedAtOnceRunsOnce) {
  // The release section has a loop without a count and a wait inside it, so run to its end in one
  // go it would not finish by itself.
  auto script = makeScript({"wait 1000", "onrelease", "keydown2 B", "loop", "keydown2 C", "wait 100", "keyup2 C",
                            "loopend"});
  auto installed = install({script.get()});
  press();
  tick();
  release();
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    // Called with no tick after the release, so the release section has not begun yet. It has to
    // run from its start within this call.
    scriptRt()->abort();
  }
  // One pass of the loop: B once, then C down and up with the wait passed over. The key-up at the
  // end of the pass is sent, so C is not left held.
  EXPECT_EQ(scancodeText(), "BCc");
}

TEST_F(ScriptTest, KeyEventsOfOtherThreadsGetBetweenEndlessTicks) {
  auto script = makeScript({"loop", "keydown B", "keyup B", "loopend"});
  auto probe = std::make_unique<ProbeControl>("B");
  auto installed = install({script.get(), probe.get()});
  press();
  // The fixture holds the lock during a test. It has to be let go here, or the timer thread could
  // not tick.
  hold.unlock();
  std::atomic<bool> stop{false};
  std::atomic<int> ticks{0};
  // Takes the flag and the counter by reference, so the thread must be joined before they go out
  // of scope.
  std::thread timer([&] {
    while (!stop) {
      imapTimerTick();
      ++ticks;
    }
  });
  while (ticks < 3) std::this_thread::yield();
  // These calls need the lock that the timer thread takes again and again. The test would hang
  // here if a tick over the endless loop did not come to an end.
  imapHandleKeyEvent(1, uiKeyCodeFromName("Z"), 0);
  imapHandleKeyEvent(2, uiKeyCodeFromName("Z"), 0);
  // Waiting for three more ticks shows that the script goes on after the foreign key events.
  const int at = ticks;
  while (ticks < at + 3) std::this_thread::yield();
  stop = true;
  timer.join();
  // Taken again after the join, so the test ends with the lock held, as it began.
  hold.lock();
  // The key-up of Z got to the guest once, neither lost nor doubled among the script's own keys.
  EXPECT_TRUE(std::count(rec().scancodes.begin(), rec().scancodes.end(),
                         std::make_pair(uiKeyCodeToScanCode(uiKeyCodeFromName("Z")), false)) == 1);
  // At least six ticks have run, and each pass sends the probe a key-down and a key-up of B, so
  // more than six events must be there.
  EXPECT_GT(probe->probe.events.size(), 6u);
}

// The partners are stored under both keys, so that either one pressed first leads to the other.
TEST_F(ScriptTest, TwoKeyCombinationsPairTheirKeys) {
  auto script = makeScript({"keydown2 B"}, "Ctrl + A");
  auto installed = install({script.get()});
  const uint32_t ctrl = uiKeyCodeFromName("Ctrl"), a = uiKeyCodeFromName("A");
  EXPECT_EQ(imapCtx()->keyPartners[a], std::vector<uint32_t>{ctrl});
  EXPECT_EQ(imapCtx()->keyPartners[ctrl], std::vector<uint32_t>{a});
}

TEST_F(ScriptTest, FuzzSeedsReplay) {
  // Captures at error level, since seeds with bad lines are expected to log refusals.
  lkvtest::LogCapture quiet(XLOG_TAG_IMAP, XLOG_E);
  size_t files = 0;
  // The directory comes from the build as a macro. Each file in it is one input, and they run one
  // after the other on the fixture's clock.
  for (const auto& entry : std::filesystem::directory_iterator(LKV_IMAP_SCRIPT_CORPUS_DIR)) {
    // Opened as binary so that the bytes reach the function unchanged, line ends included.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as the declaration
    // of a function.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(imapFuzzScriptOne(reinterpret_cast<const uint8_t*>(data.data()), data.size(), clock)) << entry.path();
    ++files;
  }
  // An empty directory would otherwise pass without having tested anything.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace imaptest
