// Recorded input events: their JSON form in macro files, the reader, and replaying them.
#include <QJsonValue>

#include <algorithm>
#include <array>

#include "mns/mns_context.h"
#include "mns/mns_sync.h"
#include "mns/mns_json.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

// Turns recorded input events into the JSON objects of a macro file and back, and performs them
// again on replay. Writing goes through each event type's toJson. Reading goes through one
// template that serves both a QJsonObject and the members gathered by the macro file reader, so
// both forms follow the same acceptance rules. On replay, play mirrors the event to the sync
// targets unless told not to, then performs it here. Key and mouse events also note in
// MnsHeldInput what is down, from which mnsReleaseHeldInput makes the releases still owed.
static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// Mouse event names by UiInputEventType, from type 3.
constexpr std::array<const char*, 12> kMouseEventNames = {
    "MouseMove",         "MouseDown",       "MouseUp",           "MouseMButtonDown",
    "MouseMButtonUp",    "MouseRButtonDown", "MouseRButtonUp",   "MouseXButton1Down",
    "MouseXButton1Up",   "MouseXButton2Down", "MouseXButton2Up", "MouseWheel"};
// The position in the table is the mapping: name i belongs to type i + 3. Files hold the names, so
// moving an entry would give saved events another type.
constexpr uint32_t kFirstMouseType = 3;

// UI event names by their code.
constexpr std::array<const char*, 6> kUiEventNames = {"UiBack",     "UiHome",       "UiRecentApps",
                                                      "UiVolumeUp", "UiVolumeDown", "UiShake"};
// Must stay the index of "UiShake" in kUiEventNames, since MnsUiEvent::play compares the looked-up
// code with it.
constexpr uint32_t kUiShakeCode = 5;

// The types of the "Down" names. The release of each button is its press type plus 1, which
// noteMouse and releases rely on: 4 is MouseDown, 5 is MouseUp.
bool mnsIsButtonPress(uint32_t type) { return type == 4 || type == 6 || type == 8 || type == 10 || type == 12; }

QJsonObject mnsEventJson(const char* eventType, int64_t timestamp) {
  return QJsonObject{{"EventType", QLatin1String(eventType)}, {"Timestamp", static_cast<qint64>(timestamp)}};
}

}  // namespace

// Type 3 gives index 0, "MouseMove", and type 14 gives index 11, "MouseWheel". Types below 3 or
// above 14 give an empty string; the lower bound is tested first because the unsigned subtraction
// would wrap.
std::string mnsMouseEventTypeToName(uint32_t type) {
  if (type < kFirstMouseType || type - kFirstMouseType >= kMouseEventNames.size()) return {};
  return kMouseEventNames[type - kFirstMouseType];
}

// The inverse of mnsMouseEventTypeToName. 0 stands for an unknown name, which is unambiguous
// because the table's types begin at 3.
uint32_t mnsMouseEventNameToType(const std::string& name) {
  for (size_t i = 0; i < kMouseEventNames.size(); ++i)
    if (name == kMouseEventNames[i]) return kFirstMouseType + static_cast<uint32_t>(i);
  return 0;
}

std::string mnsUiEventCodeToName(uint32_t code) { return code < kUiEventNames.size() ? kUiEventNames[code] : ""; }

// An unknown name gives 0, which is also the code of "UiBack". Callers that must tell the two
// apart check the name against the table first, as the reader does.
uint32_t mnsUiEventNameToCode(const std::string& name) {
  for (size_t i = 0; i < kUiEventNames.size(); ++i)
    if (name == kUiEventNames[i]) return static_cast<uint32_t>(i);
  return 0;
}

// ---- JSON forms

QJsonObject MnsInputEvent::toJson() const { return {}; }

QJsonObject MnsKeyEvent::toJson() const {
  // Action 1 is a press; any other value is written as a release, and the reader turns "KeyUp"
  // back into action 2.
  QJsonObject o = mnsEventJson(action == 1 ? "KeyDown" : "KeyUp", timestamp);
  // The key is stored by name, so a file can be read back only while uiKeyCodeFromName knows the
  // names written here.
  o.insert("KeyName", QString::fromStdString(uiKeyNameFromCode(static_cast<UiKeyCode>(keyCode))));
  return o;
}

QJsonObject MnsMouseEvent::toJson() const {
  // A type outside the name table is written with an empty EventType, which the reader then
  // rejects.
  QJsonObject o{{"EventType", QString::fromStdString(mnsMouseEventTypeToName(type))},
                {"Timestamp", static_cast<qint64>(timestamp)}};
  o.insert("X", x);
  o.insert("Y", y);
  o.insert("Delta", delta);
  return o;
}

QJsonObject MnsImeEvent::toJson() const {
  QJsonObject o = mnsEventJson("IME", timestamp);
  o.insert("Msg", QString::fromStdString(text));
  return o;
}

QJsonObject MnsUiEvent::toJson() const {
  return QJsonObject{{"EventType", QString::fromStdString(name)}, {"Timestamp", static_cast<qint64>(timestamp)}};
}

QJsonObject MnsUiVolumeSetEvent::toJson() const {
  QJsonObject o = mnsEventJson("UiVolumeSet", timestamp);
  o.insert("Mute", mute);
  o.insert("Level", level);
  o.insert("MaxLevel", maxLevel);
  return o;
}

QJsonObject MnsGamepadAnalogEvent::toJson() const {
  QJsonObject o = mnsEventJson("GamepadAnalog", timestamp);
  o.insert("PacketNumber", packetNumber);
  o.insert("Buttons", buttons);
  o.insert("LeftTrigger", leftTrigger);
  o.insert("RightTrigger", rightTrigger);
  o.insert("LeftStickX", leftStickX);
  o.insert("LeftStickY", leftStickY);
  o.insert("RightStickX", rightStickX);
  o.insert("RightStickY", rightStickY);
  return o;
}

// ---- Reader

namespace {

// One event from the members of its object, read through `r` (a QJsonObject's or the macro file
// reader's), or null when the object is rejected (the reader logs why unless its function is null).
template <typename Reader>
std::unique_ptr<MnsInputEvent> mnsEventFrom(const Reader& r) {
  namespace k = mns_event_key;
  std::string type;
  if (!r.text(__LINE__, k::kEventType, type)) return nullptr;
  std::unique_ptr<MnsInputEvent> event;
  if (type == "KeyUp" || type == "KeyDown") {
    auto key = std::make_unique<MnsKeyEvent>();
    std::string name;
    if (!r.text(__LINE__, k::kKeyName, name)) return nullptr;
    // Files repeat a few keys: the last name's code is kept.
    thread_local std::string lastName;
    // 1 is the code of an unknown key name. Per thread, so the cache needs no lock.
    thread_local uint32_t lastCode = 1;
    // A failed lookup is not kept: with lastCode at 1 even the same name is looked up again. This
    // also covers the first call, when lastName is empty.
    if (name != lastName || lastCode == 1) {
      lastCode = uiKeyCodeFromName(name);
      lastName = name;
    }
    const uint32_t code = lastCode;
    if (code == 1) {
      if (r.function) XLOG_E("%s: Invalid key name found %s", r.function, xlogEscape(name).c_str());
      return nullptr;
    }
    key->keyCode = code;
    key->action = type == "KeyDown" ? 1 : 2;
    event = std::move(key);
  } else if (type == "IME") {
    auto ime = std::make_unique<MnsImeEvent>();
    if (!r.text(__LINE__, k::kMsg, ime->text)) return nullptr;
    event = std::move(ime);
  } else if (type == "UiVolumeSet") {
    auto volume = std::make_unique<MnsUiVolumeSetEvent>();
    if (!r.boolean(__LINE__, k::kMute, volume->mute) || !r.i32(__LINE__, k::kLevel, volume->level) ||
        !r.i32(__LINE__, k::kMaxLevel, volume->maxLevel))
      return nullptr;
    event = std::move(volume);
  } else if (type == "GamepadAnalog") {
    auto pad = std::make_unique<MnsGamepadAnalogEvent>();
    if (!r.i32(__LINE__, k::kPacketNumber, pad->packetNumber) || !r.i32(__LINE__, k::kButtons, pad->buttons) ||
        !r.i32(__LINE__, k::kLeftTrigger, pad->leftTrigger) || !r.i32(__LINE__, k::kRightTrigger, pad->rightTrigger) ||
        !r.i32(__LINE__, k::kLeftStickX, pad->leftStickX) || !r.i32(__LINE__, k::kLeftStickY, pad->leftStickY) ||
        !r.i32(__LINE__, k::kRightStickX, pad->rightStickX) || !r.i32(__LINE__, k::kRightStickY, pad->rightStickY))
      return nullptr;
    event = std::move(pad);
  } else if (std::find(kUiEventNames.begin(), kUiEventNames.end(), type) != kUiEventNames.end()) {
    auto ui = std::make_unique<MnsUiEvent>();
    ui->name = type;
    event = std::move(ui);
  } else {
    // Whatever matched no earlier branch must be a mouse event, so an unknown EventType ends here
    // and is refused as an invalid mouse name.
    auto mouse = std::make_unique<MnsMouseEvent>();
    mouse->type = mnsMouseEventNameToType(type);
    if (mouse->type == 0) {
      if (r.function) XLOGF_E("{}: Invalid mouse event found {}", r.function, xlogEscape(type));
      return nullptr;
    }
    if (!r.f32(__LINE__, k::kX, mouse->x) || !r.f32(__LINE__, k::kY, mouse->y) ||
        !r.i32(__LINE__, k::kDelta, mouse->delta))
      return nullptr;
    event = std::move(mouse);
  }
  // The file's timestamp is read as 32 bits although the event holds 64, which is why
  // mnsAppendScaledMacroEvents clamps its times to the int32_t range.
  int32_t timestamp;
  if (!r.i32(__LINE__, k::kTimestamp, timestamp)) return nullptr;
  event->timestamp = timestamp;
  return event;
}

}  // namespace

std::unique_ptr<MnsInputEvent> mnsConvertJsonObjToEvent(const QJsonObject& object) {
  return mnsEventFrom(MnsJsonReader{"mnsConvertJsonObjToEvent", object});
}

// With `log` false the reader gets no function name and rejects quietly. The macro file reader
// tries each element this way and converts the rejected ones again with `log` true, once it knows
// the whole file was taken.
std::unique_ptr<MnsInputEvent> mnsConvertEventMembers(const MnsEventMembers& members, bool log) {
  return mnsEventFrom(MnsEventMembersReader{log ? "mnsConvertJsonObjToEvent" : nullptr, members});
}

// ---- Replay

void MnsInputEvent::play(bool, MnsHeldInput&) const {}

// Keeps the held keys in the order of their first press, each at most once. A release of a key
// that is not held changes nothing.
void MnsHeldInput::noteKey(uint32_t keyCode, uint32_t action) {
  const auto it = std::find(keys.begin(), keys.end(), keyCode);
  if (action == 1 && it == keys.end()) keys.push_back(keyCode);  // a repeat keeps its place
  else if (action == 2 && it != keys.end()) keys.erase(it);
}

void MnsHeldInput::noteMouse(uint32_t type, double x, double y) {
  const bool press = mnsIsButtonPress(type);
  // Moves and the wheel are neither a press nor the type after one, so they leave the held buttons
  // alone. Type 5 passes, since 4 is a press; type 14 does not, since 13 is a release.
  if (!press && !mnsIsButtonPress(type - 1)) return;
  const uint32_t pressType = press ? type : type - 1;
  // A second press of a held button replaces the first, so the button moves to the end with its
  // new position, unlike a repeated key.
  buttons.erase(std::remove_if(buttons.begin(), buttons.end(), [&](const Button& b) { return b.type == pressType; }),
                buttons.end());
  if (press) buttons.push_back({type, x, y});
}

// Builds the releases without changing the held state: keys first, then buttons, each group in the
// reverse order of pressing.
MnsEventList MnsHeldInput::releases() const {
  MnsEventList events;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    auto up = std::make_unique<MnsKeyEvent>();
    up->keyCode = *it;
    up->action = 2;
    events.push_back(std::move(up));
  }
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    auto up = std::make_unique<MnsMouseEvent>();
    up->type = it->type + 1;
    // The release goes to where the button was pressed, since moves made while it was held are not
    // noted.
    up->x = it->x;
    up->y = it->y;
    events.push_back(std::move(up));
  }
  return events;
}

void MnsKeyEvent::play(bool noForward, MnsHeldInput& held) const {
  // Noted even when the event is not forwarded, so that a playback cut short can still release the
  // key.
  held.noteKey(keyCode, action);
  if (!noForward)
    mnsMirrorToTargets([this](MnsSyncTarget& t) { return t.key(static_cast<int>(keyCode), action == 1); });
  mnsServices().imapHandleReplayedKeyEvent(action, keyCode, 0);
}

void MnsMouseEvent::play(bool noForward, MnsHeldInput& held) const {
  held.noteMouse(type, x, y);
  if (!noForward)
    mnsMirrorToTargets([this](MnsSyncTarget& t) { return t.mouse(static_cast<int>(type), x, y, delta); });
  mnsServices().imapHandleEventMouse(0, type, static_cast<float>(x), static_cast<float>(y), delta);
}

void MnsImeEvent::play(bool noForward, MnsHeldInput&) const {
  if (!noForward) mnsMirrorToTargets([this](MnsSyncTarget& t) { return t.ime(text); });
  mnsServices().inpSendText(text);
}

void MnsUiEvent::play(bool noForward, MnsHeldInput&) const {
  // The event carries only its name; the code is looked up at each replay.
  const uint32_t code = mnsUiEventNameToCode(name);
  // The shake operation this runs passes its press through the shake hook, which mirrors it.
  if (!noForward && code != kUiShakeCode)
    mnsMirrorToTargets([code](MnsSyncTarget& t) { return t.ui(static_cast<int>(code)); });
  mnsPerformUiEvent(code);
}

void MnsUiVolumeSetEvent::play(bool noForward, MnsHeldInput&) const {
  if (!noForward)
    mnsMirrorToTargets([this](MnsSyncTarget& t) { return t.volume(mute, level, maxLevel); });
  mnsPerformVolume(mute, level, maxLevel);
}

void mnsReleaseHeldInput(MnsHeldInput& held) {
  // A list of its own, because each play below takes its key or button out of `held`.
  const MnsEventList releases = held.releases();
  // Played with noForward false, so the sync targets get the releases as well.
  for (const std::unique_ptr<MnsInputEvent>& up : releases) up->play(false, held);
  held = MnsHeldInput{};
}
