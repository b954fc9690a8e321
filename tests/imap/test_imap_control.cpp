// Control definitions (base fields, key texts, the type table) and the Tap control end to end.
#include <boost/json.hpp>

#include <sstream>

#include "imap_fixture.h"
#include "log_capture.h"

namespace imaptest {
namespace {

namespace json = boost::json;

ImapKeyCombo codes(std::initializer_list<const char*> names) {
  ImapKeyCombo out;
  for (const char* n : names) out.push_back(uiKeyCodeFromName(n));
  return out;
}

TEST(ImapKeyText, ParsesAndWritesCombinations) {
  struct Case {
    const char* text;
    ImapKeyCombo combo;
  };
  // Blanks around a name and empty parts between plus signs are dropped, and ctrl gives the same
  // code 7 as Ctrl. An unknown name is kept as code 1, so NoSuchKey + A remains a combination of
  // two keys and does not turn into plain A.
  const Case cases[] = {
      {"Ctrl + A", codes({"Ctrl", "A"})},
      {"Ctrl+Shift+F1", codes({"Ctrl", "Shift", "F1"})},
      {"  Ctrl + Shift + F1  ", codes({"Ctrl", "Shift", "F1"})},
      {"\tA\r\n", codes({"A"})},
      {"+A", codes({"A"})},
      {"A++B", codes({"A", "B"})},
      {"A + + B", {46, 47}},
      {"A+", {46}},
      {"+A++B+", {46, 47}},
      {"", {}},
      {" + ", {}},
      {"ctrl", {7}},
      {"NoSuchKey + A", {1, 46}},
      {"GamepadA.1", {172}},
  };
  for (const Case& c : cases) EXPECT_EQ(imapParseKeyCombo(c.text), c.combo) << '"' << c.text << '"';

  struct Written {
    ImapKeyCombo combo;
    const char* text;
  };
  // A code of 0 is written as nothing, but a separator follows text already written: {0, 46} gives
  // A, {46, 0} gives A with a trailing plus.
  const Written written[] = {
      {codes({"Ctrl", "OemPlus"}), "Ctrl + OemPlus"}, {{0}, ""}, {{0, 46}, "A"}, {{46, 0}, "A + "},
      {{}, ""},                                      {{500}, "Undefined"},
  };
  for (const Written& w : written) EXPECT_EQ(imapKeyComboToString(w.combo), w.text) << w.text;
  // The trailing empty part is dropped on reading, so a 0 does not survive the round trip.
  EXPECT_EQ(imapParseKeyCombo(imapKeyComboToString({46, 0})), (ImapKeyCombo{46}));
}

TEST(ImapControlBase, ReadsBaseFieldsAndTapFields) {
  const json::value v = json::parse(R"({"Type": "Tap", "X": 50, "Y": 12.5, "Key": "Ctrl + A",
      "Tweaks": 3, "Exclusive": true, "XExpr": "img1+2", "$type": "x", "GuidanceCategory": "c"})");
  auto control = imapControlFromJson(v);
  auto* tap = dynamic_cast<ImapControlTap*>(control.get());
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(tap->X, 50.0);
  EXPECT_EQ(tap->Y, 12.5);
  // The list holds two combinations, Key and then Key_alt1; the absent alternative becomes an
  // empty combination, not a shorter list.
  EXPECT_EQ(tap->Key, (ImapKeyList{codes({"Ctrl", "A"}), {}}));
  EXPECT_EQ(tap->Tweaks, 3);
  EXPECT_TRUE(tap->Exclusive);
  // An absent delay keeps its default of 200, unlike ShowOnOverlay below.
  EXPECT_EQ(tap->ExclusiveDelay, 200);
  EXPECT_FALSE(tap->ShowOnOverlay);  // absent reads false; a new control has true
  EXPECT_TRUE(ImapControlTap().ShowOnOverlay);
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(tap->XExpr, "img1+2");
  EXPECT_EQ(imapControlTypeName(*tap), "Tap");
}

TEST(ImapControlBase, MalformedControlsRaiseAndUnknownTypesAreSkipped) {
  // Wrong kinds raise instead of being converted: 1 is no boolean, 1.5 no whole number and the
  // text 1 no number. A missing X or Type raises too, while the test above leaves out
  // ExclusiveDelay and still reads.
  const char* bad[] = {
      R"({"Type": "Tap", "X": 1, "Y": 1, "Tweaks": 1.5})",
      R"({"Type": "Tap", "X": 1, "Y": 1, "Exclusive": 1})",
      R"({"Type": "Tap", "X": 1, "Y": 1, "XExpr": 5})",
      R"({"Type": "Tap", "X": 1, "Y": 1, "Key_alt1": 5})",
      R"({"Type": "Tap", "Y": 1})",
      R"({"Type": "Tap", "X": "1", "Y": 1})",
      R"({"X": 1, "Y": 1})",
      R"([1, 2])",
  };
  for (const char* text : bad) EXPECT_ANY_THROW(imapControlFromJson(json::parse(text))) << text;

  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  EXPECT_EQ(imapControlFromJson(json::parse(R"({"Type": "Teleport"})")), nullptr);
  // Type names are compared with their case, unlike key names, so tap counts as unknown and gives
  // null.
  EXPECT_EQ(imapControlFromJson(json::parse(R"({"Type": "tap", "X": 1, "Y": 1})")), nullptr);
  EXPECT_TRUE(log.contains(XLOG_E, "Ignoring unknown Control type Teleport"));
  EXPECT_TRUE(log.contains(XLOG_E, "Ignoring unknown Control type tap"));
}

TEST(ImapControlBase, WritesTheBaseMembersFirstInTheirOrder) {
  ImapControlTap tap;
  tap.X = 50;
  tap.Y = 25.5;
  tap.Key = imapMakeKeyList("Ctrl + OemPlus", "");
  tap.enabled = false;
  const json::value written = tap.toJson();
  std::vector<std::string> keys;
  for (const auto& kv : written.as_object()) keys.emplace_back(kv.key());
  // The object keeps insertion order, so this checks the order written; neither enabled nor Type
  // is among the members.
  EXPECT_EQ(keys, (std::vector<std::string>{"Tweaks", "Exclusive", "ExclusiveDelay", "XExpr", "YExpr",
                                            "XOverlayOffset", "YOverlayOffset", "StartCondition", "EnableCondition",
                                            "ShowOnOverlay", "X", "Y", "Key", "Key_alt1"}));
  std::ostringstream out;
  xjsonPrint(written, out);
  EXPECT_NE(out.str().find(R"("X" : 50.0,"Y" : 25.5,"Key" : "Ctrl + OemPlus","Key_alt1" : "")"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find(R"("ExclusiveDelay" : 200,)"), std::string::npos) << out.str();
  // A copy keeps the run-time flag; reading the written text back gives the same fields.
  ImapControlTap copy(tap);
  EXPECT_FALSE(copy.enabled);
  // toJson writes no Type, and reading without one raises, so it is added before the value is read
  // back.
  auto again = imapControlFromJson([&] {
    json::value v = tap.toJson();
    v.as_object()["Type"] = "Tap";
    return v;
  }());
  auto* read = dynamic_cast<ImapControlTap*>(again.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Key, tap.Key);
  EXPECT_EQ(read->Y, 25.5);
  EXPECT_TRUE(read->ShowOnOverlay);
}

TEST(ImapControlBase, GamepadButtonCodes) {
  struct Case {
    const char* name;
    int result;
    uint32_t code;
  };
  const Case cases[] = {{"GamepadA", 0, 304},     {"GamepadStart", 0, 315},  {"GamepadRightThumb", 0, 318},
                        {"GamepadDpadUp", 22, 9}, {"GamepadA.1", 22, 9},     {"gamepada", 22, 9}};
  for (const Case& c : cases) {
    // A mark value: a name that is refused must leave code as it was. Refused here are the D-pad
    // name, the one with a suffix and the lower-case one.
    uint32_t code = 9;
    EXPECT_EQ(imapGamepadButtonCode(c.name, code), c.result) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

using TapTest = ImapTest;

TEST_F(TapTest, HoldsAFingerWhileItsKeyIsHeld) {
  auto tap = makeTap(50, 50, "A");
  auto both = makeTap(25, 10, "Ctrl + B");
  auto scheme = install({tap.get(), both.get()});
  key(1, "A");
  // Positions are percent of 32767, cut to a whole number: 50 gives 16383.5 and so 16383.
  EXPECT_EQ(rec().frames, (std::vector<Frame>{frameWith({{0, 16383, 16383}})}));
  key(2, "A");
  EXPECT_EQ(rec().frames.back(), frameWith({}));
  rec().clear();
  key(1, "B");
  // B alone did nothing; the finger goes down when Ctrl completes the combination, so there is one
  // frame for both presses.
  key(1, "Ctrl");
  EXPECT_EQ(rec().frames, (std::vector<Frame>{frameWith({{0, 8191, 3276}})}));
  EXPECT_TRUE(rec().scancodes.empty());
}

TEST_F(TapTest, EveryTapOfAKeyPresses) {
  auto left = makeTap(10, 10, "A");
  auto right = makeTap(90, 90, "");
  right->Key = imapMakeKeyList("B", "A");
  auto scheme = install({left.get(), right.get()});
  key(1, "A");
  // Both taps react, the right one through its alternative key, and take slots in install order;
  // 90 percent of 32767 is 29490.3, sent as 29490.
  EXPECT_EQ(rec().frames.back(), frameWith({{0, 3276, 3276}, {1, 29490, 29490}}));
  key(2, "A");
  EXPECT_EQ(rec().frames.back(), frameWith({}));
}

TEST_F(TapTest, NoFreeSlotPressesNothing) {
  auto tap = makeTap(50, 50, "A");
  auto scheme = install({tap.get()});
  // Takes all 16 slots, so that the tap finds none; the flush and the clear keep these out of what
  // follows.
  for (int i = 0; i < 16; ++i) imapAllocTouchSlot();
  imapFlushTouchFrame();
  rec().clear();
  key(1, "A");
  auto* rt = static_cast<ImapRtTap*>(imapCtx()->runtimes[0].get());
  EXPECT_EQ(rt->finger.slot, -1);
  for (int slot = 0; slot < kImapTouchSlots; ++slot) EXPECT_TRUE(imapIsTouchSlotUsed(slot));
}

TEST_F(TapTest, DisabledTapForgetsItsKeyAndLiftsItsFinger) {
  auto tap = makeTap(50, 50, "A");
  ProbeControl probe("A");
  auto scheme = install({tap.get(), &probe});
  key(1, "A");
  tap->enabled = false;
  ImapRt* rt = imapCtx()->runtimes[0].get();
  rt->onEnableChanged(rt, false);
  // onEnableChanged is called directly, outside an event, so the tick is what sends the finger-up
  // frame.
  imapTimerTick();
  EXPECT_EQ(rec().frames.back(), frameWith({}));
  EXPECT_FALSE(imapIsKeyPressed(46));
  key(2, "A");  // released after being forgotten: no control sees it
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"key 1 A 0"}));
}

TEST_F(TapTest, DeactivationLiftsTheFinger) {
  auto tap = makeTap(50, 50, "A");
  auto scheme = install({tap.get()});
  key(1, "A");
  imapSetActive(false);
  EXPECT_EQ(rec().frames.back(), frameWith({}));
  imapSetActive(true);
}

TEST_F(TapTest, ExclusiveTapPressesExclusiveDelayAfterTheLastHolder) {
  auto first = makeTap(10, 10, "A", true, 200);
  auto second = makeTap(90, 90, "B", true, 300);
  ProbeControl other;
  auto scheme = install({first.get(), second.get(), &other});
  auto* rt1 = static_cast<ImapRtTap*>(imapCtx()->runtimes[0].get());
  auto* rt2 = static_cast<ImapRtTap*>(imapCtx()->runtimes[1].get());

  key(1, "A");
  EXPECT_EQ(other.probe.events.front(), "abort");
  // State 2 waits for its turn, 1 holds the finger and 0 is idle; the press first aborts the other
  // objects and sends no frame yet.
  EXPECT_EQ(rt1->state, 2);
  EXPECT_TRUE(rec().frames.empty());
  imapTimerTick();  // no earlier holder: presses on the first tick
  EXPECT_EQ(rt1->state, 1);
  EXPECT_EQ(rec().frames, (std::vector<Frame>{frameWith({{0, 3276, 3276}})}));
  EXPECT_EQ(imapCtx()->exclusiveRts, (std::set<ImapRt*>{rt1}));
  // Read before the second tap aborts this one, since the wait below is counted from here.
  const int64_t holderTime = rt1->timestamp;

  clock.advanceUs(50000);
  rec().clear();
  key(1, "B");  // aborts the first tap, then waits 300 ms after the first tap's last activity
  EXPECT_EQ(rt1->finger.slot, -1);
  EXPECT_EQ(rt2->state, 2);
  int64_t pressedAt = 0;
  // Steps of 10 ms: 50 ms have passed already, so the 25th step reaches 300 ms. The bound of 40
  // ends the loop if the tap does not press.
  for (int i = 0; i < 40 && !pressedAt; ++i) {
    clock.advanceUs(10000);
    imapTimerTick();
    if (rt2->state == 1) pressedAt = imapNowNs();
  }
  // The second tap's own delay of 300 counts, not the 200 of the holder before it.
  EXPECT_EQ(pressedAt, holderTime + 300 * 1000000LL);
  EXPECT_EQ(rec().frames.back(), frameWith({{0, 29490, 29490}}));
  EXPECT_EQ(imapCtx()->exclusiveRts, (std::set<ImapRt*>{rt2}));
  key(2, "B");
  EXPECT_EQ(rt2->state, 0);
}

}  // namespace
}  // namespace imaptest
