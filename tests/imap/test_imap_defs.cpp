// Control definitions of every scheme type: golden files read and written back byte for byte, the
// values of new controls and of missing members, the members kept across a save, the errors that
// reject a control, key texts and the inert runtime objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <typeinfo>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "imap/imap.h"
#include "imap/imap_key_members.h"
#include "imap_fixture.h"
#include "log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace json = boost::json;

namespace {

// Each name serves three ways: as the "Type" text of a control object, as the stem of its golden
// file and as the class name after "ImapControl". "Tap" thus stands for Tap.json and
// ImapControlTap. Raw is left out because the reader returns null for that type. A name added here
// needs a golden file, or the tests that loop over the list fail.
const char* const kTypes[] = {"Tap",        "TapRepeat",    "Swipe",    "Script",    "State",     "Callback",
                              "SendOriginalKeys", "DontForwardKeys", "Alias", "LockCursor", "NativeCursor", "Dpad",
                              "Tilt",       "Rotate",       "FreeLook", "EdgeScroll", "GenericSwipe", "Pan",
                              "Scroll",     "Zoom",         "MouseZoom", "MOBADpad", "MOBASkill"};

// The members shared by the control types. typeMembers drops these by name, wherever they stand,
// while leadingMembers uses just the length of the list, ten, as its cut-off. A new shared member
// therefore has to be added here and to the literal in NewControlsWriteTheEditorDefaults.
const char* const kBaseMembers[] = {"Tweaks", "Exclusive", "ExclusiveDelay", "XExpr", "YExpr",
                                    "XOverlayOffset", "YOverlayOffset", "StartCondition", "EnableCondition",
                                    "ShowOnOverlay"};

// Tests compare this text instead of the JSON values because Boost.JSON treats two objects as
// equal whatever the order of their members, and the order written is part of what is checked
// here.
std::string compact(const json::value& v) {
  std::ostringstream s;
  xjsonPrint(v, s);
  return s.str();
}

// A JSON literal in the printer's compact form, so that expectations keep member order and tell
// integers (5) from doubles (5.0).
std::string canon(const std::string& literal) { return compact(json::parse(literal)); }

// Two stages can throw: json::parse on text that is not JSON, then the control reader on JSON that
// makes no valid control. The error tests feed well-formed JSON, so what they catch comes from the
// second stage. An unknown type gives null instead of an exception.
std::unique_ptr<ImapControl> readControl(const std::string& text) { return imapControlFromJson(json::parse(text)); }

// A control object as the scheme file holds it: "Type", then the writer's members.
json::object fileObject(const std::string& type, const ImapControl& control) {
  // Boost.JSON objects keep insertion order, so putting "Type" in before the loop makes it the
  // first member of the result, which the byte comparison with the golden files depends on.
  json::object out;
  out["Type"] = type;
  // The value is held in a named variable because as_object() returns a reference into it. Looping
  // directly over control.toJson().as_object() would leave that reference pointing into a
  // destroyed temporary.
  const json::value written = control.toJson();
  for (const auto& kv : written.as_object()) out[kv.key()] = kv.value();
  return out;
}

// The writer's members after the ten shared ones.
std::string typeMembers(const ImapControl& control) {
  // Named for the same lifetime reason as in fileObject: the loop below walks a reference into
  // this value.
  const json::value written = control.toJson();
  json::object out;
  for (const auto& kv : written.as_object())
    if (std::find(std::begin(kBaseMembers), std::end(kBaseMembers), kv.key()) == std::end(kBaseMembers))
      out[kv.key()] = kv.value();
  // A type with no members of its own gives "{}", which is what the DontForwardKeys case expects.
  return compact(out);
}

// The writer's first ten members, in the order written.
std::string leadingMembers(const ImapControl& control) {
  // This goes by position where typeMembers goes by name. Used together they show that the shared
  // members really come first: a type's own member slipping in among the first ten would appear in
  // this text and push a shared one out.
  const json::value written = control.toJson();
  json::object out;
  for (const auto& kv : written.as_object()) {
    // The size is tested before the insertion, so the result stops at exactly ten members, and a
    // control that writes fewer simply gives a shorter object.
    if (out.size() == std::size(kBaseMembers)) break;
    out[kv.key()] = kv.value();
  }
  return compact(out);
}

// A control object with the required members of `type` and the members given in `extra`.
std::string withType(const std::string& type, const std::string& extra) {
  // The extra text is pasted in as raw JSON without outer braces, so callers write the quotes and
  // commas between members themselves. The joining comma is added just when there is something to
  // join: withType("Zoom", "") gives {"Type":"Zoom"}, where a trailing comma would not parse.
  return "{\"Type\":\"" + type + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace

// Three checks in a chain: the golden text gives an object of the right class, that object writes
// the golden text again, and the written text gives a control that writes the same members. A
// change of member order, number format or indentation in the writer shows up here as a byte
// difference.
TEST(ImapDefsTest, GoldenObjectsReadWriteBackByteForByteAndReadAgainEqual) {
  for (const std::string type : kTypes) {
    SCOPED_TRACE(type);
    const std::string golden = lkvtest::readFile(std::string(LKV_IMAP_GOLDEN_DIR) + "/" + type + ".json");
    std::unique_ptr<ImapControl> control = readControl(golden);
    // A null control would be dereferenced just below. ASSERT leaves the whole test, so the types
    // after a failing one are not checked in that run.
    ASSERT_TRUE(control);
    const std::string className = "ImapControl" + type;
    // Under the Itanium C++ ABI, which GCC and Clang use, type_info::name() of a class at global
    // scope is the length of its name followed by the name: ImapControlTap has 14 letters and
    // gives "14ImapControlTap". Moving the classes into a namespace would change this form.
    EXPECT_EQ(typeid(*control).name(), std::to_string(className.size()) + className);

    std::ostringstream written;
    // The pretty printer is used here, unlike in the other comparisons, because the golden files
    // hold its layout, and whitespace counts in the next check.
    xjsonPrettyPrint(fileObject(type, *control), written);
    EXPECT_EQ(written.str(), golden);

    // The second read starts from the text just written, not from the golden text, so it still
    // tells something about the writer's output when the byte comparison above has failed.
    std::unique_ptr<ImapControl> again = readControl(written.str());
    ASSERT_TRUE(again);
    EXPECT_EQ(compact(again->toJson()), compact(control->toJson()));
  }
}

// The reader finds members wherever they stand: a file written by hand or by another tool orders them
// its own way.
TEST(ImapDefsTest, MembersInAnyOrderReadAsInTheWritersOrder) {
  for (const std::string type : kTypes) {
    SCOPED_TRACE(type);
    const json::value golden = json::parse(lkvtest::readFile(std::string(LKV_IMAP_GOLDEN_DIR) + "/" + type + ".json"));
    std::unique_ptr<ImapControl> inOrder = imapControlFromJson(golden);
    ASSERT_TRUE(inOrder);
    const json::object& members = golden.as_object();
    json::object reversed;
    // The iterator is decremented before it is read because end() refers to no member. Since
    // insertion order is kept, the copy runs backwards and "Type", first in a golden file, comes
    // last, so a reader that counted on meeting it first would fail.
    for (auto it = members.end(); it != members.begin();) {
      --it;
      reversed[it->key()] = it->value();
    }
    std::unique_ptr<ImapControl> shuffled = imapControlFromJson(reversed);
    ASSERT_TRUE(shuffled);
    // Both controls go through the same writer, so any difference in the text comes from how the
    // members were read.
    EXPECT_EQ(compact(shuffled->toJson()), compact(inOrder->toJson()));
  }
}

// A key member naming a key the vocabulary does not know is the one reported, in the order of the
// written form, for every member of every type whose name starts with "Key".
TEST(ImapDefsTest, UnknownKeyMemberIsTheFirstSuchMemberOfTheWrittenForm) {
  for (const std::string type : kTypes) {
    const std::string golden = lkvtest::readFile(std::string(LKV_IMAP_GOLDEN_DIR) + "/" + type + ".json");
    std::unique_ptr<ImapControl> control = readControl(golden);
    ASSERT_TRUE(control);
    // The starting point has to be free of unknown names. Otherwise an earlier bad member of the
    // golden file would be reported in place of the one changed below.
    EXPECT_EQ(imapUnknownKeyMember(*control), "") << type;
    // The variants are built from the writer's output, so each member taken from that output is
    // sure to exist in the object, and assigning to it replaces a value instead of appending a
    // member.
    const json::object file = fileObject(type, *control);
    std::vector<std::string> keyMembers;
    // Member names are gathered from the written form, so a new key member of a type is covered
    // without a change here. The filter goes by the "Key" prefix, which leaves out the
    // GenericSwipe keys such as "Activate" and "Left_alt1".
    const json::value written = control->toJson();
    for (const auto& kv : written.as_object())
      if (kv.key().starts_with("Key") && kv.value().is_string()) keyMembers.emplace_back(kv.key());
    for (const std::string& member : keyMembers) {
      SCOPED_TRACE(type + " " + member);
      // An unknown name has to be noticed on its own and also as a part of a combination whose
      // other part is known.
      for (const char* text : {"NoSuchKey", "Ctrl + NoSuchKey"}) {
        // A fresh copy for each text leaves one bad member at a time, so the name reported can be
        // no other than the one changed.
        json::object changed = file;
        changed[member] = text;
        std::unique_ptr<ImapControl> unknown = imapControlFromJson(changed);
        ASSERT_TRUE(unknown);
        EXPECT_EQ(imapUnknownKeyMember(*unknown), member);
      }
    }
  }
  // Two unknown names: the earlier member of the written form.
  std::unique_ptr<ImapControl> dpad = readControl(withType("Dpad", R"("X":1,"Y":2,"KeyLeft":"Nope","KeyUp_alt1":"Nope")"));
  // The given text puts KeyLeft before KeyUp_alt1, while the Dpad writer puts KeyUp_alt1 second
  // among its keys, ahead of KeyLeft. The expected answer therefore tells written order apart from
  // file order.
  ASSERT_TRUE(dpad);
  EXPECT_EQ(imapUnknownKeyMember(*dpad), "KeyUp_alt1");
}

// These are the values a default-constructed control holds, kept apart from those the reader fills
// in for absent members. A new Dpad writes "W" for KeyUp, but a Dpad read without KeyUp writes an
// empty text, so a change to one set must not be carried over to the other.
TEST(ImapDefsTest, NewControlsWriteTheEditorDefaults) {
  // The maker is a plain function pointer, which the lambdas in the table convert to because they
  // capture nothing. The member text may be spread over lines, since canon() parses it and prints
  // it again compactly.
  struct Case {
    const char* type;
    std::unique_ptr<ImapControl> (*make)();
    const char* members;
  };
  // Numbers must be spelled with the right kind: "XRadius":6.0 is a double and "Speed":60 in
  // Rotate is an integer, and the comparison tells them apart.
  const Case cases[] = {
      {"Dpad", [] { return std::unique_ptr<ImapControl>(new ImapControlDpad); },
       R"({"X":0.0,"Y":0.0,"KeyUp":"W","KeyUp_alt1":"","KeyDown":"S","KeyDown_alt1":"","KeyLeft":"A","KeyLeft_alt1":"",
           "KeyRight":"D","KeyRight_alt1":"","KeySpeedModifier1":"","KeySpeedModifier1_alt1":"","KeySpeedModifier2":"",
           "KeySpeedModifier2_alt1":"","GamepadStick":"","XRadius":8.0,"XRadius1":0.0,"XRadius2":0.0,"DeadzoneRadius":0.0,
           "Speed":150.0,"ActivationSpeed":0.0,"ActivationTime":50,"DpadExpiryTime":0,"AnalogType":0,"DpadTitle":""})"},
      {"FreeLook", [] { return std::unique_ptr<ImapControl>(new ImapControlFreeLook); },
       R"({"X":0.0,"Y":0.0,"Key":"V","Key_alt1":"","KeyUp":"Up","KeyUp_alt1":"","KeyDown":"Down","KeyDown_alt1":"",
           "KeyLeft":"Left","KeyLeft_alt1":"","KeyRight":"Right","KeyRight_alt1":"","Sensitivity":1.0,"Speed":20.0,
           "DeviceType":0,"Delay":50,"MouseAcceleration":false})"},
      {"MOBADpad", [] { return std::unique_ptr<ImapControl>(new ImapControlMOBADpad); },
       R"({"X":0.0,"Y":0.0,"OriginX":-1.0,"OriginY":-1.0,"CancelX":-1.0,"CancelY":-1.0,"XRadius":6.0,"DpadSpeed":120.0,
           "CharSpeed":10.0,"IsCancelSkillEnabled":false,"KeyMove":"MouseRButton","KeyCancel":"","KeyCancel_alt1":"",
           "OriginXExpr":"","OriginYExpr":"","CancelXExpr":"","CancelYExpr":"","CancelXOverlayOffset":"",
           "CancelYOverlayOffset":"","CancelShowOnOverlayExpr":""})"},
      {"MOBASkill", [] { return std::unique_ptr<ImapControl>(new ImapControlMOBASkill); },
       R"({"X":0.0,"Y":0.0,"OriginX":50.0,"OriginY":50.0,"CancelX":-1.0,"CancelY":-1.0,"YAxisRatio":0.0,"XRadius":8.0,
           "DeadZoneRadius":0.0,"Speed":200.0,"CancelSpeed":200.0,"MinSwipeRadius":0.0,"NoCancelOnSwitch":0,
           "NoCancelTime":0,"MinSkillTime":0,"MinSkillHoldTime":0,"IsCancelSkillEnabled":false,"AutoAttack":false,
           "StopMOBADpad":false,"AutocastEnabled":true,"AdvancedMode":true,"KeyActivate":"","KeyActivate_alt1":"",
           "KeyAutocastToggle":"","KeyAutocastToggle_alt1":"","KeyCancel":"","KeyCancel_alt1":"","GamepadStick":"",
           "OriginXExpr":"","OriginYExpr":"","CancelXExpr":"","CancelYExpr":"","CancelXOverlayOffset":"",
           "CancelYOverlayOffset":"","CancelShowOnOverlayExpr":"","ExtraData":[]})"},
      // No "WaitAfterShootTime" (-1); the box and wiggle start at 0 (a file without them reads others).
      {"Pan", [] { return std::unique_ptr<ImapControl>(new ImapControlPan); },
       R"({"X":0.0,"Y":0.0,"LookAroundX":-1.0,"LookAroundY":-1.0,"LButtonX":-1.0,"LButtonY":-1.0,"Sensitivity":1.0,
           "SensitivityRatioY":1.0,"GamepadSensitivity":1.0,"IsLookAroundEnabled":false,"IsShootOnClickEnabled":false,
           "MouseAcceleration":false,"KeyStartStop":"F1","KeyStartStop_alt1":"","KeySuspend":"Alt","KeySuspend_alt1":"",
           "KeyLookAround":"","KeyLookAround_alt1":"","KeyAction":"MouseLButton","GamepadStick":"","LButtonXExpr":"",
           "LButtonYExpr":"","LButtonXOverlayOffset":"","LButtonYOverlayOffset":"","LButtonShowOnOverlayExpr":"",
           "LookAroundXExpr":"","LookAroundYExpr":"","LookAroundXOverlayOffset":"","LookAroundYOverlayOffset":"",
           "LookAroundShowOnOverlayExpr":"","DeadzoneRadius":0.0,"Left":0.0,"Right":0.0,"Top":0.0,
           "Bottom":0.0,"Speed":0.0,"ActivationTimeMs":0})"},
      {"Rotate", [] { return std::unique_ptr<ImapControl>(new ImapControlRotate); },
       R"({"X":0.0,"Y":0.0,"XRadius":6.0,"StartingAngle":90.0,"Speed":60,"ActivationTime":100,"KeyClock":"X",
           "KeyClock_alt1":"","KeyAntiClock":"Z","KeyAntiClock_alt1":""})"},
      {"Tilt", [] { return std::unique_ptr<ImapControl>(new ImapControlTilt); },
       R"({"X":0.0,"Y":0.0,"Radius":10.0,"MaxAngle":20.0,"Speed":90.0,"AutoReset":true,"KeyUp":"Up","KeyUp_alt1":"",
           "KeyDown":"Down","KeyDown_alt1":"","KeyLeft":"Left","KeyLeft_alt1":"","KeyRight":"Right","KeyRight_alt1":""})"},
      {"TapRepeat", [] { return std::unique_ptr<ImapControl>(new ImapControlTapRepeat); },
       R"({"X":0.0,"Y":0.0,"Count":5,"Delay":100,"RepeatUntilKeyUp":true,"Key":"","Key_alt1":""})"},
      {"Swipe", [] { return std::unique_ptr<ImapControl>(new ImapControlSwipe); },
       R"({"X1":0.0,"Y1":0.0,"X2":0.0,"Y2":0.0,"Speed":200.0,"Hold":false,"KeyUpStop":false,"Key":"","Key_alt1":""})"},
      {"Script", [] { return std::unique_ptr<ImapControl>(new ImapControlScript); },
       R"({"X":0.0,"Y":0.0,"Key":"","Key_alt1":"","Commands":[]})"},
      {"EdgeScroll", [] { return std::unique_ptr<ImapControl>(new ImapControlEdgeScroll); },
       R"({"X":0.0,"Y":0.0,"XVelocity":100.0,"YVelocity":100.0,"XActiveMargin":3.0,"YActiveMargin":3.0,
           "SpeedUpFactor":2.0,"ResetDelay":150,"SpeedUpWaitTime":200,"EdgeScrollEnabled":true})"},
      {"Scroll", [] { return std::unique_ptr<ImapControl>(new ImapControlScroll); },
       R"({"X":0.0,"Y":0.0,"Speed":100.0,"Amplitude":20.0,"Override":true})"},
      {"Zoom", [] { return std::unique_ptr<ImapControl>(new ImapControlZoom); },
       R"({"X1":-1.0,"Y1":-1.0,"X2":-1.0,"Y2":-1.0,"Speed":1.0,"MinDistance":5.0,"Mode":0,"ResetDelay":75,
           "Override":true,"KeyIn":"OemPlus","KeyIn_alt1":"","KeyOut":"OemMinus","KeyOut_alt1":"","KeyModifier":"",
           "KeyModifier_alt1":""})"},
      {"MouseZoom", [] { return std::unique_ptr<ImapControl>(new ImapControlMouseZoom); },
       R"({"X1":0.0,"Y1":0.0,"X2":0.0,"Y2":0.0,"Speed":40.0,"Amplitude":25.0,"Override":true,"KeyModifier":"",
           "KeyModifier_alt1":""})"},
      {"Raw", [] { return std::unique_ptr<ImapControl>(new ImapControlRaw); }, R"({"Key":"","Key_alt1":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<ImapControl> control = c.make();
    EXPECT_TRUE(control->enabled);
    // Of the types in this table, Rotate alone starts with Tweaks at 1; the others start at 0.
    const std::string tweaks = std::string(c.type) == "Rotate" ? "1" : "0";
    EXPECT_EQ(leadingMembers(*control),
              canon(R"({"Tweaks":)" + tweaks + R"(,"Exclusive":false,"ExclusiveDelay":200,"XExpr":"","YExpr":"",
                    "XOverlayOffset":"","YOverlayOffset":"","StartCondition":"","EnableCondition":"",
                    "ShowOnOverlay":true})"));
    // The whole text is compared, so a member that is missing, added, renamed or moved fails just
    // as a wrong value does.
    EXPECT_EQ(typeMembers(*control), canon(c.members));
  }
}

// Each row gives about the least a type accepts and states what the reader fills in, which can
// differ from the constructor's values. A new TapRepeat has Count 5 and Delay 100, while one read
// without them gets 1 and 16. Files that omit these members rely on the reader's values, so
// changing one alters how they load.
TEST(ImapDefsTest, MissingMembersTakeTheReadersValues) {
  struct Case {
    const char* type;
    const char* given;
    const char* members;  // written after reading
  };
  // Coordinates are given as integers and expected as doubles: "X":1 comes back as 1.0. The rows
  // with an empty given text show types that need nothing beyond "Type". Zoom is one of them, with
  // corners read as 0.0 although a new Zoom has them at -1.0.
  const Case cases[] = {
      {"TapRepeat", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"Count":1,"Delay":16,"RepeatUntilKeyUp":true,"Key":"","Key_alt1":""})"},
      {"Swipe", R"("X1":1,"Y1":2,"X2":3,"Y2":4)",
       R"({"X1":1.0,"Y1":2.0,"X2":3.0,"Y2":4.0,"Speed":200.0,"Hold":false,"KeyUpStop":false,"Key":"","Key_alt1":""})"},
      {"Script", R"("X":1,"Y":2,"Commands":[])", R"({"X":1.0,"Y":2.0,"Key":"","Key_alt1":"","Commands":[]})"},
      {"State", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"Delay":0,"Key":"","Key_alt1":"","Name":"","Model":"Modifier"})"},
      {"Callback", R"("X":1,"Y":2)", R"({"X":1.0,"Y":2.0,"Id":"","Action":""})"},
      {"SendOriginalKeys", "", R"({"Comments":""})"},
      {"DontForwardKeys", "", "{}"},
      {"Alias", "", R"({"KeyIn":"","KeyIn_alt1":"","KeyOut":"","KeyOut_alt1":""})"},
      {"LockCursor", "", R"({"Key":"","Key_alt1":""})"},
      {"NativeCursor", "",
       R"({"Key":"","RelativeNorm":1.0,"LockCursorOnRightMouseButtonPressed":false,"Key_alt1":""})"},
      {"Dpad", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"KeyUp":"","KeyUp_alt1":"","KeyDown":"","KeyDown_alt1":"","KeyLeft":"","KeyLeft_alt1":"",
           "KeyRight":"","KeyRight_alt1":"","KeySpeedModifier1":"","KeySpeedModifier1_alt1":"","KeySpeedModifier2":"",
           "KeySpeedModifier2_alt1":"","GamepadStick":"","XRadius":0.0,"XRadius1":0.0,"XRadius2":0.0,
           "DeadzoneRadius":0.0,"Speed":150.0,"ActivationSpeed":0.0,"ActivationTime":50,"DpadExpiryTime":0,
           "AnalogType":0,"DpadTitle":""})"},
      {"Tilt", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"Radius":10.0,"MaxAngle":45.0,"Speed":45.0,"AutoReset":true,"KeyUp":"","KeyUp_alt1":"",
           "KeyDown":"","KeyDown_alt1":"","KeyLeft":"","KeyLeft_alt1":"","KeyRight":"","KeyRight_alt1":""})"},
      {"Rotate", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"XRadius":6.0,"StartingAngle":90.0,"Speed":60,"ActivationTime":100,"KeyClock":"",
           "KeyClock_alt1":"","KeyAntiClock":"","KeyAntiClock_alt1":""})"},
      {"FreeLook", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"Key":"","Key_alt1":"","KeyUp":"","KeyUp_alt1":"","KeyDown":"","KeyDown_alt1":"",
           "KeyLeft":"","KeyLeft_alt1":"","KeyRight":"","KeyRight_alt1":"","Sensitivity":1.0,"Speed":100.0,
           "DeviceType":0,"Delay":50,"MouseAcceleration":false})"},
      {"EdgeScroll", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"XVelocity":100.0,"YVelocity":100.0,"XActiveMargin":3.0,"YActiveMargin":3.0,
           "SpeedUpFactor":2.0,"ResetDelay":150,"SpeedUpWaitTime":200,"EdgeScrollEnabled":true})"},
      {"GenericSwipe", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"Activate":"","Deactivate":"","Left":"","Right":"","Up":"","Down":"","Diff1":"",
           "Diff2":"","Diff3":"","Activate_alt1":"","Deactivate_alt1":"","Left_alt1":"","Right_alt1":"",
           "Up_alt1":"","Down_alt1":"","Diff1_alt1":"","Diff2_alt1":"","Diff3_alt1":""})"},
      {"Pan", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"LookAroundX":-1.0,"LookAroundY":-1.0,"LButtonX":-1.0,"LButtonY":-1.0,
           "Sensitivity":-1.0,"SensitivityRatioY":-1.0,"GamepadSensitivity":-1.0,"IsLookAroundEnabled":false,
           "IsShootOnClickEnabled":false,"MouseAcceleration":false,"KeyStartStop":"","KeyStartStop_alt1":"",
           "KeySuspend":"","KeySuspend_alt1":"","KeyLookAround":"","KeyLookAround_alt1":"","KeyAction":"MouseLButton",
           "GamepadStick":"","LButtonXExpr":"","LButtonYExpr":"","LButtonXOverlayOffset":"","LButtonYOverlayOffset":"",
           "LButtonShowOnOverlayExpr":"","LookAroundXExpr":"","LookAroundYExpr":"","LookAroundXOverlayOffset":"",
           "LookAroundYOverlayOffset":"","LookAroundShowOnOverlayExpr":"","DeadzoneRadius":14.0,"Left":250.0,
           "Right":250.0,"Top":1000.0,"Bottom":1000.0,"Speed":10.0,"ActivationTimeMs":40})"},
      {"Scroll", R"("X":1,"Y":2)", R"({"X":1.0,"Y":2.0,"Speed":100.0,"Amplitude":20.0,"Override":true})"},
      {"Zoom", "",
       R"({"X1":0.0,"Y1":0.0,"X2":0.0,"Y2":0.0,"Speed":1.0,"MinDistance":5.0,"Mode":0,"ResetDelay":75,"Override":true,
           "KeyIn":"","KeyIn_alt1":"","KeyOut":"","KeyOut_alt1":"","KeyModifier":"","KeyModifier_alt1":""})"},
      {"MouseZoom", "",
       R"({"X1":0.0,"Y1":0.0,"X2":0.0,"Y2":0.0,"Speed":40.0,"Amplitude":25.0,"Override":true,"KeyModifier":"",
           "KeyModifier_alt1":""})"},
      {"MOBADpad", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"OriginX":50.0,"OriginY":50.0,"CancelX":-1.0,"CancelY":-1.0,"XRadius":6.0,
           "DpadSpeed":120.0,"CharSpeed":10.0,"IsCancelSkillEnabled":false,"KeyMove":"MouseRButton","KeyCancel":"",
           "KeyCancel_alt1":"","OriginXExpr":"","OriginYExpr":"","CancelXExpr":"","CancelYExpr":"",
           "CancelXOverlayOffset":"","CancelYOverlayOffset":"","CancelShowOnOverlayExpr":""})"},
      {"MOBASkill", R"("X":1,"Y":2)",
       R"({"X":1.0,"Y":2.0,"OriginX":50.0,"OriginY":50.0,"CancelX":-1.0,"CancelY":-1.0,"YAxisRatio":0.0,"XRadius":8.0,
           "DeadZoneRadius":0.0,"Speed":200.0,"CancelSpeed":200.0,"MinSwipeRadius":0.0,"NoCancelOnSwitch":0,
           "NoCancelTime":0,"MinSkillTime":0,"MinSkillHoldTime":0,"IsCancelSkillEnabled":false,"AutoAttack":false,
           "StopMOBADpad":false,"AutocastEnabled":true,"AdvancedMode":true,"KeyActivate":"","KeyActivate_alt1":"",
           "KeyAutocastToggle":"","KeyAutocastToggle_alt1":"","KeyCancel":"","KeyCancel_alt1":"","GamepadStick":"",
           "OriginXExpr":"","OriginYExpr":"","CancelXExpr":"","CancelYExpr":"","CancelXOverlayOffset":"",
           "CancelYOverlayOffset":"","CancelShowOnOverlayExpr":"","ExtraData":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<ImapControl> control = readControl(withType(c.type, c.given));
    ASSERT_TRUE(control);
    // No row mentions this flag, so it has to be true after reading without any help from the
    // file.
    EXPECT_TRUE(control->enabled);
    EXPECT_EQ(typeMembers(*control), canon(c.members));
  }
}

// A missing flag follows its point: set when either coordinate is not -1. A written flag stays.
TEST(ImapDefsTest, MissingPointFlagsFollowTheirPoints) {
  // The flag is fetched through a function pointer because the rows cover three flags in three
  // classes, which have no common accessor in use here.
  struct Case {
    const char* type;
    const char* given;
    bool (*flag)(const ImapControl&);
    bool expected;
  };
  // The cast is to a reference, so pairing a getter with the wrong control type in the table
  // throws std::bad_cast instead of reading from an unrelated object.
  auto lookAround = [](const ImapControl& c) { return dynamic_cast<const ImapControlPan&>(c).IsLookAroundEnabled; };
  auto shoot = [](const ImapControl& c) { return dynamic_cast<const ImapControlPan&>(c).IsShootOnClickEnabled; };
  auto padCancel = [](const ImapControl& c) { return dynamic_cast<const ImapControlMOBADpad&>(c).IsCancelSkillEnabled; };
  auto skillCancel = [](const ImapControl& c) {
    return dynamic_cast<const ImapControlMOBASkill&>(c).IsCancelSkillEnabled;
  };
  // The rows cover one coordinate given, both given as -1, none given, and a flag written against
  // its point. "LButtonY":0 counts as a set point, because the test is for -1 and not for zero or
  // below. A written true also holds when no point exists, as in the fifth row.
  const Case cases[] = {
      {"Pan", R"("X":1,"Y":2,"LookAroundX":30)", lookAround, true},
      {"Pan", R"("X":1,"Y":2,"LookAroundY":30)", lookAround, true},
      {"Pan", R"("X":1,"Y":2,"LookAroundX":30,"IsLookAroundEnabled":false)", lookAround, false},
      {"Pan", R"("X":1,"Y":2,"LookAroundX":-1,"LookAroundY":-1)", lookAround, false},
      {"Pan", R"("X":1,"Y":2,"IsLookAroundEnabled":true)", lookAround, true},
      {"Pan", R"("X":1,"Y":2,"LookAroundX":30)", shoot, false},
      {"Pan", R"("X":1,"Y":2,"LButtonY":0)", shoot, true},
      {"Pan", R"("X":1,"Y":2,"LButtonX":70,"IsShootOnClickEnabled":false)", shoot, false},
      {"MOBADpad", R"("X":1,"Y":2,"CancelX":80)", padCancel, true},
      {"MOBADpad", R"("X":1,"Y":2)", padCancel, false},
      {"MOBADpad", R"("X":1,"Y":2,"CancelY":10,"IsCancelSkillEnabled":false)", padCancel, false},
      {"MOBASkill", R"("X":1,"Y":2,"CancelY":10)", skillCancel, true},
      {"MOBASkill", R"("X":1,"Y":2,"CancelX":-1,"CancelY":-1)", skillCancel, false},
      {"MOBASkill", R"("X":1,"Y":2,"IsCancelSkillEnabled":true)", skillCancel, true},
  };
  for (const Case& c : cases) {
    // Types repeat in the table, so the given text goes into the trace to tell the rows apart.
    SCOPED_TRACE(std::string(c.type) + " " + c.given);
    std::unique_ptr<ImapControl> control = readControl(withType(c.type, c.given));
    ASSERT_TRUE(control);
    EXPECT_EQ(c.flag(*control), c.expected);
  }
}

// The value -1 means that no time is set, and it reads the same whether the member is absent or
// written as -1. Zero is a real value and has to be written, so the writer's condition must
// compare with -1, not test for non-zero.
TEST(ImapDefsTest, PanWritesWaitAfterShootTimeOnlyWhenSet) {
  struct Case {
    const char* given;
    int expected;
    bool written;
  };
  const Case cases[] = {{"", -1, false}, {R"(,"WaitAfterShootTime":-1)", -1, false},
                        {R"(,"WaitAfterShootTime":0)", 0, true}, {R"(,"WaitAfterShootTime":250)", 250, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::unique_ptr<ImapControl> control = readControl(withType("Pan", std::string(R"("X":1,"Y":2)") + c.given));
    EXPECT_EQ(dynamic_cast<ImapControlPan&>(*control).WaitAfterShootTime, c.expected);
    // Unlike the loops in the helpers, this copies the object out of the temporary value, so it
    // stays valid after the statement ends.
    const json::object written = control->toJson().as_object();
    // ASSERT is needed here because at() below throws when the member is absent.
    ASSERT_EQ(written.contains("WaitAfterShootTime"), c.written);
    // The position check counts back from the end: seven members follow this one, namely
    // DeadzoneRadius, Left, Right, Top, Bottom, Speed and ActivationTimeMs, so it is the eighth
    // from the end. Another member appended to Pan after it changes that 8.
    if (c.written) {
      EXPECT_EQ(written.at("WaitAfterShootTime"), json::value(c.expected));
      // Still the last of the members the file order places; what follows has no place of its own.
      EXPECT_EQ(std::prev(written.end(), 8)->key(), "WaitAfterShootTime");
    }
  }
}

// Every member a reader keeps survives a save: written, read back, the same value.
TEST(ImapDefsTest, SavedControlsKeepEveryMemberTheyRead) {
  // The expected value is itself JSON text, so a string carries its own quotes: R"("F1")" stands
  // for the JSON string "F1", whereas "25.0" is a number.
  struct Case {
    const char* type;
    const char* given;
    const char* member;
    const char* expected;  // the member as written after reading, saving and reading again
  };
  // Many rows use members that could be lost in one direction without notice, such as alternate
  // keys and the Pan box, where a reader that skips them or a writer that omits them would still
  // leave a control that loads. Values differ from the defaults where the member is kept, so a
  // lost value cannot pass as a kept one.
  const Case cases[] = {
      {"LockCursor", R"("Key":"F1","Key_alt1":"GamepadY")", "Key", R"("F1")"},
      {"LockCursor", R"("Key":"F1","Key_alt1":"GamepadY")", "Key_alt1", R"("GamepadY")"},
      {"NativeCursor", R"("Key":"V","Key_alt1":"GamepadB")", "Key_alt1", R"("GamepadB")"},
      {"GenericSwipe", R"("X":1,"Y":2,"Activate":"A","Activate_alt1":"B")", "Activate_alt1", R"("B")"},
      {"GenericSwipe", R"("X":1,"Y":2,"Left_alt1":"GamepadX")", "Left_alt1", R"("GamepadX")"},
      // Not taken from the file: always 0.
      {"Dpad", R"("X":1,"Y":2,"AnalogType":2)", "AnalogType", "0"},
      {"Pan", R"("X":1,"Y":2,"Speed":25)", "Speed", "25.0"},
      {"Pan", R"("X":1,"Y":2,"DeadzoneRadius":3.5)", "DeadzoneRadius", "3.5"},
      {"Pan", R"("X":1,"Y":2,"Left":10,"Right":20,"Top":30,"Bottom":40)", "Bottom", "40.0"},
      {"Pan", R"("X":1,"Y":2,"ActivationTimeMs":0)", "ActivationTimeMs", "0"},
      {"MOBADpad", R"("X":1,"Y":2,"KeyMove":"Space")", "KeyMove", R"("Space")"},
      // A plain key name is text: kept exactly as given.
      {"Pan", R"("X":1,"Y":2,"KeyAction":"ctrl + a")", "KeyAction", R"("ctrl + a")"},
      {"Tilt", R"("X":1,"Y":2,"Speed":60.5)", "Speed", "60.5"},
      {"Dpad", R"("X":50,"Y":2)", "X", "50.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.member);
    std::unique_ptr<ImapControl> first = readControl(withType(c.type, c.given));
    ASSERT_TRUE(first);
    // This imitates a save and a reload: the control is written with its "Type", printed to text
    // and parsed again. Going through text also catches a value that the printer would change.
    std::unique_ptr<ImapControl> again = readControl(compact(fileObject(c.type, *first)));
    ASSERT_TRUE(again);
    const json::object written = again->toJson().as_object();
    // Checked first so that a dropped member is reported as such and does not surface as an
    // exception from at().
    ASSERT_TRUE(written.contains(c.member));
    EXPECT_EQ(compact(written.at(c.member)), canon(c.expected));
  }
}

// Counts, delays, times and radii: a value the file holds, however large, reads, saves and reads again
// as it is; only a negative one (which would tap for ever or schedule in the past) reads as 0, with a W
// line, unless it is the member's own "not set" value.
TEST(ImapDefsTest, CountsDelaysTimesAndRadiiKeepEveryValueButANegativeOne) {
  // The given and expected texts are separate because the printed form can differ: a Tilt Radius
  // given as 250000 is stored as a double and expected as 250000.0. An empty expected text means
  // the member must not be written.
  struct Case {
    const char* type;
    const char* member;
    const char* given;
    const char* expected;  // the member as written after reading, saving and reading again
    bool warned;
  };
  // 2147483647 and -2147483648 are the ends of a 32-bit int, so the rows show that there is no
  // upper limit below the type's own and that the lowest value becomes 0 as -5 does. Pan's
  // WaitAfterShootTime at -1 is the negative value that passes without a warning.
  const Case cases[] = {
      {"TapRepeat", "Count", "2000", "2000", false},
      {"TapRepeat", "Count", "2147483647", "2147483647", false},
      {"TapRepeat", "Delay", "7200000", "7200000", false},
      {"TapRepeat", "Delay", "2147483647", "2147483647", false},
      {"State", "Delay", "3600001", "3600001", false},
      {"Dpad", "ActivationTime", "4000000", "4000000", false},
      {"Dpad", "DpadExpiryTime", "2147483647", "2147483647", false},
      {"Dpad", "XRadius", "150000.5", "150000.5", false},
      {"Dpad", "DeadzoneRadius", "1e9", "1e9", false},
      {"Tilt", "Radius", "250000", "250000.0", false},
      {"FreeLook", "Delay", "86400000", "86400000", false},
      {"EdgeScroll", "SpeedUpWaitTime", "3600001", "3600001", false},
      {"Pan", "ActivationTimeMs", "5000000", "5000000", false},
      {"Pan", "WaitAfterShootTime", "9000000", "9000000", false},
      {"Zoom", "ResetDelay", "3600001", "3600001", false},
      {"MOBASkill", "MinSwipeRadius", "100001", "100001.0", false},
      {"MOBASkill", "MinSkillHoldTime", "2147483647", "2147483647", false},
      {"TapRepeat", "Count", "-2147483648", "0", true},
      {"TapRepeat", "Delay", "-5", "0", true},
      {"Rotate", "ActivationTime", "-1", "0", true},
      {"MOBADpad", "XRadius", "-0.5", "0.0", true},
      {"Pan", "WaitAfterShootTime", "-1", "", false},  // "not set": kept, and so not written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.member + " " + c.given);
    // A new capture for each row keeps a warning from an earlier row from being taken for this
    // one's.
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_W);
    // One prefix serves all the rows: it carries both X and Y and the two-point members X1 to Y2.
    // Readers accept the members that their type does not use, so the required ones are present
    // whichever type the row names.
    const std::string given = std::string(R"("X":1,"Y":2,"X1":1,"Y1":2,"X2":3,"Y2":4,")") + c.member + "\":" + c.given;
    std::unique_ptr<ImapControl> first = readControl(withType(c.type, given));
    ASSERT_TRUE(first);
    // The log is examined before the second read, so the result depends on the first read alone.
    // The equality also works the other way: a large but accepted value must not produce the
    // warning.
    EXPECT_EQ(log.contains(XLOG_W, std::string("Control member ") + c.member + " of "), c.warned);
    std::unique_ptr<ImapControl> again = readControl(compact(fileObject(c.type, *first)));
    ASSERT_TRUE(again);
    const json::object written = again->toJson().as_object();
    // An empty text marks the row whose member is left out of the file. The loop moves on here
    // because there is no value to look up.
    if (*c.expected == 0) {
      EXPECT_FALSE(written.contains(c.member));
      continue;
    }
    ASSERT_TRUE(written.contains(c.member));
    // Both sides pass through the same printer, so a row may spell its number freely: 1e9 matches
    // however the printer writes that double.
    EXPECT_EQ(compact(written.at(c.member)), canon(c.expected));
  }
}

// Any of these rejects the control, and with it the scheme file that holds it.
TEST(ImapDefsTest, MalformedControlsAreRejected) {
  // The three kinds stand for three exception types: std::out_of_range for a required member that
  // is absent, std::invalid_argument for a value of the wrong JSON kind, and XjsonParseError for
  // something other than a number where a double is read.
  struct Case {
    const char* text;
    enum { kMissing, kWrongKind, kBadNumber } error;
  };
  // Integer members take no doubles, not even whole ones: Mode 1.0 is rejected like Speed 60.5.
  // Text in a double member such as Tilt's X is a number error, but a number in a text member such
  // as Key is a wrong kind. An explicit null is not treated as absent, and one bad element spoils
  // a whole list.
  const Case cases[] = {
      {R"({"Type":"Tap","X":1,"Key":"A"})", Case::kMissing},
      {R"({"Type":"Swipe","X1":1,"Y1":2,"Y2":4})", Case::kMissing},
      {R"({"Type":"Script","X":1,"Y":2})", Case::kMissing},
      {R"({"Type":"Dpad","Y":2})", Case::kMissing},
      {R"({"Type":"MOBASkill","X":1})", Case::kMissing},
      {R"({"X":1,"Y":2})", Case::kMissing},
      {R"({"Type":"Rotate","X":1,"Y":2,"Speed":60.5})", Case::kWrongKind},
      {R"({"Type":"Zoom","Mode":1.0})", Case::kWrongKind},
      {R"({"Type":"Script","X":1,"Y":2,"Commands":["tap 1 2",3]})", Case::kWrongKind},
      {R"({"Type":"Script","X":1,"Y":2,"Commands":"tap 1 2"})", Case::kWrongKind},
      {R"({"Type":"TapRepeat","X":1,"Y":2,"Key":5})", Case::kWrongKind},
      {R"({"Type":"TapRepeat","X":1,"Y":2,"Key_alt1":null})", Case::kWrongKind},
      {R"({"Type":"Scroll","X":1,"Y":2,"Override":1})", Case::kWrongKind},
      {R"({"Type":"State","X":1,"Y":2,"Model":7})", Case::kWrongKind},
      {R"({"Type":"MOBASkill","X":1,"Y":2,"ExtraData":{}})", Case::kWrongKind},
      {R"(["Tap"])", Case::kWrongKind},
      {R"("Dpad")", Case::kWrongKind},
      {R"({"Type":"MOBASkill","X":1,"Y":2,"ExtraData":[1,"a"]})", Case::kBadNumber},
      {R"({"Type":"Tilt","X":"1","Y":2})", Case::kBadNumber},
  };
  lkvtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The exception type is a macro argument fixed at compile time, so the table can hold just a
    // tag and the switch picks the matching check. EXPECT_THROW also accepts classes derived from
    // the one named.
    switch (c.error) {
      case Case::kMissing: EXPECT_THROW(readControl(c.text), std::out_of_range); break;
      case Case::kWrongKind: EXPECT_THROW(readControl(c.text), std::invalid_argument); break;
      case Case::kBadNumber: EXPECT_THROW(readControl(c.text), XjsonParseError); break;
    }
  }
}

// An unknown type is handled more mildly than a malformed control: the reader returns null and
// logs an error, with no exception. Callers of imapControlFromJson therefore have to check for
// null.
TEST(ImapDefsTest, UnknownTypeIsSkippedWithALogLine) {
  lkvtest::LogCapture log;
  // "dpad" shows that type names are case-sensitive, and "Raw" that a class of that name can exist
  // without being readable from a file. An empty name is treated as an unknown type, while a
  // missing "Type" throws.
  for (const char* type : {"Joystick", "dpad", "Raw", ""}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(readControl(withType(type, R"("X":1,"Y":2)")), nullptr);
    EXPECT_EQ(log.count(XLOG_E, std::string("Ignoring unknown Control type ") + type), 1);
    // Emptying the capture lets each name be counted from zero, so the line logged for one name
    // cannot add to the count for the next.
    log.clear();
  }
}

// Key texts are parsed to codes and written back from the codes, so spacing and letter case are
// normalised on save. An unknown name does not survive: it becomes code 1 and is written as
// "Undefined". Pan's KeyAction differs, being plain text that is kept as given.
TEST(ImapDefsTest, KeyTextsReadAnySpacingAndWriteVocabularyNames) {
  struct Case {
    const char* text;
    ImapKeyCombo codes;
    const char* written;
  };
  // Empty parts between plus signs are dropped, so "+A++B+" gives the two codes 46 and 47 and is
  // written as "A + B". A text with nothing but separators gives an empty combination and not an
  // unknown key. Codes keep the order of the text.
  const Case cases[] = {
      {"ctrl+shift+a", {7, 6, 46}, "Ctrl + Shift + A"},
      {" Ctrl  +  Shift + A ", {7, 6, 46}, "Ctrl + Shift + A"},
      {"Ctrl + Shift + A", {7, 6, 46}, "Ctrl + Shift + A"},
      {"+A++B+", {46, 47}, "A + B"},
      {"\tgamepada.1 ", {172}, "GamepadA.1"},
      {"NoSuchKey", {1}, "Undefined"},
      {"A + NoSuchKey", {46, 1}, "A + Undefined"},
      {"", {}, ""},
      {" + ", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::object given = json::parse(withType("TapRepeat", R"("X":1,"Y":2)")).as_object();
    // The key text is set on the parsed object instead of being pasted into the JSON literal,
    // because one case contains a raw tab, which is not allowed inside a JSON string and would
    // make the parse fail.
    given["Key"] = c.text;
    std::unique_ptr<ImapControl> control = imapControlFromJson(given);
    const auto& tapRepeat = dynamic_cast<const ImapControlTapRepeat&>(*control);
    // Slot 0 holds "Key" and slot 1 "Key_alt1". Both slots exist even when the file gives no
    // alternate, and the size is asserted before they are indexed.
    ASSERT_EQ(tapRepeat.Key.size(), 2u);
    EXPECT_EQ(tapRepeat.Key[0], c.codes);
    EXPECT_TRUE(tapRepeat.Key[1].empty());  // no "Key_alt1"
    const json::object written = control->toJson().as_object();
    // Both members are written even when empty, so a missing "Key_alt1" comes back as an empty
    // text after a save.
    EXPECT_EQ(written.at("Key"), json::value(c.written));
    EXPECT_EQ(written.at("Key_alt1"), json::value(""));
  }
}

// Every golden control installs; the types without a runtime of their own stay inert (logged once
// per type and installation).
class ImapDefsInstallTest : public imaptest::ImapTest {};

// The types that have a runtime of their own.
const std::set<std::string> kWithRuntime = {
    "Tap",
    "TapRepeat", "Swipe", "State", "Callback", "SendOriginalKeys", "DontForwardKeys", "Alias", "Dpad", "Rotate",
    "Tilt", "Scroll", "Zoom", "MouseZoom",
    "Script", "Pan", "LockCursor", "NativeCursor", "FreeLook", "EdgeScroll", "GenericSwipe", "MOBADpad", "MOBASkill",
};

TEST_F(ImapDefsInstallTest, TypesWithoutRuntimeInstallInert) {
  // This vector owns the controls while the scheme below holds bare pointers to them. It is
  // declared outside the loop, so the controls outlive both installations.
  std::vector<std::unique_ptr<ImapControl>> owned;
  std::vector<ImapControl*> scheme;
  for (const std::string type : kTypes) {
    owned.push_back(readControl(lkvtest::readFile(std::string(LKV_IMAP_GOLDEN_DIR) + "/" + type + ".json")));
    ASSERT_TRUE(owned.back()) << type;
  }
  owned.push_back(std::make_unique<ImapControlDpad>());  // a second Dpad: one line for the type
  owned.push_back(std::make_unique<ImapControlRaw>());
  owned.push_back(imaptest::makeTap(50, 50, "B"));
  // Pointers are collected after the last push_back. They point at the heap objects and not into
  // the vector, and their order is the order in which the runtimes are expected below.
  for (const auto& c : owned) scheme.push_back(c.get());

  // Capture starts after the files have been read, so warnings from reading cannot enter the
  // counts.
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_W);
  // The capture is not emptied between the two passes, so counts add up: a type without a runtime
  // shows one line after the first installation and two after the second. A once-per-process log
  // would fail on the second pass.
  for (int installation = 1; installation <= 2; ++installation) {
    SCOPED_TRACE(installation);
    // Kept in a variable of the loop body, so the result of install lives until the end of the
    // pass and is gone before the next one begins.
    auto installed = install(scheme);
    for (const std::string type : kTypes) {
      // Each name in kTypes is at present also in kWithRuntime, so the expected count is 0
      // throughout. Taking a name out of that set makes the test expect one line for it per
      // installation.
      const int expected = kWithRuntime.count(type) ? 0 : installation;
      EXPECT_EQ(log.count(XLOG_W, "Control type " + type + " has no runtime"), expected) << type;
    }
    // Raw is not in kTypes, so it gets its own check: even though it is part of the scheme, it
    // must not be reported.
    EXPECT_EQ(log.count(XLOG_W, "Control type Raw has no runtime"), 0);
    ImapContext& c = *imapCtx();
    {
      // The runtimes list is read under the context's lock. The inner block releases it before the
      // key events are sent.
      ImapLockGuard lock(c.imapLock);
      // The scheme's objects, then the built-in controls.
      ASSERT_GE(c.runtimes.size(), scheme.size());
      // Runtimes keep the order of the scheme, one for each control, including the second Dpad and
      // Raw. The size is asserted first because the list may be longer but must not be shorter
      // than the scheme.
      for (size_t i = 0; i < scheme.size(); ++i) EXPECT_EQ(c.runtimes[i]->getControl(), scheme[i]);
    }

    // The golden Dpad's "Up" is used by no enabled control, but the golden DontForwardKeys holds
    // unused keys back from the guest; the Tap's B takes a finger.
    key(1, "Up");
    key(2, "Up");
    key(1, "B");
    // Neither Up nor B may reach the guest as a scancode. The counts are taken between the two B
    // calls, so the single frame is the one caused by the first of them.
    EXPECT_EQ(imaptest::rec().scancodes.size(), 0u);
    EXPECT_EQ(imaptest::rec().frames.size(), 1u);
    key(2, "B");
  }
}
