// A gamepad backend that replays a script instead of reading controllers: for tests, and for the
// player when LKV_GAMEPAD_SCRIPT names a script file.
//
// The script is a JSON object:
//   { "pads":  [ { "id": "pad1", "kind": 1, "index": 1 },
//                { "id": "ds4", "kind": 2, "name": "Wireless Controller", "product": 164365644,
//                  "axes": 4, "buttons": 14, "path": "/dev/input/event7" } ],
//     "polls": [ { "pad1": { "buttons": ["GamepadA", "GamepadB"], "lx": 30000, "ly": 30000 } },
//                { "ds4": { "buttons": [1], "hat": 4500 }, "pad1": { "fail": true } },
//                { "detach": ["pad1"], "attach": [ { "id": "pad2", "kind": 1 } ], "change": true } ] }
// "pads" are attached from the start. Each poll takes the next entry of "polls"; after the last
// entry every pad keeps its state. An entry gives the whole state of the pads it names (missing
// fields are 0); a pad it does not name keeps its state. Kind 1 pads take "buttons" (a number or a
// list of gamepad key names), "lt", "rt", "lx", "ly", "rx", "ry" (stick y positive up) and "packet"
// (the poll's number when absent); kind 2 pads take "buttons" (the indices held), "hat" (hundredths
// of a degree, -1 centred, the default) and the axes "x", "y", "z", "rz". "fail": true makes the
// pad's read fail in that poll. "attach", "detach" and "change" are device events of that poll.
#include <boost/json.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

#include "ui/ui_gamepad_internal.h"
#include "xpl/xpl.h"

namespace {

namespace json = boost::json;

struct FakePad {
  std::string id;
  UiGamepadDevice device;
  bool attached = true;
  UiGamepadState state;
  UiJoystickState joystick;
  bool failing = false;
};

int fieldInt(const json::object& o, const char* key, int fallback = 0) {
  const json::value* v = o.if_contains(key);
  return v ? static_cast<int>(v->to_number<int64_t>()) : fallback;
}

uint16_t buttonWord(const json::value& v) {
  if (v.is_number()) return static_cast<uint16_t>(v.to_number<int64_t>());
  uint16_t word = 0;
  for (const json::value& name : v.as_array()) {
    const UiKeyCode code = uiKeyCodeFromName(std::string(name.as_string()));
    const UiKeyCode control = code - kUiKeyGamepadFirst;
    if (code < kUiKeyGamepadFirst || control >= kUiPadButtonBits.size()) {
      throw std::runtime_error("not a gamepad button of pad 0: " + std::string(name.as_string()));
    }
    word |= kUiPadButtonBits[control];
  }
  return word;
}

class Fake final : public UiGamepadFakeBackend {
 public:
  explicit Fake(const std::string& scriptJson) {
    const json::value script = json::parse(scriptJson);
    const json::object& root = script.as_object();
    if (const json::value* pads = root.if_contains("pads")) {
      for (const json::value& pad : pads->as_array()) attach(pad.as_object());
    }
    if (const json::value* polls = root.if_contains("polls")) {
      for (const json::value& poll : polls->as_array()) polls_.push_back(poll.as_object());
    }
  }

  bool start() override { return true; }

  bool pollDeviceEvents() override {
    std::lock_guard lock(mutex_);
    ++pollsDone_;
    for (FakePad& pad : pads_) pad.failing = false;
    if (static_cast<size_t>(pollsDone_) > polls_.size()) return false;
    const json::object& poll = polls_[pollsDone_ - 1];
    bool changed = false;
    for (const auto& [key, value] : poll) {
      if (key == "attach") {
        for (const json::value& pad : value.as_array()) attach(pad.as_object());
        changed = true;
      } else if (key == "detach") {
        for (const json::value& id : value.as_array()) find(std::string(id.as_string())).attached = false;
        changed = true;
      } else if (key == "change") {
        changed = changed || value.as_bool();
      } else {
        setState(find(std::string(key)), value.as_object());
      }
    }
    return changed;
  }

  std::vector<UiGamepadDevice> enumerate() override {
    std::lock_guard lock(mutex_);
    std::vector<UiGamepadDevice> devices;
    for (const FakePad& pad : pads_) {
      if (pad.attached) devices.push_back(pad.device);
    }
    return devices;
  }

  void closeAll() override {}

  bool readState(uint64_t id, UiGamepadState* state) override {
    std::lock_guard lock(mutex_);
    const FakePad* pad = readable(id);
    if (!pad) return false;
    *state = pad->state;
    return true;
  }

  bool readJoystick(uint64_t id, UiJoystickState* state) override {
    std::lock_guard lock(mutex_);
    const FakePad* pad = readable(id);
    if (!pad) return false;
    *state = pad->joystick;
    return true;
  }

  void setVibration(uint64_t id, uint16_t left, uint16_t right) override {
    std::lock_guard lock(mutex_);
    if (id == 0 || id > pads_.size()) return;
    vibrations_.push_back({pads_[id - 1].id, left, right});
  }

  std::vector<UiGamepadVibrationCall> vibrationCalls() override {
    std::lock_guard lock(mutex_);
    return vibrations_;
  }

  int pollsDone() override {
    std::lock_guard lock(mutex_);
    return pollsDone_;
  }

 private:
  void attach(const json::object& o) {
    const std::string id(o.at("id").as_string());
    for (FakePad& pad : pads_) {
      if (pad.id == id) {
        pad.attached = true;
        return;
      }
    }
    FakePad pad;
    pad.id = id;
    pad.device.id = pads_.size() + 1;
    pad.device.kind = static_cast<uint32_t>(fieldInt(o, "kind", kUiGamepadXinput));
    if (pad.device.kind != kUiGamepadXinput && pad.device.kind != kUiGamepadDinput) {
      throw std::runtime_error("pad " + id + ": kind must be 1 or 2");
    }
    pad.device.index = fieldInt(o, "index", -1);
    if (const json::value* name = o.if_contains("name")) pad.device.name = std::string(name->as_string());
    pad.device.productDword = static_cast<uint32_t>(fieldInt(o, "product"));
    if (const json::value* path = o.if_contains("path")) pad.device.path = std::string(path->as_string());
    pad.device.axes = fieldInt(o, "axes", 4);
    pad.device.buttons = fieldInt(o, "buttons", 14);
    pads_.push_back(std::move(pad));
  }

  FakePad& find(const std::string& id) {
    for (FakePad& pad : pads_) {
      if (pad.id == id) return pad;
    }
    throw std::runtime_error("no pad " + id + " in the script");
  }

  const FakePad* readable(uint64_t id) const {
    if (id == 0 || id > pads_.size()) return nullptr;
    const FakePad& pad = pads_[id - 1];
    return pad.attached && !pad.failing ? &pad : nullptr;
  }

  void setState(FakePad& pad, const json::object& o) {
    if (const json::value* fail = o.if_contains("fail"); fail && fail->as_bool()) {
      pad.failing = true;
      return;
    }
    if (pad.device.kind == kUiGamepadXinput) {
      UiGamepadState s;
      s.packetNumber = static_cast<uint32_t>(fieldInt(o, "packet", pollsDone_));
      if (const json::value* buttons = o.if_contains("buttons")) s.buttons = buttonWord(*buttons);
      s.leftTrigger = static_cast<uint8_t>(fieldInt(o, "lt"));
      s.rightTrigger = static_cast<uint8_t>(fieldInt(o, "rt"));
      s.leftStickX = static_cast<int16_t>(fieldInt(o, "lx"));
      s.leftStickY = static_cast<int16_t>(fieldInt(o, "ly"));
      s.rightStickX = static_cast<int16_t>(fieldInt(o, "rx"));
      s.rightStickY = static_cast<int16_t>(fieldInt(o, "ry"));
      pad.state = s;
      return;
    }
    UiJoystickState j;
    if (const json::value* buttons = o.if_contains("buttons")) {
      for (const json::value& b : buttons->as_array()) j.buttons.at(static_cast<size_t>(b.to_number<int64_t>())) = 0x80;
    }
    j.pov[0] = fieldInt(o, "hat", -1);
    j.x = fieldInt(o, "x");
    j.y = fieldInt(o, "y");
    j.z = fieldInt(o, "z");
    j.rz = fieldInt(o, "rz");
    pad.joystick = j;
  }

  std::mutex mutex_;
  std::vector<FakePad> pads_;
  std::vector<json::object> polls_;
  std::vector<UiGamepadVibrationCall> vibrations_;
  int pollsDone_ = 0;
};

}  // namespace

std::unique_ptr<UiGamepadFakeBackend> uiGamepadCreateFakeBackend(const std::string& scriptJson) {
  try {
    return std::make_unique<Fake>(scriptJson);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    // Boost.JSON's own errors (a wrong kind, a missing member) name what the script got wrong.
    throw std::runtime_error(e.what());
  }
}
