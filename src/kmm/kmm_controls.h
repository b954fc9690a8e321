// The editor-side controls of a scheme: one Qt object per control, holding its input-mapping
// definition by value. The leaves the key-mapping editor edits show each field a view needs as a Qt
// property with a change signal. A write of a number, a flag or a text equal to the stored value
// changes nothing; any other write stores the value, marks the editor's data changed and then
// announces the change. Key lists and command lines are stored and announced on every write.
// Positions are in the scheme file's units (percent of the game view).
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <boost/json/value.hpp>

#include "imap/imap.h"

// ---- Controls ------------------------------------------------------------------------------------------

// The Qt object of a control. Never parented: the scheme (or the editor) that holds a control deletes it.
struct KmmControlBase : public QObject {
  KmmControlBase() = default;
  // A copy is a new object of its own, without parent.
  KmmControlBase(const KmmControlBase&) : QObject() {}
  // A QObject cannot be assigned, so every control type derived from here cannot be either. To
  // replace a control's content, write its fields or put a clone in its place.
  KmmControlBase& operator=(const KmmControlBase&) = delete;
};

// Abstract base that lets a holder handle controls without knowing their leaf type: it carries the
// guidance members itself and leaves copying and access to the definition to the leaf. It has no
// Q_OBJECT, so qobject_cast cannot target it; dynamic_cast can, since the type is polymorphic.
struct KmmControl : public KmmControlBase {
  KmmControl() = default;
  // The guidance members of a control object.
  explicit KmmControl(const boost::json::value& control);
  // Copies the guidance members; the QObject part starts new through KmmControlBase, so a copy has
  // none of the source's signal connections.
  KmmControl(const KmmControl&) = default;

  // The control object of a scheme file: "$type", "Type", the definition's members, the type's own,
  // then "GuidanceCategory" and "Guidance". Here: the last two only.
  virtual boost::json::value toJson() const;
  // Gives a copy of the same leaf type, with its definition, guidance and own fields, even where
  // the caller knows it as a KmmControl. The caller owns the result.
  virtual std::unique_ptr<KmmControl> clone() const = 0;
  // The embedded definition; the same pointer for the object's whole life.
  virtual ImapControl* getImapControl() = 0;

  // The control of a control object, chosen by its "Type" (exact case). An unknown type logs
  // "Ignoring unknown Control type {}" and gives null; every JSON error is raised.
  static std::unique_ptr<KmmControl> fromJson(const boost::json::value& control);
  // A new control of the editor's 14 creatable types; null for any other name.
  static std::unique_ptr<KmmControl> createDefault(const std::string& type);

  // Neither guidance member has a setter or a signal here, so code that changes one has to call
  // kmmSetEditorDirty() itself.
  QString GuidanceCategory;
  std::map<std::string, std::string> Guidance;
};

// Starts a control object: "$type" (the type and the product name), "Type" and the members of the
// definition's object in their order. "not an object" when the definition wrote something else.
boost::json::object kmmControlJsonStart(const char* type, const boost::json::value& definition);
// Appends (or replaces in place) the members of `part`, an object.
void kmmControlJsonAppend(boost::json::object& out, const boost::json::value& part);

// One leaf: the definition `Def` of type `Leaf::kType` held by value.
template <class Leaf, class Def>
struct KmmControlOf : public KmmControl {
  // Leaves the definition at its own defaults. A leaf that needs other starting values sets them
  // in its own default constructor, as KmmControlPan does.
  KmmControlOf() = default;
  // Both parts read the same object: the base takes the guidance, then the definition takes its
  // members. When either throws, what was already built is destroyed and no half-filled control
  // gets out.
  explicit KmmControlOf(const boost::json::value& json) : KmmControl(json), control(json) {}
  KmmControlOf(const KmmControlOf&) = default;

  // Builds the object in three layers: type and definition, the leaf's own members, guidance. A
  // later layer that repeats a name replaces the value at its old position, so the order of these
  // calls decides both the member order and which value wins.
  boost::json::value toJson() const override {
    boost::json::object out = kmmControlJsonStart(Leaf::kType, control.toJson());
    // Resolved at compile time through the leaf type, so a writeOwn() declared in the leaf is used
    // in place of the empty one below without being virtual. It has to be public and const to be
    // callable from here.
    static_cast<const Leaf&>(*this).writeOwn(out);
    // The qualified name calls the base version directly; a plain toJson() would call this
    // override again without end.
    kmmControlJsonAppend(out, KmmControl::toJson());
    return out;
  }
  std::unique_ptr<KmmControl> clone() const override {
    // Runs the leaf's copy constructor, so fields declared in the leaf, such as the zoom's
    // Amplitude, are copied too. A class derived further from a leaf would be cut down to that
    // leaf unless it overrides this.
    return std::make_unique<Leaf>(static_cast<const Leaf&>(*this));
  }
  // The definition lives inside this object, so the pointer dies with it. Writing through it
  // bypasses the property setters: no signal is sent and the editor is not marked dirty, so the
  // caller has to take care of both.
  ImapControl* getImapControl() override { return &control; }
  // Members of the leaf itself, written after the definition's; most leaves have none.
  void writeOwn(boost::json::object&) const {}

  // The property macros read and write its fields and toJson() saves it. A direct write here is as
  // silent as one through getImapControl().
  Def control;
};

// Defines a whole leaf from one word. State gives KmmControlState, holding an ImapControlState,
// with kType "State", so the word has to be both the type's name in the scheme file and the ending
// of the definition's name. Without Q_OBJECT the leaf adds nothing that QML could see. The closing
// semicolon comes from the place of use.
#define KMM_CONTROL_LEAF(Type)                                                 \
  struct KmmControl##Type : public KmmControlOf<KmmControl##Type, ImapControl##Type> { \
    static constexpr const char* kType = #Type;                                \
    using KmmControlOf::KmmControlOf;                                          \
  }
// Leaves the editor has no view for: no properties.
KMM_CONTROL_LEAF(State);
// These leaves still read, copy and write their definition like the editable ones, because
// KmmControlOf does that work; what they lack is properties and signals.
KMM_CONTROL_LEAF(SendOriginalKeys);
KMM_CONTROL_LEAF(DontForwardKeys);
KMM_CONTROL_LEAF(Alias);
KMM_CONTROL_LEAF(Callback);
KMM_CONTROL_LEAF(LockCursor);
KMM_CONTROL_LEAF(NativeCursor);
KMM_CONTROL_LEAF(GenericSwipe);
#undef KMM_CONTROL_LEAF

// ---- Editable properties ---------------------------------------------------------------------------------

void kmmSetEditorDirty();

// One text per combination of the list ("Ctrl + Space"; an empty combination gives "").
QStringList kmmKeyListToTexts(const ImapKeyList& list);
// Each text read as one combination (any case and spacing, empty pieces dropped). The file keeps a
// keyboard and a gamepad binding of every key field, so the list has at least two combinations;
// missing ones are empty, and texts past the second stay in memory only.
ImapKeyList kmmKeyListFromTexts(const QStringList& texts);
QStringList kmmLinesToTexts(const std::vector<std::string>& lines);
// Nothing is padded here, unlike in key lists: an empty list gives no lines at all.
std::vector<std::string> kmmLinesFromTexts(const QStringList& texts);

// The path for numbers and flags. Field and value both deduce T, so a property whose type differs
// from its field, such as an int property on a double field, fails to compile instead of
// converting silently. No range is checked: what the caller passes is what gets stored.
template <class C, class T>
void kmmPropWrite(C* self, T& field, T value, void (C::*changed)(), bool markDirty = true) {
  // Returning here ends the echo of a two-way binding: a view writes 40, the signal makes it write
  // 40 again, and the second write announces nothing. The comparison is exact, so 40 and 40.000001
  // differ.
  if (field == value) return;  // a NaN equals nothing, so it always counts as a change
  // Stored before the signal goes out, because the signal carries no value and its handlers read
  // the getter.
  field = value;
  // False comes from KMM_PROP_UNSAVED, for a value that is not part of the saved scheme. The
  // signal follows in either case.
  if (markDirty) kmmSetEditorDirty();
  (self->*changed)();
}

// Text counterpart of kmmPropWrite(): the field is a std::string and Qt hands over UTF-16, so the
// value is turned into UTF-8 and compared as bytes before anything is stored.
template <class C>
void kmmPropWriteText(C* self, std::string& field, const QString& value, void (C::*changed)()) {
  const QByteArray bytes = value.toUtf8();
  // The size test has to come first, because std::equal reads as many bytes from the second range
  // as the first one holds. Letter case counts: "Left" and "left" both have 4 bytes but differ at
  // the first, so the new text is stored.
  if (field.size() == size_t(bytes.size()) && std::equal(field.begin(), field.end(), bytes.constData())) return;
  // The explicit length keeps a text with a zero byte inside whole; the pointer alone would end at
  // that byte.
  field.assign(bytes.constData(), size_t(bytes.size()));
  kmmSetEditorDirty();
  (self->*changed)();
}

// The vocabulary's own spelling of the one key `name` names (blanks and letter case aside); empty, with
// a log line, for a name it does not know (and for the empty name or "Undefined").
QString kmmKnownKeyName(const QString& name, const char* property);
// One key held as its name: a name the key vocabulary does not know would leave the control out of the
// running scheme, so it is refused and the stored name stays.
template <class C>
void kmmPropWriteKeyName(C* self, std::string& field, const QString& value, const char* property, void (C::*changed)()) {
  // The name is respelled before kmmPropWriteText() compares it, so typing the stored key again in
  // other letter case announces nothing, provided the stored name already has the vocabulary's
  // spelling.
  const QString known = kmmKnownKeyName(value, property);
  // A refusal sends no signal, so a view that shows the typed text has to read the property again
  // to get the stored name. The empty name is refused too: this path can replace a key but not
  // clear it.
  if (!known.isEmpty()) kmmPropWriteText(self, field, known, changed);
}

// For lists, without a comparison: the same list written twice is stored, marked and announced
// twice. A handler of the change signal must therefore not write the property back, or the two
// would keep calling each other.
template <class C, class Field, class Value>
void kmmPropAssign(C* self, Field& field, Value&& value, void (C::*changed)()) {
  // The macros pass a freshly built list, so forwarding moves it into the field instead of copying
  // it.
  field = std::forward<Value>(value);
  kmmSetEditorDirty();
  (self->*changed)();
}

// The class in whose body the macro stands, taken from the type of this, so that the macros can
// name its signal without another argument. In a const method the result would be const; the
// macros use it in setters, which are not.
#define KMM_PROP_SELF std::remove_pointer_t<decltype(this)>
#define KMM_PROP_VALUE(Type, name, Name, field) \
  Type name() const { return field; }           \
  void set##Name(Type value) { kmmPropWrite(this, field, value, &KMM_PROP_SELF::name##Changed); }
// The final false keeps the write from marking the editor dirty; the signal still goes out so that
// views can follow. The type is fixed to double.
#define KMM_PROP_UNSAVED(name, Name, field) \
  double name() const { return field; }     \
  void set##Name(double value) { kmmPropWrite(this, field, value, &KMM_PROP_SELF::name##Changed, false); }
// Free text: any value is taken, the empty one too, in contrast to KMM_PROP_KEYNAME.
#define KMM_PROP_TEXT(name, Name, field)                      \
  QString name() const { return QString::fromStdString(field); } \
  void set##Name(const QString& value) { kmmPropWriteText(this, field, value, &KMM_PROP_SELF::name##Changed); }
// The stringized property name goes along so that the warning about a refused key says which
// property kept its value.
#define KMM_PROP_KEYNAME(name, Name, field)                   \
  QString name() const { return QString::fromStdString(field); } \
  void set##Name(const QString& value) { kmmPropWriteKeyName(this, field, value, #name, &KMM_PROP_SELF::name##Changed); }
// What is read back can differ from what was written: each text is parsed and printed again, and a
// list of one text comes back as two, the second empty. A view should show the getter's result and
// not its own input.
#define KMM_PROP_KEYS(name, Name, field)                       \
  QStringList name() const { return kmmKeyListToTexts(field); } \
  void set##Name(const QStringList& value) {                    \
    kmmPropAssign(this, field, kmmKeyListFromTexts(value), &KMM_PROP_SELF::name##Changed); \
  }
// The getter returns a copy and the setter replaces the whole list, so changing one line means
// reading the list, editing the copy and writing all of it back.
#define KMM_PROP_LINES(name, Name, field)                    \
  QStringList name() const { return kmmLinesToTexts(field); } \
  void set##Name(const QStringList& value) {                  \
    kmmPropAssign(this, field, kmmLinesFromTexts(value), &KMM_PROP_SELF::name##Changed); \
  }

// Tap: one finger on a point.
class KmmControlTap : public KmmControlOf<KmmControlTap, ImapControlTap> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(QStringList key READ key WRITE setKey NOTIFY keyChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  // Becomes the "Type" of the saved object, and fromJson() chooses the class by that text, so
  // changing it would cut the link to schemes already saved. Each editable leaf spells out
  // Q_OBJECT, its properties and its signals because moc does not support class templates, which
  // rules out placing them in KmmControlOf.
  static constexpr const char* kType = "Tap";
  using KmmControlOf::KmmControlOf;

  // The coordinates are written one at a time. When a view moves the point from (10, 20) to (30,
  // 40), x first, a handler of xChanged sees (30, 20) before y follows.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_KEYS(key, Key, control.Key)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  // moc writes the bodies. The signals take no arguments, as the member-pointer type in
  // kmmPropWrite() demands; a handler gets the new value from the getter.
  void xChanged();
  void yChanged();
  void keyChanged();
  void showOnOverlayChanged();
};

// Repeated taps on one point.
class KmmControlTapRepeat : public KmmControlOf<KmmControlTapRepeat, ImapControlTapRepeat> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(QStringList key READ key WRITE setKey NOTIFY keyChanged)
  Q_PROPERTY(int count READ count WRITE setCount NOTIFY countChanged)
  Q_PROPERTY(int delay READ delay WRITE setDelay NOTIFY delayChanged)
  Q_PROPERTY(bool repeatUntilKeyUp READ repeatUntilKeyUp WRITE setRepeatUntilKeyUp NOTIFY repeatUntilKeyUpChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  // The JSON constructor is inherited through the using line below; the default and copy
  // constructors are the implicit ones.
  static constexpr const char* kType = "TapRepeat";
  using KmmControlOf::KmmControlOf;

  // Count and delay are plain ints without a lower limit here: 0 or a negative number is stored as
  // given. Writing repeatUntilKeyUp leaves count alone, so the old number is still there when the
  // flag is cleared again.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_KEYS(key, Key, control.Key)
  KMM_PROP_VALUE(int, count, Count, control.Count)
  KMM_PROP_VALUE(int, delay, Delay, control.Delay)
  KMM_PROP_VALUE(bool, repeatUntilKeyUp, RepeatUntilKeyUp, control.RepeatUntilKeyUp)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void keyChanged();
  void countChanged();
  void delayChanged();
  void repeatUntilKeyUpChanged();
  void showOnOverlayChanged();
};

// One finger moved between two points ("KeyUpStop" is not edited).
class KmmControlSwipe : public KmmControlOf<KmmControlSwipe, ImapControlSwipe> {
  Q_OBJECT
  Q_PROPERTY(double x1 READ x1 WRITE setX1 NOTIFY x1Changed)
  Q_PROPERTY(double y1 READ y1 WRITE setY1 NOTIFY y1Changed)
  Q_PROPERTY(double x2 READ x2 WRITE setX2 NOTIFY x2Changed)
  Q_PROPERTY(double y2 READ y2 WRITE setY2 NOTIFY y2Changed)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(bool hold READ hold WRITE setHold NOTIFY holdChanged)
  Q_PROPERTY(QStringList key READ key WRITE setKey NOTIFY keyChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Swipe";
  using KmmControlOf::KmmControlOf;

  // The end points are four separate values. Shifting a swipe from (20, 50)-(60, 50) by 5 to the
  // right takes two writes: after x1 = 25 it is 35 long, and x2 = 65 makes it 40 again. KeyUpStop
  // has no property but stays in the definition, so clone() carries it along.
  KMM_PROP_VALUE(double, x1, X1, control.X1)
  KMM_PROP_VALUE(double, y1, Y1, control.Y1)
  KMM_PROP_VALUE(double, x2, X2, control.X2)
  KMM_PROP_VALUE(double, y2, Y2, control.Y2)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(bool, hold, Hold, control.Hold)
  KMM_PROP_KEYS(key, Key, control.Key)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void x1Changed();
  void y1Changed();
  void x2Changed();
  void y2Changed();
  void speedChanged();
  void holdChanged();
  void keyChanged();
  void showOnOverlayChanged();
};

// Wheel to a vertical stroke.
class KmmControlScroll : public KmmControlOf<KmmControlScroll, ImapControlScroll> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double amplitude READ amplitude WRITE setAmplitude NOTIFY amplitudeChanged)
  Q_PROPERTY(bool override READ override WRITE setOverride NOTIFY overrideChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Scroll";
  using KmmControlOf::KmmControlOf;

  // The word override is special only in certain places of a declaration, such as after a method's
  // parameter list, so the macro can use it as a getter's name.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(double, amplitude, Amplitude, control.Amplitude)
  KMM_PROP_VALUE(bool, override, Override, control.Override)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  // Every setter of this class compares first, so its signals mean a changed value, a NaN write
  // aside. Classes with key lists cannot promise that.
  void xChanged();
  void yChanged();
  void speedChanged();
  void amplitudeChanged();
  void overrideChanged();
  void showOnOverlayChanged();
};

// Runs its command lines; each line is kept exactly as written.
class KmmControlScript : public KmmControlOf<KmmControlScript, ImapControlScript> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(QStringList key READ key WRITE setKey NOTIFY keyChanged)
  Q_PROPERTY(QStringList commands READ commands WRITE setCommands NOTIFY commandsChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Script";
  using KmmControlOf::KmmControlOf;

  // Command lines are not parsed here, so a mistake in one goes unreported at this point. Writing
  // an empty list removes them all, whereas an empty key list becomes two empty combinations.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_KEYS(key, Key, control.Key)
  KMM_PROP_LINES(commands, Commands, control.Commands)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void keyChanged();
  // Sent for a write of the same lines too, so a text field bound to the commands must not write
  // them back from this signal's handler.
  void commandsChanged();
  void showOnOverlayChanged();
};

// A virtual joystick. The stick name and the title are plain texts.
class KmmControlDpad : public KmmControlOf<KmmControlDpad, ImapControlDpad> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(double radius1 READ radius1 WRITE setRadius1 NOTIFY radius1Changed)
  Q_PROPERTY(double radius2 READ radius2 WRITE setRadius2 NOTIFY radius2Changed)
  Q_PROPERTY(double deadzoneRadius READ deadzoneRadius WRITE setDeadzoneRadius NOTIFY deadzoneRadiusChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double activationSpeed READ activationSpeed WRITE setActivationSpeed NOTIFY activationSpeedChanged)
  Q_PROPERTY(int activationTime READ activationTime WRITE setActivationTime NOTIFY activationTimeChanged)
  Q_PROPERTY(QStringList keyUp READ keyUp WRITE setKeyUp NOTIFY keyUpChanged)
  Q_PROPERTY(QStringList keyDown READ keyDown WRITE setKeyDown NOTIFY keyDownChanged)
  Q_PROPERTY(QStringList keyLeft READ keyLeft WRITE setKeyLeft NOTIFY keyLeftChanged)
  Q_PROPERTY(QStringList keyRight READ keyRight WRITE setKeyRight NOTIFY keyRightChanged)
  Q_PROPERTY(QStringList keySpeedModifier1 READ keySpeedModifier1 WRITE setKeySpeedModifier1 NOTIFY keySpeedModifier1Changed)
  Q_PROPERTY(QStringList keySpeedModifier2 READ keySpeedModifier2 WRITE setKeySpeedModifier2 NOTIFY keySpeedModifier2Changed)
  Q_PROPERTY(QString gamepadStick READ gamepadStick WRITE setGamepadStick NOTIFY gamepadStickChanged)
  Q_PROPERTY(QString dpadTitle READ dpadTitle WRITE setDpadTitle NOTIFY dpadTitleChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Dpad";
  using KmmControlOf::KmmControlOf;

  // The properties radius, radius1 and radius2 go to the fields XRadius, XRadius1 and XRadius2. No
  // relation between the radii is enforced: a deadzoneRadius of 30 beside a radius of 20 is stored
  // as given. The stick name is free text and is not checked against the key vocabulary.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, radius, Radius, control.XRadius)
  KMM_PROP_VALUE(double, radius1, Radius1, control.XRadius1)
  KMM_PROP_VALUE(double, radius2, Radius2, control.XRadius2)
  KMM_PROP_VALUE(double, deadzoneRadius, DeadzoneRadius, control.DeadzoneRadius)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(double, activationSpeed, ActivationSpeed, control.ActivationSpeed)
  KMM_PROP_VALUE(int, activationTime, ActivationTime, control.ActivationTime)
  KMM_PROP_KEYS(keyUp, KeyUp, control.KeyUp)
  KMM_PROP_KEYS(keyDown, KeyDown, control.KeyDown)
  KMM_PROP_KEYS(keyLeft, KeyLeft, control.KeyLeft)
  KMM_PROP_KEYS(keyRight, KeyRight, control.KeyRight)
  KMM_PROP_KEYS(keySpeedModifier1, KeySpeedModifier1, control.KeySpeedModifier1)
  KMM_PROP_KEYS(keySpeedModifier2, KeySpeedModifier2, control.KeySpeedModifier2)
  KMM_PROP_TEXT(gamepadStick, GamepadStick, control.GamepadStick)
  KMM_PROP_TEXT(dpadTitle, DpadTitle, control.DpadTitle)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void radiusChanged();
  void radius1Changed();
  void radius2Changed();
  void deadzoneRadiusChanged();
  void speedChanged();
  void activationSpeedChanged();
  void activationTimeChanged();
  // Each direction has a binding list of its own. Writing one neither touches nor compares the
  // others, so the same key can stand in two of them.
  void keyUpChanged();
  void keyDownChanged();
  void keyLeftChanged();
  void keyRightChanged();
  void keySpeedModifier1Changed();
  void keySpeedModifier2Changed();
  // Text properties compare first, so writing the same title again sends nothing, unlike the key
  // lists above.
  void dpadTitleChanged();
  void gamepadStickChanged();
  void showOnOverlayChanged();
};

// Scrolls while the cursor is near an edge.
class KmmControlEdgeScroll : public KmmControlOf<KmmControlEdgeScroll, ImapControlEdgeScroll> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double xVelocity READ xVelocity WRITE setXVelocity NOTIFY xVelocityChanged)
  Q_PROPERTY(double yVelocity READ yVelocity WRITE setYVelocity NOTIFY yVelocityChanged)
  Q_PROPERTY(double xActiveMargin READ xActiveMargin WRITE setXActiveMargin NOTIFY xActiveMarginChanged)
  Q_PROPERTY(double yActiveMargin READ yActiveMargin WRITE setYActiveMargin NOTIFY yActiveMarginChanged)
  Q_PROPERTY(double speedUpFactor READ speedUpFactor WRITE setSpeedUpFactor NOTIFY speedUpFactorChanged)
  Q_PROPERTY(int resetDelay READ resetDelay WRITE setResetDelay NOTIFY resetDelayChanged)
  Q_PROPERTY(int speedUpWaitTime READ speedUpWaitTime WRITE setSpeedUpWaitTime NOTIFY speedUpWaitTimeChanged)
  Q_PROPERTY(bool edgeScrollEnabled READ edgeScrollEnabled WRITE setEdgeScrollEnabled NOTIFY edgeScrollEnabledChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "EdgeScroll";
  using KmmControlOf::KmmControlOf;

  // Velocities and margins are kept per axis: setting xVelocity leaves yVelocity alone.
  // edgeScrollEnabled is an ordinary field of the definition, so switching it off marks the
  // editor's data changed and keeps the other settings for when it is switched on again.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, xVelocity, XVelocity, control.XVelocity)
  KMM_PROP_VALUE(double, yVelocity, YVelocity, control.YVelocity)
  KMM_PROP_VALUE(double, xActiveMargin, XActiveMargin, control.XActiveMargin)
  KMM_PROP_VALUE(double, yActiveMargin, YActiveMargin, control.YActiveMargin)
  KMM_PROP_VALUE(double, speedUpFactor, SpeedUpFactor, control.SpeedUpFactor)
  KMM_PROP_VALUE(int, resetDelay, ResetDelay, control.ResetDelay)
  KMM_PROP_VALUE(int, speedUpWaitTime, SpeedUpWaitTime, control.SpeedUpWaitTime)
  KMM_PROP_VALUE(bool, edgeScrollEnabled, EdgeScrollEnabled, control.EdgeScrollEnabled)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void xVelocityChanged();
  void yVelocityChanged();
  void xActiveMarginChanged();
  void yActiveMarginChanged();
  void speedUpFactorChanged();
  void resetDelayChanged();
  void speedUpWaitTimeChanged();
  void edgeScrollEnabledChanged();
  void showOnOverlayChanged();
};

// Looks around with keys or the mouse.
class KmmControlFreeLook : public KmmControlOf<KmmControlFreeLook, ImapControlFreeLook> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double sensitivity READ sensitivity WRITE setSensitivity NOTIFY sensitivityChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(int deviceType READ deviceType WRITE setDeviceType NOTIFY deviceTypeChanged)
  Q_PROPERTY(int delay READ delay WRITE setDelay NOTIFY delayChanged)
  Q_PROPERTY(bool mouseAcceleration READ mouseAcceleration WRITE setMouseAcceleration NOTIFY mouseAccelerationChanged)
  Q_PROPERTY(QStringList key READ key WRITE setKey NOTIFY keyChanged)
  Q_PROPERTY(QStringList keyUp READ keyUp WRITE setKeyUp NOTIFY keyUpChanged)
  Q_PROPERTY(QStringList keyDown READ keyDown WRITE setKeyDown NOTIFY keyDownChanged)
  Q_PROPERTY(QStringList keyLeft READ keyLeft WRITE setKeyLeft NOTIFY keyLeftChanged)
  Q_PROPERTY(QStringList keyRight READ keyRight WRITE setKeyRight NOTIFY keyRightChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "FreeLook";
  using KmmControlOf::KmmControlOf;

  // deviceType takes any int without a check. Changing it leaves the five key lists as they are,
  // so bindings survive a switch to another device type and back.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, sensitivity, Sensitivity, control.Sensitivity)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(int, deviceType, DeviceType, control.DeviceType)
  KMM_PROP_VALUE(int, delay, Delay, control.Delay)
  KMM_PROP_VALUE(bool, mouseAcceleration, MouseAcceleration, control.MouseAcceleration)
  KMM_PROP_KEYS(key, Key, control.Key)
  KMM_PROP_KEYS(keyUp, KeyUp, control.KeyUp)
  KMM_PROP_KEYS(keyDown, KeyDown, control.KeyDown)
  KMM_PROP_KEYS(keyLeft, KeyLeft, control.KeyLeft)
  KMM_PROP_KEYS(keyRight, KeyRight, control.KeyRight)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void sensitivityChanged();
  void speedChanged();
  void deviceTypeChanged();
  void delayChanged();
  void mouseAccelerationChanged();
  void keyChanged();
  void keyUpChanged();
  void keyDownChanged();
  void keyLeftChanged();
  void keyRightChanged();
  void showOnOverlayChanged();
};

// The movement pad of click-to-move games; the move key is one plain key name.
class KmmControlMOBADpad : public KmmControlOf<KmmControlMOBADpad, ImapControlMOBADpad> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double originX READ originX WRITE setOriginX NOTIFY originXChanged)
  Q_PROPERTY(double originY READ originY WRITE setOriginY NOTIFY originYChanged)
  Q_PROPERTY(double cancelX READ cancelX WRITE setCancelX NOTIFY cancelXChanged)
  Q_PROPERTY(double cancelY READ cancelY WRITE setCancelY NOTIFY cancelYChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double charSpeed READ charSpeed WRITE setCharSpeed NOTIFY charSpeedChanged)
  Q_PROPERTY(bool isCancelSkillEnabled READ isCancelSkillEnabled WRITE setIsCancelSkillEnabled NOTIFY isCancelSkillEnabledChanged)
  Q_PROPERTY(QString keyMove READ keyMove WRITE setKeyMove NOTIFY keyMoveChanged)
  Q_PROPERTY(QStringList keyCancel READ keyCancel WRITE setKeyCancel NOTIFY keyCancelChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "MOBADpad";
  using KmmControlOf::KmmControlOf;

  // Three points are stored, x/y, originX/originY and cancelX/cancelY, and moving one leaves the
  // others in place. The radius goes to the field XRadius and speed to DpadSpeed, which is
  // separate from CharSpeed.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, originX, OriginX, control.OriginX)
  KMM_PROP_VALUE(double, originY, OriginY, control.OriginY)
  KMM_PROP_VALUE(double, cancelX, CancelX, control.CancelX)
  KMM_PROP_VALUE(double, cancelY, CancelY, control.CancelY)
  KMM_PROP_VALUE(double, radius, Radius, control.XRadius)
  KMM_PROP_VALUE(double, speed, Speed, control.DpadSpeed)
  KMM_PROP_VALUE(double, charSpeed, CharSpeed, control.CharSpeed)
  KMM_PROP_VALUE(bool, isCancelSkillEnabled, IsCancelSkillEnabled, control.IsCancelSkillEnabled)
  KMM_PROP_KEYNAME(keyMove, KeyMove, control.KeyMove)
  KMM_PROP_KEYS(keyCancel, KeyCancel, control.KeyCancel)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void originXChanged();
  void originYChanged();
  void cancelXChanged();
  void cancelYChanged();
  void keyCancelChanged();
  void radiusChanged();
  void speedChanged();
  void charSpeedChanged();
  // Not sent when the name is unknown or empty, or when its respelled form equals the stored text.
  void keyMoveChanged();
  void isCancelSkillEnabledChanged();
  void showOnOverlayChanged();
};

// One skill button, aimed by dragging from it.
class KmmControlMOBASkill : public KmmControlOf<KmmControlMOBASkill, ImapControlMOBASkill> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double originX READ originX WRITE setOriginX NOTIFY originXChanged)
  Q_PROPERTY(double originY READ originY WRITE setOriginY NOTIFY originYChanged)
  Q_PROPERTY(double cancelX READ cancelX WRITE setCancelX NOTIFY cancelXChanged)
  Q_PROPERTY(double cancelY READ cancelY WRITE setCancelY NOTIFY cancelYChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(double minSwipeRadius READ minSwipeRadius WRITE setMinSwipeRadius NOTIFY minSwipeRadiusChanged)
  Q_PROPERTY(double deadzoneRadius READ deadzoneRadius WRITE setDeadzoneRadius NOTIFY deadzoneRadiusChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double cancelSpeed READ cancelSpeed WRITE setCancelSpeed NOTIFY cancelSpeedChanged)
  Q_PROPERTY(bool isCancelSkillEnabled READ isCancelSkillEnabled WRITE setIsCancelSkillEnabled NOTIFY isCancelSkillEnabledChanged)
  Q_PROPERTY(bool stopMOBADpad READ stopMOBADpad WRITE setStopMOBADpad NOTIFY stopMOBADpadChanged)
  Q_PROPERTY(bool advancedMode READ advancedMode WRITE setAdvancedMode NOTIFY advancedModeChanged)
  Q_PROPERTY(bool autocastEnabled READ autocastEnabled WRITE setAutocastEnabled NOTIFY autocastEnabledChanged)
  Q_PROPERTY(QStringList keyActivate READ keyActivate WRITE setKeyActivate NOTIFY keyActivateChanged)
  Q_PROPERTY(QStringList keyAutocastToggle READ keyAutocastToggle WRITE setKeyAutocastToggle NOTIFY keyAutocastToggleChanged)
  Q_PROPERTY(QStringList keyCancel READ keyCancel WRITE setKeyCancel NOTIFY keyCancelChanged)
  Q_PROPERTY(QString gamepadStick READ gamepadStick WRITE setGamepadStick NOTIFY gamepadStickChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "MOBASkill";
  using KmmControlOf::KmmControlOf;

  // The radius goes to XRadius and deadzoneRadius to DeadZoneRadius, with a capital Z that the
  // Dpad's field does not have. The setters do not compare minSwipeRadius, deadzoneRadius and
  // radius with each other, so any order between them is up to the caller.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, originX, OriginX, control.OriginX)
  KMM_PROP_VALUE(double, originY, OriginY, control.OriginY)
  KMM_PROP_VALUE(double, cancelX, CancelX, control.CancelX)
  KMM_PROP_VALUE(double, cancelY, CancelY, control.CancelY)
  KMM_PROP_VALUE(double, radius, Radius, control.XRadius)
  KMM_PROP_VALUE(double, minSwipeRadius, MinSwipeRadius, control.MinSwipeRadius)
  KMM_PROP_VALUE(double, deadzoneRadius, DeadzoneRadius, control.DeadZoneRadius)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(double, cancelSpeed, CancelSpeed, control.CancelSpeed)
  KMM_PROP_VALUE(bool, isCancelSkillEnabled, IsCancelSkillEnabled, control.IsCancelSkillEnabled)
  KMM_PROP_VALUE(bool, stopMOBADpad, StopMOBADpad, control.StopMOBADpad)
  KMM_PROP_VALUE(bool, advancedMode, AdvancedMode, control.AdvancedMode)
  KMM_PROP_VALUE(bool, autocastEnabled, AutocastEnabled, control.AutocastEnabled)
  KMM_PROP_KEYS(keyActivate, KeyActivate, control.KeyActivate)
  KMM_PROP_KEYS(keyAutocastToggle, KeyAutocastToggle, control.KeyAutocastToggle)
  KMM_PROP_KEYS(keyCancel, KeyCancel, control.KeyCancel)
  KMM_PROP_TEXT(gamepadStick, GamepadStick, control.GamepadStick)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void originXChanged();
  void originYChanged();
  void cancelXChanged();
  void cancelYChanged();
  void radiusChanged();
  void minSwipeRadiusChanged();
  void speedChanged();
  void cancelSpeedChanged();
  void keyActivateChanged();
  void keyAutocastToggleChanged();
  void keyCancelChanged();
  void deadzoneRadiusChanged();
  void gamepadStickChanged();
  // Clearing isCancelSkillEnabled touches neither keyCancel nor the cancel point, and clearing
  // autocastEnabled leaves keyAutocastToggle alone. A view that hides such fields finds them
  // unchanged when it shows them again.
  void isCancelSkillEnabledChanged();
  // The flag belongs to this skill's own definition; setting it changes nothing in a
  // KmmControlMOBADpad object.
  void stopMOBADpadChanged();
  void advancedModeChanged();
  void autocastEnabledChanged();
  void showOnOverlayChanged();
};

// Wheel with a modifier to a pinch.
class KmmControlMouseZoom : public KmmControlOf<KmmControlMouseZoom, ImapControlMouseZoom> {
  Q_OBJECT
  Q_PROPERTY(double x1 READ x1 WRITE setX1 NOTIFY x1Changed)
  Q_PROPERTY(double y1 READ y1 WRITE setY1 NOTIFY y1Changed)
  Q_PROPERTY(double x2 READ x2 WRITE setX2 NOTIFY x2Changed)
  Q_PROPERTY(double y2 READ y2 WRITE setY2 NOTIFY y2Changed)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double amplitude READ amplitude WRITE setAmplitude NOTIFY amplitudeChanged)
  Q_PROPERTY(bool override READ override WRITE setOverride NOTIFY overrideChanged)
  Q_PROPERTY(QStringList keyModifier READ keyModifier WRITE setKeyModifier NOTIFY keyModifierChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "MouseZoom";
  using KmmControlOf::KmmControlOf;

  // Amplitude is a field of the definition here, unlike in KmmControlZoom, which holds it in the
  // leaf. The two points are written coordinate by coordinate, as in the swipe.
  KMM_PROP_VALUE(double, x1, X1, control.X1)
  KMM_PROP_VALUE(double, y1, Y1, control.Y1)
  KMM_PROP_VALUE(double, x2, X2, control.X2)
  KMM_PROP_VALUE(double, y2, Y2, control.Y2)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(double, amplitude, Amplitude, control.Amplitude)
  KMM_PROP_VALUE(bool, override, Override, control.Override)
  KMM_PROP_KEYS(keyModifier, KeyModifier, control.KeyModifier)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void x1Changed();
  void y1Changed();
  void x2Changed();
  void y2Changed();
  void speedChanged();
  void amplitudeChanged();
  void overrideChanged();
  void keyModifierChanged();
  void showOnOverlayChanged();
};

// Camera driven by the mouse; the action key is one plain key name.
class KmmControlPan : public KmmControlOf<KmmControlPan, ImapControlPan> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double lookAroundX READ lookAroundX WRITE setLookAroundX NOTIFY lookAroundXChanged)
  Q_PROPERTY(double lookAroundY READ lookAroundY WRITE setLookAroundY NOTIFY lookAroundYChanged)
  Q_PROPERTY(double lButtonX READ lButtonX WRITE setLButtonX NOTIFY lButtonXChanged)
  Q_PROPERTY(double lButtonY READ lButtonY WRITE setLButtonY NOTIFY lButtonYChanged)
  Q_PROPERTY(double sensitivity READ sensitivity WRITE setSensitivity NOTIFY sensitivityChanged)
  Q_PROPERTY(double sensitivityRatioY READ sensitivityRatioY WRITE setSensitivityRatioY NOTIFY sensitivityRatioYChanged)
  Q_PROPERTY(int tweaks READ tweaks WRITE setTweaks NOTIFY tweaksChanged)
  Q_PROPERTY(bool isLookAroundEnabled READ isLookAroundEnabled WRITE setIsLookAroundEnabled NOTIFY isLookAroundEnabledChanged)
  Q_PROPERTY(bool isShootOnClickEnabled READ isShootOnClickEnabled WRITE setIsShootOnClickEnabled NOTIFY isShootOnClickEnabledChanged)
  Q_PROPERTY(bool mouseAcceleration READ mouseAcceleration WRITE setMouseAcceleration NOTIFY mouseAccelerationChanged)
  Q_PROPERTY(QStringList keyStartStop READ keyStartStop WRITE setKeyStartStop NOTIFY keyStartStopChanged)
  Q_PROPERTY(QStringList keySuspend READ keySuspend WRITE setKeySuspend NOTIFY keySuspendChanged)
  Q_PROPERTY(QStringList keyLookAround READ keyLookAround WRITE setKeyLookAround NOTIFY keyLookAroundChanged)
  Q_PROPERTY(QString keyAction READ keyAction WRITE setKeyAction NOTIFY keyActionChanged)
  Q_PROPERTY(QString gamepadStick READ gamepadStick WRITE setGamepadStick NOTIFY gamepadStickChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  // The default constructor below is written out, so its values reach new controls alone: a Pan
  // read from JSON comes through the inherited constructor and a clone through the copy
  // constructor, and neither runs that body.
  static constexpr const char* kType = "Pan";
  using KmmControlOf::KmmControlOf;
  // A new Pan made in the editor starts with the values a scheme file without them reads: these seven
  // are saved now, and the definition's own zeros would switch re-centring and the activation wiggle off.
  KmmControlPan() {
    // Written to the fields directly, since nothing can be connected yet while the object is being
    // built. None of the seven has a property in this class, so a view cannot change them, but
    // clone() copies them with the definition.
    control.DeadzoneRadius = 14;
    control.Left = 250;
    control.Right = 250;
    control.Top = 1000;
    control.Bottom = 1000;
    control.Speed = 10;
    control.ActivationTimeMs = 40;
  }

  // The ratio is not multiplied into the sensitivity here: 2 and 0.5 are stored as 2 and 0.5. The
  // flags isLookAroundEnabled and isShootOnClickEnabled change no coordinates, so the stored
  // points outlast switching them off.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, lookAroundX, LookAroundX, control.LookAroundX)
  KMM_PROP_VALUE(double, lookAroundY, LookAroundY, control.LookAroundY)
  KMM_PROP_VALUE(double, lButtonX, LButtonX, control.LButtonX)
  KMM_PROP_VALUE(double, lButtonY, LButtonY, control.LButtonY)
  KMM_PROP_VALUE(double, sensitivity, Sensitivity, control.Sensitivity)
  KMM_PROP_VALUE(double, sensitivityRatioY, SensitivityRatioY, control.SensitivityRatioY)
  KMM_PROP_VALUE(int, tweaks, Tweaks, control.Tweaks)
  KMM_PROP_VALUE(bool, isLookAroundEnabled, IsLookAroundEnabled, control.IsLookAroundEnabled)
  KMM_PROP_VALUE(bool, isShootOnClickEnabled, IsShootOnClickEnabled, control.IsShootOnClickEnabled)
  KMM_PROP_VALUE(bool, mouseAcceleration, MouseAcceleration, control.MouseAcceleration)
  KMM_PROP_KEYS(keyStartStop, KeyStartStop, control.KeyStartStop)
  KMM_PROP_KEYS(keySuspend, KeySuspend, control.KeySuspend)
  KMM_PROP_KEYS(keyLookAround, KeyLookAround, control.KeyLookAround)
  KMM_PROP_KEYNAME(keyAction, KeyAction, control.KeyAction)
  KMM_PROP_TEXT(gamepadStick, GamepadStick, control.GamepadStick)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void lookAroundXChanged();
  void lookAroundYChanged();
  void lButtonXChanged();
  void lButtonYChanged();
  void sensitivityChanged();
  void sensitivityRatioYChanged();
  void tweaksChanged();
  void isLookAroundEnabledChanged();
  void isShootOnClickEnabledChanged();
  void mouseAccelerationChanged();
  void keyStartStopChanged();
  void keySuspendChanged();
  void keyLookAroundChanged();
  // After a write of an unknown name neither this signal nor a dirty mark follows, just the log
  // line of kmmKnownKeyName().
  void keyActionChanged();
  void gamepadStickChanged();
  void showOnOverlayChanged();
};

// A finger moving around a circle.
class KmmControlRotate : public KmmControlOf<KmmControlRotate, ImapControlRotate> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(double startingAngle READ startingAngle WRITE setStartingAngle NOTIFY startingAngleChanged)
  Q_PROPERTY(int speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(int activationTime READ activationTime WRITE setActivationTime NOTIFY activationTimeChanged)
  Q_PROPERTY(int tweaks READ tweaks WRITE setTweaks NOTIFY tweaksChanged)
  Q_PROPERTY(QStringList keyClock READ keyClock WRITE setKeyClock NOTIFY keyClockChanged)
  Q_PROPERTY(QStringList keyAntiClock READ keyAntiClock WRITE setKeyAntiClock NOTIFY keyAntiClockChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Rotate";
  using KmmControlOf::KmmControlOf;

  // The speed is an int here, while the other editable controls with this property use a double.
  // The radius goes to XRadius. startingAngle is not wrapped: 370 is stored as 370 and does not
  // count as equal to 10.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, radius, Radius, control.XRadius)
  KMM_PROP_VALUE(double, startingAngle, StartingAngle, control.StartingAngle)
  KMM_PROP_VALUE(int, speed, Speed, control.Speed)
  KMM_PROP_VALUE(int, activationTime, ActivationTime, control.ActivationTime)
  KMM_PROP_VALUE(int, tweaks, Tweaks, control.Tweaks)
  KMM_PROP_KEYS(keyClock, KeyClock, control.KeyClock)
  KMM_PROP_KEYS(keyAntiClock, KeyAntiClock, control.KeyAntiClock)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void radiusChanged();
  void startingAngleChanged();
  void speedChanged();
  void activationTimeChanged();
  void tweaksChanged();
  void keyClockChanged();
  void keyAntiClockChanged();
  void showOnOverlayChanged();
};

// Tilts the device with four keys.
class KmmControlTilt : public KmmControlOf<KmmControlTilt, ImapControlTilt> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double maxAngle READ maxAngle WRITE setMaxAngle NOTIFY maxAngleChanged)
  Q_PROPERTY(bool autoReset READ autoReset WRITE setAutoReset NOTIFY autoResetChanged)
  Q_PROPERTY(QStringList keyUp READ keyUp WRITE setKeyUp NOTIFY keyUpChanged)
  Q_PROPERTY(QStringList keyDown READ keyDown WRITE setKeyDown NOTIFY keyDownChanged)
  Q_PROPERTY(QStringList keyLeft READ keyLeft WRITE setKeyLeft NOTIFY keyLeftChanged)
  Q_PROPERTY(QStringList keyRight READ keyRight WRITE setKeyRight NOTIFY keyRightChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Tilt";
  using KmmControlOf::KmmControlOf;

  // The radius maps to the field Radius, not to XRadius as in the Dpad, MOBADpad, MOBASkill and
  // Rotate controls. The setter puts no limit on maxAngle.
  KMM_PROP_VALUE(double, x, X, control.X)
  KMM_PROP_VALUE(double, y, Y, control.Y)
  KMM_PROP_VALUE(double, radius, Radius, control.Radius)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(double, maxAngle, MaxAngle, control.MaxAngle)
  KMM_PROP_VALUE(bool, autoReset, AutoReset, control.AutoReset)
  KMM_PROP_KEYS(keyUp, KeyUp, control.KeyUp)
  KMM_PROP_KEYS(keyDown, KeyDown, control.KeyDown)
  KMM_PROP_KEYS(keyLeft, KeyLeft, control.KeyLeft)
  KMM_PROP_KEYS(keyRight, KeyRight, control.KeyRight)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

 signals:
  void xChanged();
  void yChanged();
  void radiusChanged();
  void speedChanged();
  void maxAngleChanged();
  void autoResetChanged();
  // The four directions are written one by one. Swapping up on W with down on S passes through a
  // state where both are on S, so a handler should not take a doubled key for the final result.
  void keyUpChanged();
  void keyDownChanged();
  void keyLeftChanged();
  void keyRightChanged();
  void showOnOverlayChanged();
};

// Keys to a pinch. The zoom also keeps its wheel settings and, for the editor only, a position (X, Y)
// that is never stored, so moving it marks nothing changed.
class KmmControlZoom : public KmmControlOf<KmmControlZoom, ImapControlZoom> {
  Q_OBJECT
  Q_PROPERTY(double x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(double y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(double x1 READ x1 WRITE setX1 NOTIFY x1Changed)
  Q_PROPERTY(double y1 READ y1 WRITE setY1 NOTIFY y1Changed)
  Q_PROPERTY(double x2 READ x2 WRITE setX2 NOTIFY x2Changed)
  Q_PROPERTY(double y2 READ y2 WRITE setY2 NOTIFY y2Changed)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
  Q_PROPERTY(double amplitude READ amplitude WRITE setAmplitude NOTIFY amplitudeChanged)
  Q_PROPERTY(double acceleration READ acceleration WRITE setAcceleration NOTIFY accelerationChanged)
  Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(int resetDelay READ resetDelay WRITE setResetDelay NOTIFY resetDelayChanged)
  Q_PROPERTY(bool override READ override WRITE setOverride NOTIFY overrideChanged)
  Q_PROPERTY(QStringList keyIn READ keyIn WRITE setKeyIn NOTIFY keyInChanged)
  Q_PROPERTY(QStringList keyOut READ keyOut WRITE setKeyOut NOTIFY keyOutChanged)
  Q_PROPERTY(QStringList keyModifier READ keyModifier WRITE setKeyModifier NOTIFY keyModifierChanged)
  Q_PROPERTY(bool showOnOverlay READ showOnOverlay WRITE setShowOnOverlay NOTIFY showOnOverlayChanged)

 public:
  static constexpr const char* kType = "Zoom";
  KmmControlZoom() = default;
  // The constructor inherited from KmmControlOf would read the definition and the guidance but
  // leave Amplitude, Acceleration and KeyWheel at their initial values, so this leaf declares its
  // own.
  explicit KmmControlZoom(const boost::json::value& json);
  // Copies X and Y as well, so a clone keeps the editor position that a saved scheme does not
  // hold.
  KmmControlZoom(const KmmControlZoom&) = default;
  // Called by toJson() after the definition and before the guidance. It hides the empty version in
  // KmmControlOf, so dropping the const fails to compile; renaming it, however, would silently
  // bring the empty one back and the leaf's own members would be missing from the file.
  void writeOwn(boost::json::object& out) const;

  // These two are fields of the leaf, not of the definition, so getImapControl() does not show
  // them. Amplitude and Acceleration live in the leaf too, but their setters do mark the editor
  // dirty.
  KMM_PROP_UNSAVED(x, X, X)
  KMM_PROP_UNSAVED(y, Y, Y)
  KMM_PROP_VALUE(double, x1, X1, control.X1)
  KMM_PROP_VALUE(double, y1, Y1, control.Y1)
  KMM_PROP_VALUE(double, x2, X2, control.X2)
  KMM_PROP_VALUE(double, y2, Y2, control.Y2)
  KMM_PROP_VALUE(double, speed, Speed, control.Speed)
  KMM_PROP_VALUE(double, amplitude, Amplitude, Amplitude)
  KMM_PROP_VALUE(double, acceleration, Acceleration, Acceleration)
  KMM_PROP_VALUE(int, mode, Mode, control.Mode)
  KMM_PROP_VALUE(int, resetDelay, ResetDelay, control.ResetDelay)
  KMM_PROP_VALUE(bool, override, Override, control.Override)
  KMM_PROP_KEYS(keyIn, KeyIn, control.KeyIn)
  KMM_PROP_KEYS(keyOut, KeyOut, control.KeyOut)
  KMM_PROP_KEYS(keyModifier, KeyModifier, control.KeyModifier)
  KMM_PROP_VALUE(bool, showOnOverlay, ShowOnOverlay, control.ShowOnOverlay)

  double X = 0;
  double Y = 0;
  // Kept outside the definition, so code that works on getImapControl() alone does not see this
  // value. A saved field added beside it has to be handled in writeOwn() and in the JSON
  // constructor as well, or it would be lost between saving and loading.
  double Amplitude = 20.0;
  double Acceleration = 1.0;
  // Has no property or signal here, so code that changes it has to call kmmSetEditorDirty()
  // itself.
  QString KeyWheel;

 signals:
  // Sent for a moved position although the move itself leaves nothing to save, so a listener must
  // not take it as a sign of unsaved changes.
  void xChanged();
  void yChanged();
  void x1Changed();
  void y1Changed();
  void x2Changed();
  void y2Changed();
  void radiusChanged();  // belongs to no property; never emitted
  void speedChanged();
  // Like accelerationChanged, this reports a field of the leaf; a handler that refreshes from
  // getImapControl() would find nothing new there.
  void amplitudeChanged();
  void accelerationChanged();
  void modeChanged();
  void overrideChanged();
  // The three key lists of the zoom announce each write without comparing, so this can arrive with
  // the same bindings as before.
  void keyInChanged();
  void keyOutChanged();
  void keyModifierChanged();
  void resetDelayChanged();
  void showOnOverlayChanged();
};

#undef KMM_PROP_SELF
#undef KMM_PROP_VALUE
#undef KMM_PROP_UNSAVED
#undef KMM_PROP_TEXT
#undef KMM_PROP_KEYNAME
#undef KMM_PROP_KEYS
#undef KMM_PROP_LINES
