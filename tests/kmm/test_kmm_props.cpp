// The editable controls' Qt properties: their meta-objects as QML sees them, what every write stores,
// marks and announces, key texts in and out, QML's element assignment and the file round trip.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
// Its raw strings would lose moc its place.
#ifndef Q_MOC_RUN
#include "kmm_test_env.h"
#endif

namespace json = boost::json;

namespace {

// One expected property. Both texts are compared as C strings with what the meta-object reports,
// so the type must be spelled as `typeName()` gives it, such as "QStringList".
struct PropertyRow {
  const char* name;
  const char* type;
};

// What one control class must expose. The two orders are kept apart because they differ: Dpad
// declares `gamepadStick` before `dpadTitle`, but its signals come the other way round. Zoom even
// has a `radius` signal with no property beside it.
struct ClassRow {
  // Its address also serves as the class's identity where a test treats one class differently, as
  // with mouse zoom and Zoom.
  const QMetaObject* meta;
  std::vector<PropertyRow> properties;  // in declaration order
  // The test appends "Changed" to each stem, so "x y" stands for `xChanged` and `yChanged`.
  const char* signalOrder;              // notify signals' stems, space-separated
};

// clang-format off
const std::vector<ClassRow>& classTable() {
  // Built on the first call and shared by the tests that walk it. A new property needs an entry in
  // the property list and its stem in the signal text, each at its own declared place.
  static const std::vector<ClassRow> rows = {
    {&KmmControlTap::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"key", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y key showOnOverlay"},
    {&KmmControlTapRepeat::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"key", "QStringList"}, {"count", "int"}, {"delay", "int"}, {"repeatUntilKeyUp", "bool"}, {"showOnOverlay", "bool"}},
     "x y key count delay repeatUntilKeyUp showOnOverlay"},
    {&KmmControlSwipe::staticMetaObject, {{"x1", "double"}, {"y1", "double"}, {"x2", "double"}, {"y2", "double"}, {"speed", "double"}, {"hold", "bool"}, {"key", "QStringList"}, {"showOnOverlay", "bool"}},
     "x1 y1 x2 y2 speed hold key showOnOverlay"},
    {&KmmControlScroll::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"speed", "double"}, {"amplitude", "double"}, {"override", "bool"}, {"showOnOverlay", "bool"}},
     "x y speed amplitude override showOnOverlay"},
    {&KmmControlScript::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"key", "QStringList"}, {"commands", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y key commands showOnOverlay"},
    {&KmmControlDpad::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"radius", "double"}, {"radius1", "double"}, {"radius2", "double"}, {"deadzoneRadius", "double"}, {"speed", "double"}, {"activationSpeed", "double"}, {"activationTime", "int"}, {"keyUp", "QStringList"}, {"keyDown", "QStringList"}, {"keyLeft", "QStringList"}, {"keyRight", "QStringList"}, {"keySpeedModifier1", "QStringList"}, {"keySpeedModifier2", "QStringList"}, {"gamepadStick", "QString"}, {"dpadTitle", "QString"}, {"showOnOverlay", "bool"}},
     "x y radius radius1 radius2 deadzoneRadius speed activationSpeed activationTime keyUp keyDown keyLeft keyRight keySpeedModifier1 keySpeedModifier2 dpadTitle gamepadStick showOnOverlay"},
    {&KmmControlEdgeScroll::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"xVelocity", "double"}, {"yVelocity", "double"}, {"xActiveMargin", "double"}, {"yActiveMargin", "double"}, {"speedUpFactor", "double"}, {"resetDelay", "int"}, {"speedUpWaitTime", "int"}, {"edgeScrollEnabled", "bool"}, {"showOnOverlay", "bool"}},
     "x y xVelocity yVelocity xActiveMargin yActiveMargin speedUpFactor resetDelay speedUpWaitTime edgeScrollEnabled showOnOverlay"},
    {&KmmControlFreeLook::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"sensitivity", "double"}, {"speed", "double"}, {"deviceType", "int"}, {"delay", "int"}, {"mouseAcceleration", "bool"}, {"key", "QStringList"}, {"keyUp", "QStringList"}, {"keyDown", "QStringList"}, {"keyLeft", "QStringList"}, {"keyRight", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y sensitivity speed deviceType delay mouseAcceleration key keyUp keyDown keyLeft keyRight showOnOverlay"},
    {&KmmControlMOBADpad::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"originX", "double"}, {"originY", "double"}, {"cancelX", "double"}, {"cancelY", "double"}, {"radius", "double"}, {"speed", "double"}, {"charSpeed", "double"}, {"isCancelSkillEnabled", "bool"}, {"keyMove", "QString"}, {"keyCancel", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y originX originY cancelX cancelY keyCancel radius speed charSpeed keyMove isCancelSkillEnabled showOnOverlay"},
    {&KmmControlMOBASkill::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"originX", "double"}, {"originY", "double"}, {"cancelX", "double"}, {"cancelY", "double"}, {"radius", "double"}, {"minSwipeRadius", "double"}, {"deadzoneRadius", "double"}, {"speed", "double"}, {"cancelSpeed", "double"}, {"isCancelSkillEnabled", "bool"}, {"stopMOBADpad", "bool"}, {"advancedMode", "bool"}, {"autocastEnabled", "bool"}, {"keyActivate", "QStringList"}, {"keyAutocastToggle", "QStringList"}, {"keyCancel", "QStringList"}, {"gamepadStick", "QString"}, {"showOnOverlay", "bool"}},
     "x y originX originY cancelX cancelY radius minSwipeRadius speed cancelSpeed keyActivate keyAutocastToggle keyCancel deadzoneRadius gamepadStick isCancelSkillEnabled stopMOBADpad advancedMode autocastEnabled showOnOverlay"},
    {&KmmControlMouseZoom::staticMetaObject, {{"x1", "double"}, {"y1", "double"}, {"x2", "double"}, {"y2", "double"}, {"speed", "double"}, {"amplitude", "double"}, {"override", "bool"}, {"keyModifier", "QStringList"}, {"showOnOverlay", "bool"}},
     "x1 y1 x2 y2 speed amplitude override keyModifier showOnOverlay"},
    {&KmmControlPan::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"lookAroundX", "double"}, {"lookAroundY", "double"}, {"lButtonX", "double"}, {"lButtonY", "double"}, {"sensitivity", "double"}, {"sensitivityRatioY", "double"}, {"tweaks", "int"}, {"isLookAroundEnabled", "bool"}, {"isShootOnClickEnabled", "bool"}, {"mouseAcceleration", "bool"}, {"keyStartStop", "QStringList"}, {"keySuspend", "QStringList"}, {"keyLookAround", "QStringList"}, {"keyAction", "QString"}, {"gamepadStick", "QString"}, {"showOnOverlay", "bool"}},
     "x y lookAroundX lookAroundY lButtonX lButtonY sensitivity sensitivityRatioY tweaks isLookAroundEnabled isShootOnClickEnabled mouseAcceleration keyStartStop keySuspend keyLookAround keyAction gamepadStick showOnOverlay"},
    {&KmmControlRotate::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"radius", "double"}, {"startingAngle", "double"}, {"speed", "int"}, {"activationTime", "int"}, {"tweaks", "int"}, {"keyClock", "QStringList"}, {"keyAntiClock", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y radius startingAngle speed activationTime tweaks keyClock keyAntiClock showOnOverlay"},
    {&KmmControlTilt::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"radius", "double"}, {"speed", "double"}, {"maxAngle", "double"}, {"autoReset", "bool"}, {"keyUp", "QStringList"}, {"keyDown", "QStringList"}, {"keyLeft", "QStringList"}, {"keyRight", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y radius speed maxAngle autoReset keyUp keyDown keyLeft keyRight showOnOverlay"},
    {&KmmControlZoom::staticMetaObject, {{"x", "double"}, {"y", "double"}, {"x1", "double"}, {"y1", "double"}, {"x2", "double"}, {"y2", "double"}, {"speed", "double"}, {"amplitude", "double"}, {"acceleration", "double"}, {"mode", "int"}, {"resetDelay", "int"}, {"override", "bool"}, {"keyIn", "QStringList"}, {"keyOut", "QStringList"}, {"keyModifier", "QStringList"}, {"showOnOverlay", "bool"}},
     "x y x1 y1 x2 y2 radius speed amplitude acceleration mode override keyIn keyOut keyModifier resetDelay showOnOverlay"},
  };
  return rows;
}
// clang-format on

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Runs of blanks count as one separator. After the last word `end` is npos: `substr` clamps the
  // huge length to the rest of the text, and the search from npos then finds nothing, which ends
  // the loop. "x y" gives "x" from 0 to 1, then "y" from 2 to the end.
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    const size_t end = text.find(' ', at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Cuts the ten-character class prefix to get the type name `createDefault` takes: "KmmControlTap"
// becomes "Tap". It relies on the class name starting with that prefix; nothing here checks it.
std::string typeOf(const QMetaObject* meta) { return std::string(meta->className()).substr(strlen("KmmControl")); }

// A new control as the editor makes it (the editor offers no mouse zoom).
std::unique_ptr<KmmControl> makeControl(const QMetaObject* meta) {
  if (meta == &KmmControlMouseZoom::staticMetaObject) return std::make_unique<KmmControlMouseZoom>();
  // The result may be null for a type the factory does not make, so the caller asserts on it
  // before use.
  return KmmControl::createDefault(typeOf(meta));
}

// A running counter shared by the whole process. Tests compare differences of it, so what earlier
// tests added does not matter.
uint64_t marks() { return kmmCtx().editorDirtyMarks; }

// Counts the emissions of one notify signal and the editor marks made before the last one.
class Recorder : public QObject {
  Q_OBJECT

 public:
  Recorder(QObject* control, const QMetaProperty& property) {
    // The signal is known only at run time, so both ends are connected as meta-methods. `hit()` is
    // looked up by its text: renaming the slot without changing the string would leave the
    // recorder unconnected and its count at 0. Both objects live in one thread, so the slot runs
    // inside the setter, before the write returns.
    QObject::connect(control, property.notifySignal(), this, staticMetaObject.method(staticMetaObject.indexOfSlot("hit()")));
  }
  int emitted = 0;
  // Overwritten at each emission and 0 until the first, so it means something only when `emitted`
  // is not 0.
  uint64_t marksAtEmit = 0;

 public slots:
  void hit() {
    ++emitted;
    // Taken while the setter is still running. A mark made after the signal is missing from this
    // number, which is how `write` detects the wrong order.
    marksAtEmit = marks();
  }
};

}  // namespace

TEST(KmmControlProperties, MetaObjectsAreThePropertyTables) {
  // Guards against a row dropped from the table, which would otherwise just leave that class
  // untested.
  ASSERT_EQ(classTable().size(), 15u);
  for (const ClassRow& row : classTable()) {
    const QMetaObject* meta = row.meta;
    SCOPED_TRACE(meta->className());
    // A Q_OBJECT in a base between the control and QObject would show up here. That base's
    // properties would also lie below `propertyOffset()` and escape the count that follows.
    EXPECT_EQ(meta->superClass(), &QObject::staticMetaObject) << "the control bases add nothing QML sees";
    // The offset skips what QObject itself brings, such as `objectName`. This has to stop the test
    // on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), int(row.properties.size()));
    for (size_t i = 0; i < row.properties.size(); ++i) {
      const QMetaProperty p = meta->property(meta->propertyOffset() + int(i));
      EXPECT_STREQ(p.name(), row.properties[i].name);
      EXPECT_STREQ(p.typeName(), row.properties[i].type) << p.name();
      EXPECT_TRUE(p.isReadable() && p.isWritable() && p.hasNotifySignal()) << p.name();
      // Ties each property to its own signal: `x` must announce through `xChanged`, not through a
      // signal shared with another property.
      EXPECT_EQ(p.notifySignal().name().toStdString(), std::string(p.name()) + "Changed");
      EXPECT_TRUE(p.isDesignable() && p.isScriptable() && p.isStored()) << p.name();
      EXPECT_FALSE(p.isConstant() || p.isFinal() || p.isResettable() || p.isUser()) << p.name();
    }
    std::vector<std::string> signalNames;
    // Covers the class's own methods only. Each must be a signal without parameters, so a slot or
    // invokable added to a control fails here until the test is changed.
    for (int m = meta->methodOffset(); m < meta->methodCount(); ++m) {
      const QMetaMethod method = meta->method(m);
      EXPECT_EQ(method.methodType(), QMetaMethod::Signal) << method.methodSignature().toStdString();
      EXPECT_EQ(method.parameterCount(), 0);
      signalNames.push_back(method.name().toStdString());
    }
    std::vector<std::string> want;
    for (const std::string& stem : words(row.signalOrder)) want.push_back(stem + "Changed");
    // Compares order as well as names, so moving a signal declaration fails just as a missing one
    // does.
    EXPECT_EQ(signalNames, want);
  }
}

namespace {

// One write: what reads back, how often the notify signal came and how many marks the write made.
struct Written {
  // May differ from the value written, because key texts are brought to a standard spelling on the
  // way in.
  QVariant read;
  int emitted = 0;
  uint64_t marks = 0;
  // Stays true when no signal came, so it says something only together with `emitted`.
  bool markedFirst = true;  // every mark was made before the signal
};

// Writes through the meta-object as QML would, with a fresh recorder for each write. The
// recorder's connection ends with it on return, so counts never run over into the next write.
Written write(QObject* control, const QMetaProperty& property, const QVariant& value) {
  Recorder recorder(control, property);
  const uint64_t before = marks();
  // Must hold even for a value the setter refuses: refusal shows as an unchanged property without
  // signal or mark, not as a failed write.
  EXPECT_TRUE(property.write(control, value)) << property.name();
  Written w{property.read(control), recorder.emitted, marks() - before, true};
  // If the counter at the last emission equals the counter now, no mark followed the signal. With
  // 5 marks before a write and 6 after it, the slot must have seen 6.
  if (w.emitted) w.markedFirst = recorder.marksAtEmit == marks();
  return w;
}

// A key list as written and the list that must read back from it.
struct KeyCase {
  QStringList texts;
  QStringList read;
};

// Blanks and letter case are evened out, and a list shorter than two is filled up with empty
// texts. A lone "+" becomes empty, a trailing "+" is dropped, and an unknown name turns into
// "Undefined". A third key is kept, so two is a minimum and not a limit.
const std::vector<KeyCase> kKeyCases = {
    {{"Ctrl+Space"}, {"Ctrl + Space", ""}},
    {{" Ctrl +Space "}, {"Ctrl + Space", ""}},
    {{"ctrl + space", "GamepadA"}, {"Ctrl + Space", "GamepadA"}},
    {{"", "+"}, {"", ""}},
    {{"Ctrl + "}, {"Ctrl", ""}},
    {{"Nope"}, {"Undefined", ""}},
    {{"A", "B", "C"}, {"A", "B", "C"}},
};

}  // namespace

TEST(KmmControlProperties, EveryWriteStoresMarksAndAnnouncesAsItsKindSays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const ClassRow& row : classTable()) {
    for (int i = row.meta->propertyOffset(); i < row.meta->propertyCount(); ++i) {
      // A new control for each property, so that no earlier write can change the starting value or
      // cause a signal.
      const auto control = makeControl(row.meta);
      ASSERT_TRUE(control) << row.meta->className();
      const QMetaProperty p = row.meta->property(i);
      const std::string name = p.name();
      SCOPED_TRACE(std::string(row.meta->className()) + "::" + name);
      const QVariant old = p.read(control.get());
      // Zoom's own position is the editor's only: moving it marks nothing.
      const uint64_t mark = row.meta == &KmmControlZoom::staticMetaObject && (name == "x" || name == "y") ? 0 : 1;
      // Takes the expected reading separately from the value, since " f1 " is written but "F1" is
      // read. A single write must give exactly one signal, also where it makes no mark.
      const auto expectChange = [&](const QVariant& value, const QVariant& read) {
        const Written w = write(control.get(), p, value);
        EXPECT_EQ(w.read, read);
        EXPECT_EQ(w.emitted, 1);
        EXPECT_EQ(w.marks, mark);
        EXPECT_TRUE(w.markedFirst);
      };
      // Checks only for silence, not for the stored value. Where a refused value must leave the
      // old one in place, the caller reads the property again.
      const auto expectNothing = [&](const QVariant& value) {
        const Written w = write(control.get(), p, value);
        EXPECT_EQ(w.emitted, 0);
        EXPECT_EQ(w.marks, 0u);
      };
      switch (p.userType()) {
        case QMetaType::Double:
          expectNothing(old);
          // The sum must read back exactly, so a setter that clamps or rounds would fail. The same
          // value written again must then be silent.
          expectChange(old.toDouble() + 1.5, old.toDouble() + 1.5);
          expectNothing(old.toDouble() + 1.5);
          // The first pass replaces a number and the second a NaN, and both must announce because
          // the setter's comparison finds NaN unequal to itself. For the same reason the reading
          // is tested with `isnan` instead of through `expectChange`.
          for (int n = 0; n < 2; ++n) {
            const Written w = write(control.get(), p, nan);
            EXPECT_TRUE(std::isnan(w.read.toDouble()));
            EXPECT_EQ(w.emitted, 1) << "a NaN never equals the stored value";
          }
          break;
        case QMetaType::Int:
          expectNothing(old);
          // Applies to `mode`, `tweaks` and `deviceType` too: the setter stores whatever number it
          // gets and does not limit it to a known set.
          expectChange(old.toInt() + 3, old.toInt() + 3);
          expectNothing(old.toInt() + 3);
          break;
        case QMetaType::Bool:
          expectNothing(old);
          expectChange(!old.toBool(), !old.toBool());
          expectNothing(!old.toBool());
          break;
        case QMetaType::QString:
          // These two have the same Qt type as plain texts, so only the name tells them apart. A
          // new single-key property has to be added here, or it will be tested as plain text.
          if (name == "keyMove" || name == "keyAction") {
            // One key's name: a name the key vocabulary does not know is refused (the control would
            // not run), a known one is stored in the vocabulary's spelling.
            expectNothing(old);
            // Stricter than the key lists: a combination such as "Ctrl + Space" and the word
            // "Undefined" are turned down here, while a list stores both.
            for (const char* refused : {"Left click", "Ctrl + Space", "", "  ", "Undefined"}) {
              SCOPED_TRACE(refused);
              expectNothing(QString::fromUtf8(refused));
              EXPECT_EQ(p.read(control.get()), old);
            }
            expectChange(QStringLiteral(" f1 "), QStringLiteral("F1"));
            // The comparison is against the stored spelling, so after " f1 " was stored as "F1",
            // writing "F1" is no change.
            expectNothing(QStringLiteral("F1"));
            expectChange(QStringLiteral("MouseMButton"), QStringLiteral("MouseMButton"));
            break;
          }
          // Plain texts (stick names, titles) are kept as written.
          expectNothing(old);
          // The uneven blank must survive. A key list would have made "Ctrl + Space" of the same
          // text.
          expectChange(QStringLiteral("Ctrl +Space"), QStringLiteral("Ctrl +Space"));
          expectNothing(QStringLiteral("Ctrl +Space"));
          expectChange(QStringLiteral("Stick \u00e4"), QStringLiteral("Stick \u00e4"));
          break;
        case QMetaType::QStringList:
          // A list of script lines, not of keys: outer blanks, a tab and an empty line must all
          // come back untouched.
          if (name == "commands") {
            const QStringList lines = {" tap 10 20 ", "", "wait 5\t"};
            expectChange(lines, lines);
            expectChange(lines, lines);  // no comparison: the same lines announce again
            break;
          }
          // The cases run one after another on the same control, so each starts from the result of
          // the one before. That is harmless because a key list announces on every write, equal or
          // not.
          for (const KeyCase& c : kKeyCases) {
            SCOPED_TRACE(c.texts.join('|').toStdString());
            expectChange(c.texts, c.read);
            // Writing back what was read must give the same list again. {"Nope"} reads as
            // {"Undefined", ""}, and storing that must not alter it further. QML depends on this
            // when it returns a whole list after changing one element.
            expectChange(c.read, c.read);
          }
          break;
        default:
          // A property of a new type fails here instead of passing unchecked, until its rules get
          // a case of their own.
          ADD_FAILURE() << "unexpected type " << p.typeName();
      }
    }
  }
}

TEST(KmmControlProperties, QmlElementAssignmentWritesTheWholeListBack) {
  // Comes first because the QML engine needs an application object.
  kmmtest::guiApp();
  QQmlEngine engine;
  KmmControlDpad dpad;
  dpad.setKeyUp({"W", "GamepadDpadUp"});
  QQmlContext context(engine.rootContext());
  // As the context object, the control's properties can be named bare, as the reading expression
  // does with `keyUp[0]`. The context property `c` gives the assignment an object to write
  // through.
  context.setContextObject(&dpad);
  context.setContextProperty(QStringLiteral("c"), &dpad);
  // Connected after the first `setKeyUp`, so only the assignment made from QML is counted.
  Recorder recorder(&dpad, dpad.metaObject()->property(dpad.metaObject()->indexOfProperty("keyUp")));
  // QML reads the list, replaces element 1 and calls the setter with the whole list. Hence one
  // signal, and "W" at index 0 must still be there.
  QQmlExpression assign(&context, nullptr, QStringLiteral("c.keyUp[1] = \"GamepadA\""));
  assign.evaluate();
  ASSERT_FALSE(assign.hasError()) << assign.error().toString().toStdString();
  EXPECT_EQ(dpad.keyUp(), (QStringList{"W", "GamepadA"}));
  EXPECT_EQ(recorder.emitted, 1);
  QQmlExpression read(&context, nullptr, QStringLiteral("keyUp[0] + \"|\" + keyUp[1]"));
  EXPECT_EQ(read.evaluate().toString(), QStringLiteral("W|GamepadA"));
}

TEST(KmmControlProperties, ChangesSurviveTheWriterAndTheReader) {
  KmmControlDpad dpad;
  dpad.setKeyUp({"W", "GamepadDpadUp"});
  dpad.setKeyLeft({"Shift + A"});
  dpad.setRadius(12.5);
  dpad.setActivationTime(40);
  dpad.setDpadTitle(QStringLiteral("Move"));
  dpad.setShowOnOverlay(false);
  const json::object out = dpad.toJson().as_object();
  // The file has no list for keys: the first text goes under the plain name and the second under
  // the name with "_alt1".
  EXPECT_EQ(out.at("KeyUp"), "W");
  EXPECT_EQ(out.at("KeyUp_alt1"), "GamepadDpadUp");
  EXPECT_EQ(out.at("KeyLeft"), "Shift + A");
  // The second key is written even when there is none, as an empty text, because the setter
  // already filled the list up to two.
  EXPECT_EQ(out.at("KeyLeft_alt1"), "");
  // File names need not follow the property names: `radius` is saved as "XRadius".
  EXPECT_EQ(out.at("XRadius"), 12.5);
  const auto back = KmmControl::fromJson(out);
  // Read by name through the meta-object, since `back` is only known as the base type.
  for (const char* name : {"keyUp", "keyLeft", "radius", "activationTime", "dpadTitle", "showOnOverlay"})
    EXPECT_EQ(back->property(name), dpad.property(name)) << name;

  KmmControlScript script;
  script.setCommands({" tap 1 2", "wait 10 "});
  script.setKey({"F", "GamepadB"});
  const auto scriptBack = KmmControl::fromJson(script.toJson());
  // The leading and trailing blanks must outlive the file as well as the setter.
  EXPECT_EQ(scriptBack->property("commands").toStringList(), (QStringList{" tap 1 2", "wait 10 "}));
  EXPECT_EQ(scriptBack->property("key").toStringList(), (QStringList{"F", "GamepadB"}));

  KmmControlZoom zoom;
  zoom.setX(40);
  zoom.setAmplitude(7);
  zoom.setKeyIn({"OemPlus", "GamepadRTrigger"});
  const json::value zoomJson = zoom.toJson();
  // Both spellings are checked because Zoom's own position must not reach the file at all. The 40
  // set above is therefore lost, and the control read back starts at 0.
  EXPECT_FALSE(zoomJson.as_object().contains("x") || zoomJson.as_object().contains("X"));
  const auto zoomBack = KmmControl::fromJson(zoomJson);
  EXPECT_EQ(zoomBack->property("amplitude").toDouble(), 7.0);
  EXPECT_EQ(zoomBack->property("x").toDouble(), 0.0);
  EXPECT_EQ(zoomBack->property("keyIn").toStringList(), (QStringList{"OemPlus", "GamepadRTrigger"}));
}

// A count, delay, time or radius the editor stores is saved and read back as stored, however large.
TEST(KmmControlProperties, LargeCountsTimesAndRadiiReadBackAsStored) {
  // The variant's type matters as much as its number: radii are given as doubles and counts and
  // times as ints, matching the property each one is written to.
  struct Case {
    const char* type;
    const char* property;
    QVariant value;
  } cases[] = {
      {"TapRepeat", "count", 2000},
      {"TapRepeat", "delay", 7200000},
      {"Dpad", "activationTime", 2147483647},
      {"Dpad", "radius", 150000.0},
      {"Dpad", "deadzoneRadius", 1e9},
      {"Rotate", "activationTime", 3600001},
      {"EdgeScroll", "resetDelay", 3600001},
      {"EdgeScroll", "speedUpWaitTime", 86400000},
      {"FreeLook", "delay", 3600001},
      {"Tilt", "radius", 100001.0},
      {"MOBASkill", "minSwipeRadius", 200000.0},
      {"Zoom", "resetDelay", 3600001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.property);
    std::unique_ptr<KmmControl> control = KmmControl::createDefault(c.type);
    ASSERT_TRUE(control);
    // `setProperty` returns false for a name the class does not declare and adds a dynamic
    // property instead. The assertion catches a mistyped name in the table before the round trip.
    ASSERT_TRUE(control->setProperty(c.property, c.value));
    const auto back = KmmControl::fromJson(control->toJson());
    ASSERT_TRUE(back);
    // 2147483647 is the largest 32-bit int, so a reader that capped the time or added to it would
    // return another number here.
    EXPECT_EQ(back->property(c.property), c.value) << back->property(c.property).toString().toStdString();
  }
}

// A new Pan holds the re-centring box, dead zone and activation wiggle a file without them reads, and
// keeps them through a save: they are written, so the definition's zeros would have stayed for good
// (and switched those parts of the pan off).
TEST(KmmControlProperties, ANewPanStartsWithTheWorkingPanValues) {
  std::unique_ptr<KmmControl> made = KmmControl::createDefault("Pan");
  ASSERT_TRUE(made);
  const auto back = KmmControl::fromJson(made->toJson());
  ASSERT_TRUE(back);
  // The new control and its reloaded copy must both hold the values, so a default that is right in
  // memory but changed by saving fails too.
  for (KmmControl* c : {made.get(), back.get()}) {
    // Reads the wrapped data directly, because these fields have no Qt property on Pan. The cast
    // to a reference throws if the factory or the reader made another type.
    const ImapControlPan& d = dynamic_cast<KmmControlPan&>(*c).control;
    // Gathered in one vector, with the integer time cast to double, so that a failure prints all
    // seven numbers. The order is dead zone 14, left and right 250, top and bottom 1000, speed 10,
    // activation time 40.
    EXPECT_EQ(std::vector<double>({d.DeadzoneRadius, d.Left, d.Right, d.Top, d.Bottom, d.Speed, double(d.ActivationTimeMs)}),
              std::vector<double>({14, 250, 250, 1000, 1000, 10, 40}));
  }
}

#include "test_kmm_props.moc"
