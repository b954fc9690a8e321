// Recorded events and macro records in their JSON forms: the writers' exact objects, the readers'
// rejections and number rules, and round trips.
#include <QStringListModel>

#include <cmath>
#include <limits>

#include "log_capture.h"
#include "mns_fixture.h"

namespace mnstest {
namespace {

// Parses the text and gives the object to the event reader. A refused event comes back as null, so
// callers test the pointer before they use it.
std::unique_ptr<MnsInputEvent> read(const std::string& json) { return mnsConvertJsonObjToEvent(parseObject(json)); }

// One object of each event class is written, compared as text, then read back and written again.
// QJsonObject keeps its keys sorted, so the expected texts list theirs alphabetically, whatever
// order toJson inserts them in.
TEST_F(MnsTest, EventObjectsOfEveryClass) {
  MnsKeyEvent down;
  down.keyCode = uiKeyCodeFromName("Space");
  down.action = 1;
  down.timestamp = 1520;
  MnsKeyEvent other = down;
  other.action = 7;  // anything but a press is a release
  MnsMouseEvent mouse;
  mouse.type = 4;
  // 41.25 and 63.5 are exact in binary, so they print with just these digits and the text
  // comparison holds.
  mouse.x = 41.25;
  mouse.y = 63.5;
  mouse.timestamp = 2210;
  MnsMouseEvent unnamed;
  unnamed.type = 99;
  MnsImeEvent ime;
  ime.text = "s_é_e dl=0 en=0 cp=1";
  MnsUiEvent ui;
  ui.name = "UiRecentApps";
  MnsUiVolumeSetEvent volume;
  // The expected object still says UiVolumeSet: for this class the written EventType does not come
  // from the name field.
  volume.name = "ignored";
  volume.mute = true;
  volume.level = 3;
  volume.maxLevel = 15;
  MnsGamepadAnalogEvent pad;
  pad.packetNumber = 9;
  // The lowest signed 16-bit value must come out with its sign. The fields left unset are expected
  // as 0, because the writer leaves no key out.
  pad.rightStickY = -32768;
  const std::pair<const MnsInputEvent*, const char*> cases[] = {
      {&down, R"({"EventType":"KeyDown","KeyName":"Space","Timestamp":1520})"},
      {&other, R"({"EventType":"KeyUp","KeyName":"Space","Timestamp":1520})"},
      {&mouse, R"({"Delta":0,"EventType":"MouseDown","Timestamp":2210,"X":41.25,"Y":63.5})"},
      {&unnamed, R"({"Delta":0,"EventType":"","Timestamp":0,"X":0,"Y":0})"},
      {&ime, R"({"EventType":"IME","Msg":"s_é_e dl=0 en=0 cp=1","Timestamp":0})"},
      {&ui, R"({"EventType":"UiRecentApps","Timestamp":0})"},
      {&volume, R"({"EventType":"UiVolumeSet","Level":3,"MaxLevel":15,"Mute":true,"Timestamp":0})"},
      {&pad, R"({"Buttons":0,"EventType":"GamepadAnalog","LeftStickX":0,"LeftStickY":0,"LeftTrigger":0,)"
             R"("PacketNumber":9,"RightStickX":0,"RightStickY":-32768,"RightTrigger":0,"Timestamp":0})"},
  };
  for (const auto& [event, json] : cases) {
    EXPECT_EQ(compact(event->toJson()), json);
    // Every written object reads back to itself (the unnamed mouse type aside, which no reader takes).
    if (std::string(json).find(R"("EventType":"")") != std::string::npos) continue;
    // The event is rebuilt from the expected text, not from the object in memory, so reader and
    // writer must agree on key names and value types.
    auto again = read(json);
    ASSERT_TRUE(again) << json;
    EXPECT_EQ(compact(again->toJson()), json);
  }
}

// Each row spoils one member of an event and names the error it must cause. The type numbers are
// those of QJsonValue::Type: 2 is a number, 3 a string, 4 an array. A null member counts as not
// defined. Timestamp 2147483648 is one past the largest 32-bit integer, and 1e39 fits a double but
// lies beyond the range of a float.
TEST_F(MnsTest, EventReaderRejections) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"KeyName":"A","Timestamp":1})", "json value EventType: Not defined"},
      {R"({"EventType":3,"Timestamp":1})", "json value EventType: Invalid type 2 expected String"},
      {R"({"EventType":"KeyDown","KeyName":"NoSuchKey","Timestamp":1})", "Invalid key name found NoSuchKey"},
      {R"({"EventType":"Jump","X":1,"Y":1,"Delta":0,"Timestamp":1})", "Invalid mouse event found Jump"},
      {R"({"EventType":"MouseDown","X":1,"Y":1,"Delta":0,"Timestamp":"5"})", "json value Timestamp: Invalid type 3 expected Double"},
      {R"({"EventType":"MouseDown","X":1,"Y":null,"Delta":0,"Timestamp":5})", "json value Y: Not defined"},
      {R"({"EventType":"UiVolumeSet","Level":1,"MaxLevel":2,"Timestamp":5})", "json value Mute: Not defined"},
      {R"({"EventType":"UiVolumeSet","Mute":1,"Level":1,"MaxLevel":2,"Timestamp":5})", "json value Mute: Invalid type 2 expected Bool"},
      {R"({"EventType":"IME","Msg":[],"Timestamp":5})", "json value Msg: Invalid type 4 expected String"},
      {R"({"EventType":"GamepadAnalog","PacketNumber":1,"Buttons":1,"LeftTrigger":1,"RightTrigger":1,)"
       R"("LeftStickX":1,"LeftStickY":1,"RightStickX":1,"Timestamp":5})", "json value RightStickY: Not defined"},
      // Numbers that do not fit what they become.
      {R"({"EventType":"KeyUp","KeyName":"A","Timestamp":2147483648})", "json value Timestamp: Out of range"},
      {R"({"EventType":"KeyUp","KeyName":"A","Timestamp":-2147483649})", "json value Timestamp: Out of range"},
      {R"({"EventType":"MouseWheel","X":1,"Y":1,"Delta":1e300,"Timestamp":5})", "json value Delta: Out of range"},
      {R"({"EventType":"MouseMove","X":1e39,"Y":1,"Delta":0,"Timestamp":5})", "json value X: Out of range"},
      {R"({"EventType":"UiVolumeSet","Mute":true,"Level":-1e10,"MaxLevel":2,"Timestamp":5})", "json value Level: Out of range"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    // A new capture per row, so that a message logged for an earlier row cannot satisfy this one.
    lkvtest::LogCapture log;
    EXPECT_FALSE(read(json));
    EXPECT_TRUE(log.contains(XLOG_E, message));
    EXPECT_TRUE(log.contains(XLOG_E, "mnsConvertJsonObjToEvent"));
  }
}

TEST_F(MnsTest, EventReaderNumbersAndNames) {
  // Integer members are rounded while coordinates keep their fraction: Delta -2.5 becomes -3, but
  // Y stays -0.125. X 3.4028234e38 lies just inside the range of a float and comes back with the
  // same digits, whereas the 1e39 of the rejection test is refused.
  const std::pair<const char*, const char*> cases[] = {
      // Halves away from zero, the edges of the 32-bit range.
      {R"({"EventType":"UiShake","Timestamp":12.5})", R"({"EventType":"UiShake","Timestamp":13})"},
      {R"({"EventType":"UiBack","Timestamp":-0.5})", R"({"EventType":"UiBack","Timestamp":-1})"},
      {R"({"EventType":"UiHome","Timestamp":2147483647})", R"({"EventType":"UiHome","Timestamp":2147483647})"},
      {R"({"EventType":"UiHome","Timestamp":-2147483648})", R"({"EventType":"UiHome","Timestamp":-2147483648})"},
      // An empty key name is key 0, not an unknown key.
      {R"({"EventType":"KeyDown","KeyName":"","Timestamp":1})", R"({"EventType":"KeyDown","KeyName":"","Timestamp":1})"},
      {R"({"EventType":"MouseXButton2Down","X":3.4028234e38,"Y":-0.125,"Delta":-2.5,"Timestamp":1})",
       R"({"Delta":-3,"EventType":"MouseXButton2Down","Timestamp":1,"X":3.4028234e+38,"Y":-0.125})"},
  };
  for (const auto& [json, written] : cases) {
    auto event = read(json);
    ASSERT_TRUE(event) << json;
    EXPECT_EQ(compact(event->toJson()), written);
  }
  // The lookups fail quietly: a number without a name gives an empty text, a name without a number
  // gives 0. Names match by exact case, so "mousewheel" is not "MouseWheel".
  EXPECT_EQ(mnsMouseEventTypeToName(14), "MouseWheel");
  EXPECT_EQ(mnsMouseEventTypeToName(2), "");
  EXPECT_EQ(mnsMouseEventNameToType("mousewheel"), 0u);
  EXPECT_EQ(mnsUiEventCodeToName(6), "");
  EXPECT_EQ(mnsUiEventNameToCode("UiShake"), 5u);
  EXPECT_EQ(mnsUiEventNameToCode("uishake"), 0u);
}

// ---- Macro records

const char* const kMergedMacro =
    R"({"Acceleration":1.5,"CreationTime":"20240102T030405","DoNotShowWindowOnFinish":true,)"
    R"("LoopDuration":30,"LoopInterval":2,"LoopIterations":4,"LoopType":"UntilStopped",)"
    R"("MergeConfigurations":[{"Acceleration":2,"DelayNextScript":3,"LoopInterval":1,"LoopIterations":5,)"
    R"("MacrosToRun":["one","two"]}],"Name":"Farm","RestartPlayer":true,"RestartPlayerAfterMinutes":90,)"
    R"("Shortcut":"Ctrl + 1"})";

TEST_F(MnsTest, MacroRecordRoundTripKeepsEveryStoredField) {
  auto info = mnsConvertJsonObjToMacroInfo(parseObject(kMergedMacro));
  ASSERT_TRUE(info);
  // The stored form is year, month and day, a T, then hour, minute and second, without separators:
  // 20240102T030405 is 2 January 2024, 03:04:05.
  EXPECT_EQ(info->creationTime, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
  EXPECT_EQ(info->loopType, kMnsLoopUntilStopped);
  // Two keys differ from their fields: LoopIterations fills loopNumber and LoopDuration fills
  // loopTime.
  EXPECT_EQ(info->loopNumber, 4);
  EXPECT_EQ(info->loopTime, 30);
  EXPECT_EQ(info->restartPlayerAfterMinutes, 90);
  ASSERT_EQ(info->mergeConfigurations.size(), 1u);
  EXPECT_EQ(info->mergeConfigurations[0]->macrosToRun->stringList(), (QStringList{"one", "two"}));
  // This equality needs kMergedMacro to stay compact with its keys in sorted order. A newly stored
  // field must be added there at its sorted place, or this line fails.
  EXPECT_EQ(compact(info->toJson()), kMergedMacro);
  // What the file does not store keeps its default.
  EXPECT_FALSE(info->isNew);
  EXPECT_FALSE(info->isPlayOnStart);
  EXPECT_EQ(info->parentFolder, -1);
  EXPECT_EQ(info->order, -1);
  EXPECT_TRUE(info->isVisible);

  // A copy shares its merge steps; clearing the copy's list leaves the source's.
  MnsMacroInfo copy = *info;
  // Both lists hold the same pointer, so a change made to a step through the copy also shows in
  // the source. Only the list itself is separate.
  EXPECT_EQ(copy.mergeConfigurations[0].get(), info->mergeConfigurations[0].get());
  copy.mergeConfigurations.clear();
  EXPECT_EQ(info->mergeConfigurations.size(), 1u);

  // A plain macro writes an empty step list and an invalid time as an empty text.
  MnsMacroInfo plain;
  const QJsonObject written = plain.toJson();
  EXPECT_EQ(written.value("MergeConfigurations").toArray().size(), 0);
  EXPECT_EQ(written.value("CreationTime").toString(), "");
  EXPECT_EQ(written.value("LoopType").toString(), "TillLoopNumber");
  // The empty CreationTime just written must be accepted again, or a macro without a valid time
  // could be saved but not loaded.
  auto back = mnsConvertJsonObjToMacroInfo(written);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->creationTime.isValid());
  EXPECT_TRUE(back->mergeConfigurations.empty());
}

// A JSON value from its text.
QJsonValue j(const std::string& text) {
  // The brackets let a bare value such as null or "3" be parsed, since a JSON document in Qt has
  // an array or object at its top. Text that does not parse yields an empty array, and at(0) is
  // then undefined.
  return QJsonDocument::fromJson(QByteArray::fromStdString("[" + text + "]")).array().at(0);
}

// The base object of the cases below with one key replaced (an undefined value removes it).
std::string macroWith(const char* key, const QJsonValue& value) {
  // Parsed anew on every call, so a change made for one row never reaches another.
  QJsonObject o = parseObject(kMergedMacro);
  // The steps go before the key is set, so a row that replaces MergeConfigurations gets its own
  // value back. The other rows carry no steps at all, and the accepted ones show that this key may
  // be missing.
  o.remove("MergeConfigurations");
  if (value.isUndefined()) o.remove(key);
  else o.insert(key, value);
  return compact(o);
}

TEST_F(MnsTest, MacroRecordReaderRules) {
  // The text is held by value because macroWith returns a temporary; a plain pointer into it would
  // dangle once the table is built.
  struct Row {
    std::string json;
    const char* error;  // null: accepted
  };
  // A missing Name or Shortcut is accepted, but a Name that is present and null is not, and
  // CreationTime must be there. LoopDuration 4294967296 is two to the power of 32: cut down to 32
  // bits it would pass as 0, so it has to be refused by range. An error inside a merge step
  // refuses the whole macro.
  const Row rows[] = {
      {macroWith("Name", QJsonValue::Undefined), nullptr},
      {macroWith("Shortcut", QJsonValue::Undefined), nullptr},
      {macroWith("Name", j("null")), "json value Name: Not defined"},
      {macroWith("CreationTime", QJsonValue::Undefined), "json value CreationTime: Not defined"},
      {macroWith("LoopIterations", j("\"3\"")), "json value LoopIterations: Invalid type 3 expected Double"},
      {macroWith("RestartPlayer", j("0")), "json value RestartPlayer: Invalid type 2 expected Bool"},
      {macroWith("MergeConfigurations", j("{}")), "json value MergeConfigurations: Invalid type 5 expected Array"},
      {macroWith("LoopDuration", j("4294967296")), "json value LoopDuration: Out of range"},
      {macroWith("MergeConfigurations",
                 j(R"([{"Acceleration":1,"LoopInterval":0,"LoopIterations":1,"MacrosToRun":[]}])")),
       "json value DelayNextScript: Not defined"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    lkvtest::LogCapture log;
    const bool accepted = mnsConvertJsonObjToMacroInfo(parseObject(r.json)) != nullptr;
    EXPECT_EQ(accepted, r.error == nullptr);
    if (r.error) {
      EXPECT_TRUE(log.contains(XLOG_E, r.error));
    }
  }

  // Loop counts round as event numbers do, so 2.5 becomes 3.
  auto rounded = mnsConvertJsonObjToMacroInfo(parseObject(macroWith("LoopIterations", j("2.5"))));
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->loopNumber, 3);
  // An unknown loop type is no error: the macro loads with kMnsLoopTillLoopNumber, the type a new
  // macro also writes.
  auto lower = mnsConvertJsonObjToMacroInfo(parseObject(macroWith("LoopType", j("\"tilltime\""))));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->loopType, kMnsLoopTillLoopNumber);
  // Text that is no date still loads and leaves the time invalid; only a missing key is refused.
  auto noTime = mnsConvertJsonObjToMacroInfo(parseObject(macroWith("CreationTime", j("\"yesterday\""))));
  ASSERT_TRUE(noTime);
  EXPECT_FALSE(noTime->creationTime.isValid());

  // A speed that is no positive number plays at normal speed.
  for (const double speed : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    lkvtest::LogCapture log;
    QJsonObject o = parseObject(kMergedMacro);
    // The speed is set on the object itself because JSON text has no spelling for infinity or NaN.
    o.insert("Acceleration", speed);
    auto info = mnsConvertJsonObjToMacroInfo(o);
    ASSERT_TRUE(info) << speed;
    EXPECT_EQ(info->acceleration, 1.0) << speed;
    // The replaced speed is logged as a warning, not an error, since the macro is still accepted.
    EXPECT_TRUE(log.contains(XLOG_W, "acceleration")) << speed;
  }

  // A step's name that is no text is an empty name.
  auto merge = mnsConvertJsonObjToMergeConfigration(parseObject(
      R"({"Acceleration":1,"DelayNextScript":0,"LoopInterval":0,"LoopIterations":1,"MacrosToRun":["a",5]})"));
  ASSERT_TRUE(merge);
  // The 5 keeps its place as an empty entry instead of being dropped, so the list still has two
  // names.
  EXPECT_EQ(merge->macrosToRun->stringList(), (QStringList{"a", ""}));
}

}  // namespace
}  // namespace mnstest
