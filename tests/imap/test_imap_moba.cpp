// The MOBA runtimes on the manual clock: the movement pad, the skill buttons with their aim, and the
// aim-map recorder, with the frames the guest receives.
#include <cmath>

#include <boost/json.hpp>

#include "gesture_support.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using MobaTest = LockedImapTest;

void mouse(uint32_t type, float x, float y) {
  UiMousePoint p = mouseAt(x, y);
  imapHandleHostMouseEvent(type, &p, 0);
}

std::unique_ptr<ImapControlMOBADpad> makePad(bool exclusive = false) {
  auto pad = std::make_unique<ImapControlMOBADpad>();
  pad->X = 20, pad->Y = 80;
  pad->OriginX = 50, pad->OriginY = 50;
  pad->XRadius = 6;
  pad->DpadSpeed = 120;
  pad->CharSpeed = 10;
  pad->KeyCancel = imapMakeKeyList("Space", "");
  pad->Exclusive = exclusive;
  pad->ExclusiveDelay = 0;
  return pad;
}

// Ticks until a frame with every finger up; the milliseconds from `since` to that tick, or -1.
int64_t msUntilLift(XtimeManualClock& clock, int64_t sinceUs, int maxTicks = 400) {
  for (int i = 0; i < maxTicks; ++i) {
    tick(clock);
    if (!rec().frames.empty() && allUp(rec().frames.back())) return (clock.steadyUs() - sinceUs) / 1000;
  }
  return -1;
}

TEST_F(MobaTest, PadClickWalksForTheHerosTimeThenLetsGo) {
  auto pad = makePad();
  auto scheme = install({pad.get()});
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
  const int64_t pressed = clock.steadyUs();
  mouse(MouseRButtonDown, 80, 50);  // 30 to the right of the hero: 3000 ms at 10 per second
  mouse(MouseRButtonUp, 80, 50);
  EXPECT_TRUE(log.contains(XLOG_D, "MOBA: Got Dpad expiry duration of 3000 ms"));
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_FINGER(rec().frames[0], 0, 20, 80);
  EXPECT_EQ(imapCtx()->mobaActiveDpad, imapCtx()->runtimes[0].get());
  // 1.92 a tick toward the rim: the full radius to the right.
  tick(clock);
  EXPECT_FINGER(rec().frames.back(), 0, 21.92, 80);
  tick(clock, 3);
  EXPECT_FINGER(rec().frames.back(), 0, 26, 80);
  const int64_t held = msUntilLift(clock, pressed);
  EXPECT_GT(held, 3000);
  EXPECT_LE(held, 3016);
}

TEST_F(MobaTest, PadLongPressLetsGoAtOnceAndASecondClickWalksAgain) {
  auto pad = makePad();
  auto scheme = install({pad.get()});
  auto* rt = runtimeAt<ImapRtMOBADpad>(0);
  mouse(MouseRButtonDown, 80, 50);
  tick(clock, 19);  // 304 ms
  mouse(MouseRButtonUp, 80, 50);
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(rt->state, ImapRtMOBADpad::Idle);
  EXPECT_EQ(imapCtx()->mobaActiveDpad, nullptr);

  // A click, then a second click upward while walking: the touch stays, the walk starts again.
  mouse(MouseRButtonDown, 80, 50);
  mouse(MouseRButtonUp, 80, 50);
  tick(clock, 10);
  rec().clear();
  const int64_t second = clock.steadyUs();
  mouse(MouseRButtonDown, 50, 20);
  mouse(MouseRButtonUp, 50, 20);
  EXPECT_NEAR(rt->targetX, 20, 1e-9);
  EXPECT_NEAR(rt->targetY, 80 - 6 * 1280.0 / 720, 1e-9);  // the radius turned to the vertical
  const int64_t held = msUntilLift(clock, second);
  EXPECT_GT(held, 3000);
  EXPECT_LE(held, 3016);
  for (size_t k = 0; k + 1 < rec().frames.size(); ++k) EXPECT_FALSE(allUp(rec().frames[k]));
}

TEST_F(MobaTest, PadStopRequestCancelKeyAndExclusiveStart) {
  auto pad = makePad(true);
  auto scheme = install({pad.get()});
  auto* rt = runtimeAt<ImapRtMOBADpad>(0);
  mouse(MouseRButtonDown, 80, 50);
  EXPECT_TRUE(rec().frames.empty());  // waiting for the hand-over
  EXPECT_EQ(rt->state, ImapRtMOBADpad::ExclusiveWait);
  tick(clock);
  EXPECT_FINGER(rec().frames.back(), 0, 20, 80);
  mouse(MouseRButtonUp, 80, 50);  // a click: the walk goes on
  tick(clock);
  EXPECT_FINGER(rec().frames.back(), 0, 21.92, 80);  // toward the stored click
  // A pending release happens at the next tick once a skill asks the pad to stop.
  rt->stopRequest = true;
  tick(clock);
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(rt->state, ImapRtMOBADpad::Idle);

  pad->Exclusive = false;
  mouse(MouseRButtonDown, 80, 50);
  EXPECT_FALSE(allUp(rec().frames.back()));
  key(1, "Space");
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(rt->state, ImapRtMOBADpad::Idle);
  EXPECT_EQ(imapCtx()->mobaActiveDpad, nullptr);
  mouse(MouseRButtonUp, 80, 50);
}

TEST_F(MobaTest, PadClickOnTheHeroKeepsTheJoystickAtItsCentre) {
  auto pad = makePad();
  auto scheme = install({pad.get()});
  mouse(MouseRButtonDown, 50, 50);
  mouse(MouseRButtonUp, 50, 50);
  tick(clock, 2);
  for (const Frame& f : rec().frames) EXPECT_FALSE(fingerAt(f, 0) && std::isnan(fingerAt(f, 0)->first));
  EXPECT_TRUE(allUp(rec().frames.back()));  // a walk of 0 ms
}

std::unique_ptr<ImapControlMOBASkill> makeSkill(const char* key) {
  auto skill = std::make_unique<ImapControlMOBASkill>();
  skill->X = 70, skill->Y = 70;
  skill->OriginX = 50, skill->OriginY = 50;
  skill->KeyActivate = imapMakeKeyList(key, "");
  return skill;
}

// The mouse at (x, y) percent of the 1280x720 window.
void moveMouse(float x, float y) { mouse(MouseMove, x, y); }

TEST_F(MobaTest, QuickCastDragsToTheAimAndLetsGoAndStopsTheWalkingPad) {
  auto pad = makePad();
  auto skill = makeSkill("Q");
  skill->StopMOBADpad = true;
  auto scheme = install({pad.get(), skill.get()});
  moveMouse(60, 50);  // 128 px right of the hero: 2 × 8 % × 128 px = 1.6 % of the width
  mouse(MouseRButtonDown, 80, 50);
  mouse(MouseRButtonUp, 80, 50);
  moveMouse(60, 50);
  rec().clear();
  key(1, "Q");
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_FINGER(rec().frames[0], 1, 70, 70);
  auto* rt = runtimeAt<ImapRtMOBASkill>(1);
  EXPECT_NEAR(rt->aimX, 71.6, 1e-9);
  EXPECT_NEAR(rt->aimY, 70, 1e-9);
  EXPECT_FALSE(imapCtx()->leftButtonTouch);
  key(2, "Q");
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Casting);
  // The pad lets go at the next tick; the skill does not move in its first 20 ms.
  tick(clock);
  EXPECT_EQ(runtimeAt<ImapRtMOBADpad>(0)->state, ImapRtMOBADpad::Idle);
  EXPECT_FALSE(fingerAt(rec().frames.back(), 0).has_value());
  EXPECT_FINGER(rec().frames.back(), 1, 70, 70);
  tick(clock);
  const size_t n = rec().frames.size();
  EXPECT_FINGER(rec().frames[n - 2], 1, 71.6, 70);
  EXPECT_TRUE(allUp(rec().frames[n - 1]));
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Idle);
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
  EXPECT_EQ(imapCtx()->mobaActiveSkill, nullptr);
}

TEST_F(MobaTest, AimArithmetic) {
  struct Case {
    const char* name;
    float mouseX, mouseY;  // percent
    double minSwipe, deadZone, yRatio;
    bool brawl;
    double x, y;
  };
  // Mouse offsets from the hero (50, 50) of 1280x720: 10 % is 128 px across, 72 px down.
  const Case cases[] = {
      {"plain", 60, 60, 0, 0, 0, false, 70 + 1.6, 70 + 1 * 2 * 8 * 72.0 / 100 * 100 / 720},
      {"ratio", 50, 60, 0, 0, 2, false, 70, 70 + 2 * 2 * 8 * 72.0 / 100 * 100 / 720},
      {"dead zone", 51, 50, 0, 10, 0, false, 70 + 10, 70},
      {"min swipe", 51, 50, 20, 0, 0, false, 70 + 20, 70},
      {"brawl", 60, 50, 0, 0, 0, true, 70 + 1.6, 70},
      // r = 2 × 1280 × 8 % = 204.8 px; x: r × 20.48 / (r + 11.52); y: (1 − 72 / 1280) × 2 × 1.6.
      {"brawl below", 60, 60, 0, 0, 2, true, 70 + 204.8 * 20.48 / 216.32 * 100 / 1280, 70 + (1 - 72.0 / 1280) * 2 * 1.6},
      {"on the hero", 50, 50, 0, 10, 0, false, 70, 70},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto skill = makeSkill("Q");
    skill->MinSwipeRadius = k.minSwipe;
    skill->MinSkillHoldTime = 1000;
    skill->DeadZoneRadius = k.deadZone;
    skill->YAxisRatio = k.yRatio;
    auto scheme = install({skill.get()}, k.brawl ? "com.supercell.brawlstars" : "com.example.game");
    auto* rt = runtimeAt<ImapRtMOBASkill>(0);
    rt->activationTime = imapNowNs();
    const UiMousePoint m = mouseAt(k.mouseX, k.mouseY);
    double x = 0, y = 0;
    imapMobaSkillAim(rt, m.clientX, m.clientY, x, y, true);
    EXPECT_NEAR(x, k.x, 0.02);
    EXPECT_NEAR(y, k.y, 0.02);
  }
  // Without a window size the aim is the button.
  auto skill = makeSkill("Q");
  auto scheme = install({skill.get()});
  imapCtx()->glWindowWidth = 0;
  double x = 0, y = 0;
  imapMobaSkillAim(runtimeAt<ImapRtMOBASkill>(0), 100, 100, x, y, true);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(70.0, 70.0));
}

TEST_F(MobaTest, AimThroughTheMapFromExtraData) {
  auto skill = makeSkill("Q");
  // 2 x 2 records (finger x, finger y, mouse x, mouse y): the finger goes half the mouse's way.
  skill->ExtraData = {2, 2, 0, 0, 0, 0, 5, 0, 10, 0, 0, 5, 0, 10, 5, 5, 10, 10};
  auto scheme = install({skill.get()});
  const UiMousePoint m = mouseAt(60, 60);
  double x = 0, y = 0;
  imapMobaSkillAim(runtimeAt<ImapRtMOBASkill>(0), m.clientX, m.clientY, x, y, true);
  EXPECT_NEAR(x, 75, 1e-9);
  EXPECT_NEAR(y, 75, 1e-9);
}

TEST_F(MobaTest, CastModesAndTheirToggle) {
  struct Case {
    bool advanced, autocast;
    uint32_t mode, toggled;
  };
  const Case cases[] = {{true, true, 0, 1}, {true, false, 1, 0}, {false, true, 1, 2}, {false, false, 2, 1}};
  for (const Case& k : cases) {
    auto skill = makeSkill("Q");
    skill->AdvancedMode = k.advanced;
    skill->AutocastEnabled = k.autocast;
    skill->KeyAutocastToggle = imapMakeKeyList("T", "");
    auto scheme = install({skill.get()});
    auto* rt = runtimeAt<ImapRtMOBASkill>(0);
    EXPECT_EQ(rt->castMode, k.mode);
    key(1, "T");
    key(2, "T");
    EXPECT_EQ(rt->castMode, k.toggled);
    EXPECT_EQ(skill->AutocastEnabled, !k.autocast);  // written into the definition
  }
  auto attack = makeSkill("Q");
  attack->AutoAttack = true;
  auto scheme = install({attack.get()});
  key(1, "Q");
  EXPECT_EQ(runtimeAt<ImapRtMOBASkill>(0)->castMode, 3u);
}

TEST_F(MobaTest, BasicModeAimsOnTheKeyAndCastsOnTheLeftButton) {
  auto skill = makeSkill("Q");
  skill->AdvancedMode = false;
  skill->AutocastEnabled = false;
  auto scheme = install({skill.get()});
  auto* rt = runtimeAt<ImapRtMOBASkill>(0);
  moveMouse(60, 50);
  key(1, "Q");
  tick(clock, 3);
  EXPECT_FINGER(rec().frames.back(), 0, 71.6, 70);
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Holding);
  key(2, "Q");
  tick(clock, 3);
  EXPECT_FINGER(rec().frames.back(), 0, 71.6, 70);  // still held at the aim
  mouse(MouseDown, 50, 60);  // the finger follows the mouse straight to its aim
  EXPECT_FINGER(rec().frames.back(), 0, 70, 71.6);
  EXPECT_EQ(rt->aimX, 71.6);  // the stored aim stays
  mouse(MouseUp, 50, 60);
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Idle);
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
}

TEST_F(MobaTest, DeadZoneAimJumpsToTheMouseOnArrival) {
  auto skill = makeSkill("Q");
  skill->DeadZoneRadius = 10;
  auto scheme = install({skill.get()});
  auto* rt = runtimeAt<ImapRtMOBASkill>(0);
  moveMouse(51, 50);  // 12 px right of the hero, inside the 128 px dead zone
  key(1, "Q");
  EXPECT_NEAR(rt->aimX, 80, 1e-9);
  EXPECT_TRUE(rt->deadZone);
  for (int i = 0; i < 10 && rt->deadZone; ++i) tick(clock);
  EXPECT_FALSE(rt->deadZone);
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Aiming);
  EXPECT_NEAR(rt->aimX, 70 + 2 * 8 * 12 / 100.0 * 100 / 1280, 1e-9);
  EXPECT_FINGER(rec().frames.back(), 0, 80, 70);
}

TEST_F(MobaTest, CancelWithoutACancelAreaReleasesAtTheNextTick) {
  auto skill = makeSkill("Q");
  skill->KeyCancel = imapMakeKeyList("C", "");
  auto scheme = install({skill.get()});
  auto* rt = runtimeAt<ImapRtMOBASkill>(0);
  key(1, "Q");
  tick(clock);
  key(1, "C");
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Cancelling);
  tick(clock);
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Idle);
  EXPECT_EQ(imapCtx()->mobaActiveSkill, nullptr);
}

TEST_F(MobaTest, PressWithoutAFreeSlotStillFlushesAndCountsAndDisablingEndsTheCast) {
  auto skill = makeSkill("Q");
  auto scheme = install({skill.get()});
  auto* rt = runtimeAt<ImapRtMOBASkill>(0);
  for (int i = 0; i < kImapTouchSlots; ++i) imapAllocTouchSlot();
  rec().clear();
  key(1, "Q");
  EXPECT_EQ(rt->finger.slot, -1);
  EXPECT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(imapCtx()->mobaSkillTime, imapNowNs());
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Aiming);
  // A condition that turns false: the cast ends and the left button touches again.
  skill->EnableCondition = "battle";
  const uint32_t detection = imapCtx()->imageDetectionDisabled;
  imapCtx()->imageDetectionDisabled = 0;
  imapUpdateConditions();
  imapCtx()->imageDetectionDisabled = detection;
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Idle);
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
  EXPECT_EQ(imapCtx()->mobaActiveSkill, nullptr);
}

TEST_F(MobaTest, StickAloneStartsAimsAndReleasesWithTweaksBitOne) {
  auto skill = makeSkill("Q");
  skill->GamepadStick = "LeftStick.1";
  skill->Tweaks = 1;
  auto scheme = install({skill.get()});
  auto* rt = runtimeAt<ImapRtMOBASkill>(0);
  imapCtx()->stickAtRest[2] = true;
  UiGamepadAnalogState stick;
  stick.leftStickX = 1;
  imapHandleGamepadAnalog(0, &stick, true);  // another pad
  EXPECT_TRUE(rec().frames.empty());
  imapHandleGamepadAnalog(1, &stick, true);  // from rest: down at the button
  EXPECT_EQ(rt->state, ImapRtMOBASkill::StickAiming);
  EXPECT_FINGER(rec().frames.back(), 0, 70, 70);
  imapHandleGamepadAnalog(1, &stick, true);  // deflected: aims the radius to the right
  EXPECT_NEAR(rt->aimX, 78, 1e-9);
  tick(clock, 2);
  EXPECT_FINGER(rec().frames.back(), 0, 76.4, 70);  // 3.2 a tick
  stick.leftStickX = 0;
  imapHandleGamepadAnalog(1, &stick, true);
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(rt->state, ImapRtMOBASkill::Idle);
  EXPECT_TRUE(imapCtx()->stickAtRest[2]);
}

TEST_F(MobaTest, RefreshedAimMovesOnlyAHeldFinger) {
  auto skill = makeSkill("Q");
  auto scheme = install({skill.get()});
  auto* rt = runtimeAt<ImapRtMOBASkill>(0);
  moveMouse(60, 50);
  imapRefreshMobaSkillAim(rt);  // finger up: nothing pressed, nothing sent
  EXPECT_TRUE(rec().frames.empty());
  EXPECT_EQ(rt->finger.slot, -1);
  key(1, "Q");
  rt->originX = 40;  // the hero moved: the finger goes to the aim from the new origin at once
  imapRefreshMobaSkillAim(rt);
  EXPECT_FINGER(rec().frames.back(), 0, 70 + 2 * 8 * 256 / 100.0 * 100 / 1280, 70);
}

TEST_F(MobaTest, ANewSchemeGivesTheLeftButtonBackFromACastingSkill) {
  auto skill = makeSkill("Q");
  auto scheme = install({skill.get()});
  key(1, "Q");
  EXPECT_FALSE(imapCtx()->leftButtonTouch);
  imapSetControls({}, "com.example.game");
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
  EXPECT_EQ(imapCtx()->mobaActiveSkill, nullptr);
}

TEST_F(MobaTest, SecondSkillWaitsForTheFirstsCancel) {
  auto first = makeSkill("Q");
  first->NoCancelTime = 100;
  first->CancelX = 90, first->CancelY = 10;
  first->CancelSpeed = 2000;
  auto second = makeSkill("E");
  second->X = 30;
  auto scheme = install({first.get(), second.get()});
  moveMouse(60, 50);
  key(1, "Q");
  auto* a = runtimeAt<ImapRtMOBASkill>(0);
  auto* b = runtimeAt<ImapRtMOBASkill>(1);
  key(1, "E");  // within the first's 100 ms: nothing
  EXPECT_EQ(b->state, ImapRtMOBASkill::Idle);
  key(2, "E");
  tick(clock, 7);
  key(1, "E");
  EXPECT_EQ(a->state, ImapRtMOBASkill::Cancelling);
  EXPECT_EQ(a->nextSkill, b);
  for (int i = 0; i < 20 && a->state != ImapRtMOBASkill::Idle; ++i) tick(clock);
  EXPECT_EQ(a->state, ImapRtMOBASkill::Idle);
  EXPECT_EQ(b->state, ImapRtMOBASkill::Aiming);
  EXPECT_EQ(imapCtx()->mobaActiveSkill, b);
  EXPECT_FINGER(rec().frames.back(), 0, 30, 70);
}

TEST_F(MobaTest, RecorderLogsItsSamplesAsExtraData) {
  auto recorder = std::make_unique<ImapControlGenericSwipe>(boost::json::parse(
      R"({"X": 40, "Y": 60, "Activate": "F5", "Deactivate": "F6", "Left": "Left", "Right": "Right",
          "Up": "Up", "Down": "Down"})"));
  auto scheme = install({recorder.get()});
  imapGenericSwipeHero() = ImapGenericSwipeHero();
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_I);
  key(1, "F5");
  key(2, "F5");
  EXPECT_FINGER(rec().frames.back(), 0, 40, 60);
  EXPECT_FALSE(imapCtx()->leftButtonTouch);
  // Deactivated without samples: the two counts only.
  key(1, "F6");
  key(2, "F6");
  EXPECT_TRUE(log.contains(XLOG_I, "\"ExtraData\": [0.0,0.0]"));
  EXPECT_TRUE(imapCtx()->leftButtonTouch);

  // The first click sets the hero; then a 2 x 3 grid, row by row.
  key(1, "F5");
  key(2, "F5");
  mouse(MouseDown, 50, 50);
  mouse(MouseUp, 50, 50);
  EXPECT_TRUE(log.contains(XLOG_I, "count -> 0, HeroX -> 50  HeroY -> 50"));
  for (int row = 0; row < 2; ++row) {
    for (int point = 0; point < 3; ++point) {
      mouse(MouseDown, 50 + point, 50 + row);
      mouse(MouseUp, 50 + point, 50 + row);
      if (point < 2) {
        key(1, "Right");
        key(2, "Right");
      }
    }
    key(1, "Left");
    key(2, "Left");
    key(1, "Left");
    key(2, "Left");
    key(1, "Down");
    key(2, "Down");
  }
  log.clear();
  key(1, "F6");
  key(2, "F6");
  std::string data;
  for (const std::string& line : log.at(XLOG_I))
    if (line.rfind("\"ExtraData\": [", 0) == 0) data = line;
  ASSERT_EQ(data.rfind("\"ExtraData\": [2.0,3.0,0.0,0.0,0.0,0.0,0.5,0.0,1.0,0.0,", 0), 0u) << data;
  // The text is an ExtraData a skill reads: 2 rows of 3 points.
  const auto json = boost::json::parse("{" + data + "}");
  std::vector<double> numbers;
  for (const auto& v : json.at("ExtraData").as_array()) numbers.push_back(v.to_number<double>());
  ImapBicubicSpline curve;
  int32_t rows = 0, columns = 0;
  std::vector<double> rowMax, columnMax;
  readBicubicData(curve, numbers, rows, columns, rowMax, columnMax);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(columns, 3);
  EXPECT_EQ(curve.rows.size(), 2u);
}

}  // namespace
}  // namespace imaptest
