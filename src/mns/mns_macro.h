// Macros in memory and on disk: the recorded input events with their JSON form and play operation,
// the macro and merge-step records, and the macro event files with the event cache of playback.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/ui.h"

class QStringListModel;
struct MnsHeldInput;

// ---- Recorded input events

class MnsInputEvent {
 public:
  virtual ~MnsInputEvent() = default;
  // The event's object in a macro file.
  virtual QJsonObject toJson() const;
  // Performs the event again; unless noForward, mirrors it to the sync targets first. A press is kept
  // in `held` so that the end of the playback can release it. Never called with the macro mutex held.
  virtual void play(bool noForward, MnsHeldInput& held) const;

  int64_t timestamp = 0;  // milliseconds from the start of the recording, pauses excluded
};

class MnsKeyEvent : public MnsInputEvent {
 public:
  QJsonObject toJson() const override;
  void play(bool noForward, MnsHeldInput& held) const override;

  uint32_t keyCode = 1;  // UiKeyCode, "Undefined"
  uint32_t action = 2;   // 1 down, 2 up
};

class MnsMouseEvent : public MnsInputEvent {
 public:
  QJsonObject toJson() const override;
  void play(bool noForward, MnsHeldInput& held) const override;

  uint32_t type = 0;  // UiInputEventType 3..14
  double x = 0;       // percent of the window
  double y = 0;
  int32_t delta = 0;  // wheel
};

class MnsImeEvent : public MnsInputEvent {
 public:
  QJsonObject toJson() const override;
  void play(bool noForward, MnsHeldInput& held) const override;

  std::string text;  // the text command sent to the guest, kept opaque
};

class MnsUiEvent : public MnsInputEvent {
 public:
  QJsonObject toJson() const override;
  void play(bool noForward, MnsHeldInput& held) const override;

  std::string name;  // "UiBack" .. "UiShake"
};

class MnsUiVolumeSetEvent : public MnsUiEvent {
 public:
  QJsonObject toJson() const override;
  void play(bool noForward, MnsHeldInput& held) const override;

  bool mute = false;
  int32_t level = -1;
  int32_t maxLevel = -1;
};

class MnsGamepadAnalogEvent : public MnsInputEvent {
 public:
  QJsonObject toJson() const override;

  int32_t packetNumber = 0, buttons = 0, leftTrigger = 0, rightTrigger = 0;
  int32_t leftStickX = 0, leftStickY = 0, rightStickX = 0, rightStickY = 0;
};

using MnsEventList = std::vector<std::unique_ptr<MnsInputEvent>>;

// What one playback left pressed: the last key press and the last mouse-button press it performed.
// What a replay or a recording holds pressed: every key and mouse button, in the order they went down.
struct MnsHeldInput {
  struct Button {
    uint32_t type;  // the press
    double x, y;
  };
  std::vector<uint32_t> keys;
  std::vector<Button> buttons;
  // Notes a key event (1 down, 2 up) or a mouse event (a button's press or release; others change nothing).
  void noteKey(uint32_t keyCode, uint32_t action);
  void noteMouse(uint32_t type, double x, double y);
  // The events that release everything held: the keys, then the buttons, each last pressed first.
  MnsEventList releases() const;
};
// Releases what `held` keeps pressed (its releases()), here and on every sync target the replay
// reached, and empties it.
void mnsReleaseHeldInput(MnsHeldInput& held);

// One event from its object in a macro file, or null (with an E line) when the object is rejected.
std::unique_ptr<MnsInputEvent> mnsConvertJsonObjToEvent(const QJsonObject& object);

// Name tables: a type or code outside them has the empty name; an unknown mouse name is type 0, an
// unknown UI event name code 0 ("UiBack").
std::string mnsMouseEventTypeToName(uint32_t type);
uint32_t mnsMouseEventNameToType(const std::string& name);
std::string mnsUiEventCodeToName(uint32_t code);
uint32_t mnsUiEventNameToCode(const std::string& name);

// ---- Macro records

enum MnsLoopType : int32_t { kMnsLoopTillLoopNumber = 0, kMnsLoopTillTime = 1, kMnsLoopUntilStopped = 2 };
// "TillTime" and "UntilStopped" exactly; any other text is TillLoopNumber.
MnsLoopType mnsLoopTypeFromText(const QString& text);

// One step of a merged macro.
struct MnsMergeConfigration {
  MnsMergeConfigration();
  ~MnsMergeConfigration();
  MnsMergeConfigration(const MnsMergeConfigration&) = delete;
  MnsMergeConfigration& operator=(const MnsMergeConfigration&) = delete;
  QJsonObject toJson() const;

  std::unique_ptr<QStringListModel> macrosToRun;  // the macros the step plays, in order
  int32_t loopIterations = 1;
  int32_t loopInterval = 0;     // seconds after each run of the list
  int32_t delayNextScript = 0;  // seconds after the step
  double acceleration = 1.0;
};

// When a macro was made, to the second, kept as the text the metadata file holds ("yyyyMMddTHHmmss",
// local time; empty when there is none). A local date and time is made from it only where one is
// asked for: making one asks the time zone each time, which a load of many records cannot afford.
class MnsCreationTime {
 public:
  MnsCreationTime() = default;
  MnsCreationTime(const QDateTime& time);  // NOLINT(google-explicit-constructor): taken where a QDateTime was
  // The text as a file holds it; none when it names no date and time.
  static MnsCreationTime fromText(const QString& text);

  bool isValid() const { return !text_.isEmpty(); }
  const QString& text() const { return text_; }
  QDateTime toDateTime() const;
  QString toString(const QString& format) const { return toDateTime().toString(format); }
  // Earlier first; none before any.
  bool operator<(const MnsCreationTime& other) const { return text_ < other.text_; }
  bool operator==(const MnsCreationTime& other) const { return text_ == other.text_; }
  bool operator!=(const MnsCreationTime& other) const { return text_ != other.text_; }

 private:
  QString text_;
};

// A macro's keyboard shortcut: the text as its record holds it (written back as it was read) and the
// key and modifiers it names, worked out once when the text is set, so that a key press compares a few
// numbers whatever the text holds. A text that names no usable combination (an unknown or surplus
// name, no key) matches no press.
class MnsShortcut {
 public:
  MnsShortcut() = default;
  MnsShortcut(const QString& text);  // NOLINT(google-explicit-constructor): taken where the text was
  MnsShortcut& operator=(const QString& text) { return *this = MnsShortcut(text); }

  const QString& text() const { return text_; }
  operator const QString&() const { return text_; }  // NOLINT(google-explicit-constructor)
  bool isEmpty() const { return text_.isEmpty(); }
  void clear() { *this = MnsShortcut(); }
  // Whether a press of keyCode with the modifier word (kUiModCtrl and the others of kUiModifierKeys;
  // other bits do not count) is this shortcut: the combination grammar's own test.
  bool matches(uint32_t keyCode, UiKeyModifiers modifiers) const { return uiKeyComboMatches(combo_, keyCode, modifiers); }
  // The key (0 for none) and the modifier word it names.
  uint32_t key() const { return combo_.key; }
  UiKeyModifiers modifiers() const { return combo_.modifiers; }
  bool operator==(const QString& other) const { return text_ == other; }
  bool operator!=(const QString& other) const { return text_ != other; }
  bool operator==(QLatin1String other) const { return text_ == other; }
  bool operator==(const char* other) const { return text_ == QLatin1String(other); }

 private:
  QString text_;
  UiKeyCombo combo_;  // key None: matches nothing
};

// One macro or folder of the macro list. A copy shares the merge steps of its source.
struct MnsMacroInfo {
  QJsonObject toJson() const;

  bool isNew = false;
  MnsCreationTime creationTime;
  QString name;
  MnsShortcut shortcut;
  MnsLoopType loopType = kMnsLoopTillLoopNumber;
  int32_t loopNumber = 1;
  int32_t loopTime = 0;
  int32_t loopInterval = 0;
  double acceleration = 1.0;
  bool isPlayOnStart = false;
  bool isDoNotShowOnFinish = false;
  bool isRestartPlayer = false;
  int32_t restartPlayerAfterMinutes = 60;
  std::vector<std::shared_ptr<MnsMergeConfigration>> mergeConfigurations;
  bool isFolder = false;
  int32_t id = 0;
  int32_t parentFolder = -1;
  bool folderOpen = false;
  int32_t nestingLevel = 0;
  bool isVisible = true;
  bool anyChild = false;
  bool oddColor = false;
  int32_t order = -1;
};

// A macro in memory: its record and its events in time order.
struct MnsMacro {
  MnsMacroInfo info;
  MnsEventList events;
};

// The readers: a new record, or null (with an E line) when the object is rejected.
std::unique_ptr<MnsMacroInfo> mnsConvertJsonObjToMacroInfo(const QJsonObject& object);
std::unique_ptr<MnsMergeConfigration> mnsConvertJsonObjToMergeConfigration(const QJsonObject& object);
// Whether `object`, which mnsConvertJsonObjToMacroInfo read into `info`, is what info.toJson() writes
// but for the creation time's text: a record of a file this program wrote is, and is kept as it is.
bool mnsIsMacroObjectAsWritten(const QJsonObject& object, const MnsMacroInfo& info);

// ---- Event files

// Writes the macro's events as the named macro's file; true when the file was replaced.
bool mnsSaveMacroToFile(const MnsMacro& macro, const std::string& name);
// The bytes of an event file holding `macro`'s events (none for null), as it is written.
QByteArray mnsSerializeMacroEvents(const MnsMacro* macro);
// Event files larger than this are not read at all; none is written larger.
inline constexpr qint64 kMnsMaxEventFileBytes = 16 * 1024 * 1024;
// The named macro's events; empty when there is no usable file.
MnsEventList mnsLoadMacroEvents(const std::string& name);
// The events of an event file's bytes: those of the elements of its "Events" that
// mnsConvertJsonObjToEvent takes, in order, as QJsonDocument reads the bytes.
MnsEventList mnsReadMacroEvents(const QByteArray& bytes);
// The record of a macro by name (the macro list's lookup), or null.
using MnsMacroLookup = std::function<std::shared_ptr<const MnsMacroInfo>(const QString& name)>;
// A playback's events by macro name.
using MnsEventCache = std::map<std::string, MnsEventList>;
// Makes the cache hold the named macro's events or, for a merged macro, those of every macro it runs.
// Names the lookup does not know are skipped, as are names already being loaded (a merged macro that
// runs itself).
void mnsLoadAndCacheMacroEvents(const std::string& name, const MnsMacroLookup& lookup, MnsEventCache& cache);
// Appends the named macro's events to `output` with timestamps divided by the acceleration and moved
// by `offset`; `offset` becomes the last appended timestamp (unchanged when nothing was appended) and
// is returned.
uint32_t mnsAppendScaledMacroEvents(const QString& name, uint32_t& offset, double acceleration, MnsEventList& output);
