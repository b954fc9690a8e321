// The input hooks: what each performs, mirrors and records in every macro and sync state, the left
// button's drags, recording time, re-entrant performers, the shake, the state queries and the
// manager window's hit test.
#include "log_capture.h"
#include "mns_fixture.h"

namespace mnstest {
namespace {

const uint32_t kKeyA = uiKeyCodeFromName("A");
const uint32_t kKeyB = uiKeyCodeFromName("B");

struct HookCase {
  const char* name;
  void (*fire)();
  Calls performed;
  Calls mirroredToA;   // what target "A" gets (B gets the same)
  const char* record;  // null: never recorded
};

const HookCase kHooks[] = {
    {"key", [] { mnsOnKeyEvent(nullptr, 1, kKeyA, 0x0800); }, {fmt::format("imapKey(1, {}, 2048)", kKeyA)},
     {fmt::format("A: key({}, true)", kKeyA)},
     R"({"EventType":"KeyDown","KeyName":"A","Timestamp":0})"},
    {"mouse",
     [] {
       UiMousePoint p;
       p.xPercent = 12.5f;
       p.yPercent = 50.25f;
       mnsOnMouseEvent(8, &p, 0);
     },
     {"imapHostMouse(8, 12.5, 50.25, 0)"}, {"A: mouse(8, 12.5, 50.25, 0)"},
     R"({"Delta":0,"EventType":"MouseRButtonDown","Timestamp":0,"X":12.5,"Y":50.25})"},
    {"ime", [] { mnsOnImeEvent("s_hi_e dl=0 en=0 cp=0"); }, {"inpSendText(s_hi_e dl=0 en=0 cp=0)"},
     {"A: ime(s_hi_e dl=0 en=0 cp=0)"}, R"({"EventType":"IME","Msg":"s_hi_e dl=0 en=0 cp=0","Timestamp":0})"},
    {"ui", [] { mnsOnUiEvent("UiHome"); }, {"injectUiEvent(1)"}, {"A: ui(1)"}, R"({"EventType":"UiHome","Timestamp":0})"},
    {"volume", [] { mnsOnUiVolumeSetEvent(true, 4, 15); }, {"setGuestVolume(true, 4, 15)"}, {"A: volume(true, 4, 15)"},
     R"({"EventType":"UiVolumeSet","Level":4,"MaxLevel":15,"Mute":true,"Timestamp":0})"},
    {"shake press", [] { mnsOnUiShakeEvent(1); }, {"replayedKey(1, 135, 0)"}, {"A: ui(5)"},
     R"({"EventType":"UiShake","Timestamp":0})"},
    // One shake is one message and one record, made on its press.
    {"shake release", [] { mnsOnUiShakeEvent(2); }, {"replayedKey(2, 135, 0)"}, {}, nullptr},
};

// Every hook performs its event in every state, mirrors it only as an active sync source and records
// it only while recording (not paused).
TEST_F(MnsTest, HooksPerformMirrorAndRecordByState) {
  for (const HookCase& hook : kHooks) {
    for (uint32_t macro = kMnsStopped; macro <= kMnsPlayingPaused; ++macro) {
      for (uint32_t sync = kMnsSyncNone; sync <= kMnsSyncTarget; ++sync) {
        SCOPED_TRACE(fmt::format("{} in macro state {}, sync state {}", hook.name, macro, sync));
        setStates(macro, sync);
        taken();
        hook.fire();
        Calls expected = hook.performed;
        if (sync == kMnsSyncSourceActive) {
          for (const std::string& m : hook.mirroredToA) expected.push_back(m);
          for (const std::string& m : hook.mirroredToA) expected.push_back("B" + m.substr(1));
        }
        EXPECT_EQ(settled(), expected);
        EXPECT_EQ(recorded(), macro == kMnsRecording && hook.record ? Calls{hook.record} : Calls{});
      }
    }
  }
}

TEST_F(MnsTest, MovesCountOnlyWhileTheLeftButtonIsHeld) {
  UiMousePoint p;
  p.xPercent = 12.349f;
  p.yPercent = 99.999f;
  mnsOnMouseEvent(4, &p, 0);  // the drag starts before the recording
  setStates(kMnsRecording, kMnsSyncSourceActive);
  taken();
  mnsOnMouseEvent(3, &p, 0);
  mnsOnMouseEvent(5, &p, 0);
  mnsOnMouseEvent(3, &p, 0);  // no button: performed only
  mnsOnMouseEvent(8, &p, 0);
  mnsOnMouseEvent(3, &p, 0);  // right button: performed only
  const Calls calls = settled();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("imap", 0) == 0; }), 5);
  // Mirrored coordinates are the pointer's, unrounded.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), fmt::format("A: mouse(3, {}, {}, 0)", double{12.349f}, double{99.999f})), 1);
  // Recorded coordinates are rounded down to two decimals in single precision.
  EXPECT_EQ(recorded(), (Calls{R"({"Delta":0,"EventType":"MouseMove","Timestamp":0,"X":12.34000015258789,"Y":99.98999786376953})",
                                R"({"Delta":0,"EventType":"MouseUp","Timestamp":0,"X":12.34000015258789,"Y":99.98999786376953})",
                                R"({"Delta":0,"EventType":"MouseRButtonDown","Timestamp":0,"X":12.34000015258789,"Y":99.98999786376953})"}));
}

TEST_F(MnsTest, RecordingTimeLeavesPausesAndWallClockChangesOut) {
  setStates(kMnsRecording, kMnsSyncNone);
  clock_.advanceUs(1000000);
  mnsOnKeyEvent(nullptr, 1, kKeyA, 0);
  {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    mnsRecordingPauseLocked(mnsCtx());
  }
  clock_.advanceUs(5000000);
  mnsOnKeyEvent(nullptr, 2, kKeyA, 0);  // paused: not recorded
  {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    mnsRecordingResumeLocked(mnsCtx());
  }
  clock_.setUtcUs(xtimeSecToUs(1600000000));  // the wall clock goes back a few years
  clock_.advanceUs(250000);
  mnsOnKeyEvent(nullptr, 2, kKeyB, 0);
  EXPECT_EQ(recorded(), (Calls{R"({"EventType":"KeyDown","KeyName":"A","Timestamp":1000})",
                               R"({"EventType":"KeyUp","KeyName":"B","Timestamp":1250})"}));
}

// The side bar's volume step sets the volume through the volume hook inside its performer: the set is
// recorded first, and the hook's mutex is not held meanwhile.
TEST_F(MnsTest, VolumeStepRecordsTheSetThenTheStep) {
  setStates(kMnsRecording, kMnsSyncSourceActive);
  taken();
  mnsOnUiEvent("UiVolumeUp");
  EXPECT_EQ(settled(), (Calls{"injectUiEvent(3)", "setGuestVolume(false, 8, 15)", "A: volume(false, 8, 15)", "A: ui(3)",
                              "B: volume(false, 8, 15)", "B: ui(3)"}));
  EXPECT_EQ(recorded(), (Calls{R"({"EventType":"UiVolumeSet","Level":8,"MaxLevel":15,"Mute":false,"Timestamp":0})",
                               R"({"EventType":"UiVolumeUp","Timestamp":0})"}));
}

// A replayed shake runs the player's shake operation, whose press through the shake hook is the one
// mirror message per target.
TEST_F(MnsTest, ReplayedShakeIsMirroredOnceByItsHook) {
  setStates(kMnsPlaying, kMnsSyncSourceActive);
  taken();
  MnsUiEvent shake;
  shake.name = "UiShake";
  MnsHeldInput held;
  shake.play(false, held);
  EXPECT_EQ(settled(), (Calls{"injectUiEvent(5)", "replayedKey(1, 135, 0)", "replayedKey(2, 135, 0)", "A: ui(5)", "B: ui(5)"}));
}

TEST_F(MnsTest, UnknownUiEventIsPerformedAndMirroredAsBackAndRecordedByItsName) {
  setStates(kMnsRecording, kMnsSyncSourceActive);
  taken();
  lkvtest::LogCapture log;
  mnsOnUiEvent("UiJump");
  EXPECT_EQ(settled(), (Calls{"injectUiEvent(0)", "A: ui(0)", "B: ui(0)"}));
  EXPECT_EQ(recorded(), Calls{R"({"EventType":"UiJump","Timestamp":0})"});
  EXPECT_TRUE(log.contains("unknown UI event"));
}

TEST_F(MnsTest, GamepadSticksAreOnlyRecorded) {
  setStates(kMnsRecording, kMnsSyncSourceActive);
  taken();
  mnsOnGamepadAnalogEvent(1, 2, 3, 4, -5, 6, 7, -8);
  EXPECT_EQ(taken(), Calls{});
  EXPECT_EQ(recorded(), Calls{R"({"Buttons":2,"EventType":"GamepadAnalog","LeftStickX":-5,"LeftStickY":6,)"
                              R"("LeftTrigger":3,"PacketNumber":1,"RightStickX":7,"RightStickY":-8,"RightTrigger":4,"Timestamp":0})"});
}

TEST_F(MnsTest, StateQueries) {
  struct Row {
    uint32_t macro, sync;
    bool target, busy, playing, playingOrSyncing, canOpenManager;
  };
  const Row rows[] = {
      {kMnsStopped, kMnsSyncNone, false, false, false, false, true},
      {kMnsRecording, kMnsSyncNone, false, true, false, false, false},
      {kMnsRecordingPaused, kMnsSyncSourcePaused, false, false, false, false, false},
      {kMnsPlaying, kMnsSyncNone, false, true, true, true, true},
      {kMnsPlayingPaused, kMnsSyncSourcePaused, false, false, true, false, true},
      {kMnsStopped, kMnsSyncSourceActive, false, true, false, true, true},
      {kMnsPlayingPaused, kMnsSyncTarget, true, true, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("macro state {}, sync state {}", r.macro, r.sync));
    setStates(r.macro, r.sync);
    EXPECT_EQ(mnsIsSyncTarget(), r.target);
    EXPECT_EQ(mnsIsBusy(), r.busy);
    EXPECT_EQ(mnsIsMacroPlaying(), r.playing);
    EXPECT_EQ(mnsIsPlayingOrSyncing(), r.playingOrSyncing);
    EXPECT_EQ(mnsCanOpenMacroManager(), r.canOpenManager);
  }
}

TEST_F(MnsTest, ManagerWindowHitTestBands) {
  struct Row {
    double ratio;
    int32_t band;
    int32_t y;
    std::optional<int> code;
  };
  // A window from row -100 to row 500 (bottom exclusive), partly above the screen's top edge.
  const UiWindowRect rect{10, -100, 400, 500};
  const Row rows[] = {
      // Ratio 1: margin 15, band 6. Bottom band rows 479..484.
      {1.0, 6, 478, std::nullopt}, {1.0, 6, 479, 15}, {1.0, 6, 484, 15}, {1.0, 6, 485, std::nullopt},
      {1.0, 6, 499, std::nullopt}, {1.0, 6, -86, 12}, {1.0, 6, -85, std::nullopt}, {1.0, 6, -3000, 12},
      // Ratio 1.5: margin round(22.5) = 23, band 9. Bottom band rows 468..476.
      {1.5, 9, 467, std::nullopt}, {1.5, 9, 468, 15}, {1.5, 9, 476, 15}, {1.5, 9, 477, std::nullopt},
      {1.5, 9, -78, 12}, {1.5, 9, -77, std::nullopt},
      // Rows in the middle of the window are no edge, whatever their sign.
      {1.0, 6, 0, std::nullopt}, {1.5, 9, 200, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("ratio {}, y {}", r.ratio, r.y));
    EXPECT_EQ(mnsManagerWindowHitTest(rect, r.y, r.ratio, r.band), r.code);
  }
}

// Replayed presses are held per playback: every key and button still down is released once at the end,
// the keys last pressed first, here and on the sync targets.
TEST_F(MnsTest, PlaybackReleasesWhatItLeftPressed) {
  setStates(kMnsPlaying, kMnsSyncSourceActive);
  MnsHeldInput held;
  MnsKeyEvent key;
  key.action = 1;
  for (uint32_t code : {30u, 31u, 30u, 32u}) {
    key.keyCode = code;
    key.play(false, held);
  }
  key.keyCode = 32;
  key.action = 2;
  key.play(false, held);
  MnsMouseEvent button;
  button.type = 12;
  button.x = 20.5;
  button.y = 30.25;
  button.play(false, held);
  MnsMouseEvent move;
  move.type = 3;
  move.play(true, held);
  settled();
  mnsReleaseHeldInput(held);
  EXPECT_EQ(settled(), (Calls{"replayedKey(2, 31, 0)", "replayedKey(2, 30, 0)", "imapAutoMouse(0, 13, 20.5, 30.25, 0)",
                              "A: key(31, false)", "A: key(30, false)", "A: mouse(13, 20.5, 30.25, 0)",
                              "B: key(31, false)", "B: key(30, false)", "B: mouse(13, 20.5, 30.25, 0)"}));
  EXPECT_TRUE(held.keys.empty() && held.buttons.empty());
  mnsReleaseHeldInput(held);
  EXPECT_EQ(settled(), Calls{});
}

// Modifiers a control took at once and a shortcut then took: a recording forgets their trailing presses
// and records neither release; a press with something recorded after it stays, with its release.
TEST_F(MnsTest, ARecordingForgetsTheModifiersAShortcutTook) {
  setStates(kMnsRecording, kMnsSyncNone);
  const uint32_t ctrl = uiKeyCodeFromName("Ctrl"), shift = uiKeyCodeFromName("Shift"), w = uiKeyCodeFromName("W");
  mnsOnKeyEvent(nullptr, 1, w, 0);
  mnsOnKeyEvent(nullptr, 1, ctrl, kUiModCtrl);
  mnsOnKeyEvent(nullptr, 1, shift, kUiModCtrl | kUiModShift);
  mnsUnrecordShortcutKeys({ctrl, shift});
  mnsOnKeyEvent(nullptr, 2, shift, kUiModCtrl);
  mnsOnKeyEvent(nullptr, 2, ctrl, 0);
  mnsOnKeyEvent(nullptr, 1, ctrl, kUiModCtrl);  // pressed again: recorded again
  mnsOnKeyEvent(nullptr, 1, uiKeyCodeFromName("Q"), kUiModCtrl);
  mnsUnrecordShortcutKeys({ctrl});  // Q came after it
  mnsOnKeyEvent(nullptr, 2, ctrl, 0);
  Calls names;
  for (const std::string& e : recorded()) names.push_back(e.substr(0, e.find(",\"Timestamp")));
  EXPECT_EQ(names, (Calls{R"({"EventType":"KeyDown","KeyName":"W")", R"({"EventType":"KeyDown","KeyName":"Ctrl")",
                          R"({"EventType":"KeyDown","KeyName":"Q")", R"({"EventType":"KeyUp","KeyName":"Ctrl")"}));
  EXPECT_EQ(taken().size(), 8u) << "the runtime got every one of them";
}

}  // namespace
}  // namespace mnstest
