// Reading the members of the module's JSON objects (macro records, events): each read names its
// function and line in the one E line a rejected object gets. Inside the module only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A member of an event object (the input events of macro files): its name, and its place among the
// members the fast macro file reader keeps (MnsEventMembers).
struct MnsEventKey {
  const char* name;
  uint8_t slot;
};
namespace mns_event_key {
inline constexpr MnsEventKey kEventType{"EventType", 0}, kKeyName{"KeyName", 1}, kMsg{"Msg", 2}, kMute{"Mute", 3},
    kLevel{"Level", 4}, kMaxLevel{"MaxLevel", 5}, kPacketNumber{"PacketNumber", 6}, kButtons{"Buttons", 7},
    kLeftTrigger{"LeftTrigger", 8}, kRightTrigger{"RightTrigger", 9}, kLeftStickX{"LeftStickX", 10},
    kLeftStickY{"LeftStickY", 11}, kRightStickX{"RightStickX", 12}, kRightStickY{"RightStickY", 13}, kX{"X", 14},
    kY{"Y", 15}, kDelta{"Delta", 16}, kTimestamp{"Timestamp", 17};
inline constexpr const MnsEventKey* kAll[] = {&kEventType,   &kKeyName,    &kMsg,         &kMute,        &kLevel,
                                              &kMaxLevel,    &kPacketNumber, &kButtons,   &kLeftTrigger, &kRightTrigger,
                                              &kLeftStickX,  &kLeftStickY, &kRightStickX, &kRightStickY, &kX,
                                              &kY,           &kDelta,      &kTimestamp};
inline constexpr int kCount = 18;
inline constexpr int kTextCount = 3;  // the first three are the ones read as text
}  // namespace mns_event_key

// A member read from `object` for `function` at source `line`; false (logged) when it is missing, null
// or of another type. Integers are the nearest whole number (halves away from zero) and must fit 32
// bits; floats must be finite in single precision.
struct MnsJsonReader {
  const char* function;
  const QJsonObject& object;

  bool string(int line, const char* key, QString& out) const;
  bool number(int line, const char* key, double& out) const;
  bool i32(int line, const char* key, int32_t& out) const;
  bool f32(int line, const char* key, double& out) const;
  bool boolean(int line, const char* key, bool& out) const;
  bool array(int line, const char* key, QJsonArray& out) const;
  // The object has the key (its value may be null).
  bool has(const char* key) const;

  // The same reads by event member, as the event reader makes them.
  bool text(int line, MnsEventKey key, std::string& out) const;
  bool i32(int line, MnsEventKey key, int32_t& out) const { return i32(line, key.name, out); }
  bool f32(int line, MnsEventKey key, double& out) const { return f32(line, key.name, out); }
  bool boolean(int line, MnsEventKey key, bool& out) const { return boolean(line, key.name, out); }
};

// The members of one event object as the fast macro file reader found them: for each member the event
// reader asks for, its type (that of QJsonValue; Undefined when absent) and its value. Texts view the
// file's bytes or text the reader keeps; numbers are what QJsonValue::toDouble gives for the same text.
struct MnsEventMembers {
  uint8_t type[mns_event_key::kCount];
  double number[mns_event_key::kCount];  // a Bool's value is 0 or 1
  std::string_view text[mns_event_key::kTextCount];

  void clear() { std::fill(std::begin(type), std::end(type), uint8_t(QJsonValue::Undefined)); }
};

// MnsJsonReader's reads over MnsEventMembers, with the same checks and the same E lines (none when
// `function` is null).
struct MnsEventMembersReader {
  const char* function;
  const MnsEventMembers& members;

  bool text(int line, MnsEventKey key, std::string& out) const;
  bool i32(int line, MnsEventKey key, int32_t& out) const;
  bool f32(int line, MnsEventKey key, double& out) const;
  bool boolean(int line, MnsEventKey key, bool& out) const;
};

class MnsInputEvent;
// One event from members the macro file reader found (mnsConvertJsonObjToEvent's reader, and its E
// lines when `log`).
std::unique_ptr<MnsInputEvent> mnsConvertEventMembers(const MnsEventMembers& members, bool log);

// A replay speed that is no finite number above 0 reads as 1.0 (W line).
double mnsSaneAcceleration(const char* function, double acceleration);

// Indented JSON text written member by member, byte for byte what QJsonDocument::toJson(Indented)
// writes for the same document, without the document being built first. Members of an object must be
// written in the order QJsonObject keeps its keys (sorted).
class MnsJsonWriter {
 public:
  explicit MnsJsonWriter(QByteArray& out) : out_(out) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Starts a member of the current object; its value follows.
  void key(const QString& name);
  // Starts an element of the current array; its value follows.
  void element();
  void string(const QString& value);
  void integer(qint64 value);
  void boolean(bool value);
  void value(const QJsonValue& value);
  void object(const QJsonObject& object);
  void array(const QJsonArray& array);

 private:
  void next();
  void end(char close);

  QByteArray& out_;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
  // A whole number at or beyond 2^53 was written: read through QJsonValue it may have lost digits the
  // object holds.
  bool inexact_ = false;  // per open object or array: nothing written in it yet
};
