// The guest agent (see guest_agent.h).
#include "guest/guest_agent.h"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "guest/guest_camera.h"
#include "guest/guest_msg.h"
#include "guest/guest_pipe.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace json = boost::json;

namespace {

// The guest's own knowledge of the host-to-guest calls' arguments, opcodes 1000 to 1036.
const char* const kGcallSignatures[] = {
    "ss", "ssss", "s", "b", "bb", "i", "i", "sss", "s", "", "sss", "s", "s", "s", "b", "bb", "s", "s", "ssss",
    "iii", "iiii", "", "bi", "ss", "b", "iss", "sss", "i", "s", "s", "b", "b", "s", "b", "s", "s", "b",
};
constexpr uint32_t kGcallFirst = 1000;
constexpr uint32_t kGcallCount = sizeof kGcallSignatures / sizeof kGcallSignatures[0];

// The launcher-like picture the guest shows, laid out for its display's orientation as a guest lays
// its screen out anew when it turns: landscape, and portrait (orientations 1 and 3) with its squares
// in a narrower row. Texture 1 of unit 0 is bound.
const char kLauncherLandscape[] = R"(image 0 320 180 rgba ubyte fill:1e2a3aff
subimage 0 0 0 320 12 rgba ubyte fill:0f1620ff
subimage 0 36 44 64 64 rgba ubyte fill:e94f37ff
subimage 0 128 44 64 64 rgba ubyte fill:f6c445ff
subimage 0 220 44 64 64 rgba ubyte fill:3fa34dff
subimage 0 36 128 248 28 rgba ubyte fill:d8dee9ff
)";
const char kLauncherPortrait[] = R"(image 0 180 320 rgba ubyte fill:1e2a3aff
subimage 0 0 0 180 12 rgba ubyte fill:0f1620ff
subimage 0 16 60 44 44 rgba ubyte fill:e94f37ff
subimage 0 68 60 44 44 rgba ubyte fill:f6c445ff
subimage 0 120 60 44 44 rgba ubyte fill:3fa34dff
subimage 0 16 200 148 28 rgba ubyte fill:d8dee9ff
)";
// Draws the bound picture over the whole screen with buffer 1's triangle strip, and shows it.
const char kDrawScreen[] = R"(arraybuffer 1
attrib 0 2 float 0 8 buffer 0
draw arrays strip 0 4
frame 16
)";

// The guest's first frame when the scenario does not turn it off: the landscape launcher drawn by a
// triangle strip, so the renderer shows it in the render window.
std::string demoFrame() {
  return std::string("context 1 com.android.launcher3\nactive 0\nbind 1\n") + kLauncherLandscape +
         "buffer 1 32 f32:-1,-1,1,-1,-1,1,1,1\n" + kDrawScreen;
}
// The launcher drawn again in the first frame's context after the host asked for an orientation.
std::string turnedDemoFrame(int64_t orientation) {
  return std::string("current 1\nactive 0\nbind 1\n") + (orientation % 2 != 0 ? kLauncherPortrait : kLauncherLandscape) +
         kDrawScreen;
}
// The host's request for the guest's display orientation (0 to 3).
constexpr uint32_t kSetPreferredOrientationCall = 1005;

// The graphics-pipe channel the agent's scripts use.
constexpr int kGlCid = 1;

struct Step {
  enum Kind { Call, Raw, Sleep, Gl, WaitFile, Camera } kind = Call;
  int channel = 0;
  uint32_t opcode = 0;
  std::vector<json::value> args;
  std::vector<uint8_t> raw;
  int sleepMs = 0;  // also the longest wait for a file
  std::string script;
  std::string file;  // also where a camera step writes its picture
  uint32_t width = 0, height = 0;  // a camera step's capture size
};

struct Scenario {
  std::string log;
  bool boot = true;
  int64_t bootDelayMs = 0;
  std::string bootWaitFile;
  int64_t gcalRequests = -1;
  bool powerOffOnReset = true;
  bool demoFrame = true;
  std::vector<Step> steps;
  std::map<std::string, std::string> effects;  // effect id -> the GL script that draws it
  std::string effectStop;                      // the GL script that takes the effect away
};

// The host's screenshot request and the guest's report of the saved file.
constexpr uint32_t kTakeScreenshotCall = 1009;
constexpr uint32_t kScreenshotSavedCall = 11;
// The guest's screen as its screenshot: the launcher's first frame at a fifth of its size, as PNG.
const uint8_t kScreenshotPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x24, 0x08, 0x02, 0x00, 0x00, 0x00, 0xb6, 0x6e, 0xab,
    0xc5, 0x00, 0x00, 0x00, 0x6a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd6, 0x21, 0x12, 0x40,
    0x50, 0x14, 0x86, 0x51, 0x3b, 0xd0, 0x44, 0x23, 0xdb, 0x80, 0x19, 0x45, 0x12, 0x8d, 0x45, 0xda,
    0x8a, 0x45, 0x48, 0xfa, 0xdb, 0x80, 0xac, 0x13, 0xbc, 0xc6, 0xf3, 0xce, 0xcc, 0x57, 0xff, 0x70,
    0xd2, 0xbd, 0x45, 0x59, 0x35, 0x49, 0x57, 0x00, 0xbc, 0x0d, 0xa8, 0xdb, 0x3e, 0xe9, 0x00, 0x00,
    0x00, 0xfe, 0x0a, 0x08, 0x73, 0xf7, 0xd8, 0x7d, 0x75, 0xac, 0x63, 0x4c, 0x97, 0xd5, 0xb0, 0x4c,
    0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0xa7, 0x01, 0x00, 0xe2, 0x00,
    0xdb, 0x1e, 0xbe, 0x16, 0x00, 0x00, 0x40, 0x56, 0x00, 0x77, 0x00, 0x20, 0x13, 0xc0, 0x09, 0x4e,
    0xcb, 0xd0, 0x2d, 0x30, 0xde, 0x91, 0xd9, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82
};

// The host's effect control call and its codes that the agent acts on.
// The input-debugging switches (show taps, show the pointer's location): the host sets them (1004)
// and is answered (OnEnableInputDebuggingCompleted, 37); the guest reports them at boot
// (InitInputDebuggingStatus, 2). A guest keeps them on its data disk, so they outlive a restart.
constexpr uint32_t kEnableInputDebuggingCall = 1004;
constexpr uint32_t kInputDebuggingCompletedCall = 37;
constexpr uint32_t kInitInputDebuggingStatusCall = 2;
constexpr char kGuestSettingsFile[] = "GuestSettings.json";

constexpr uint32_t kEffectControlCall = 1025;
constexpr int kEffectPlay = 1;
constexpr int kEffectStop = 2;

struct Agent {
  Scenario scenario;
  std::mutex logMutex;
  FILE* log = nullptr;
  GuestMsgDevice device;
  GuestMsgChannel inp, hcal[2], gcal;
  GuestPipe pipe;
  bool pipeReady = false;
  bool glOpen = false;  // the GL channel is open and handshaken
  // Effects asked for by the host, drawn by the program that runs the steps (the graphics pipe's
  // interrupts reach that program only).
  std::mutex effectMutex;
  std::deque<std::string> effectScripts;
  // Guest-to-host calls that answer the host's requests, made by the same program (under effectMutex).
  std::deque<std::pair<uint32_t, std::vector<json::value>>> answers;
  std::string sharedFolder;
  std::string dataFolder;
  std::string instance;  // named in each record when not empty
  int screenshots = 0;
  bool haveGcal = false;
  int64_t gcalPosted = 0;
  std::mutex readyMutex;
  std::condition_variable readyCv;
  int ready = 0;  // 1 set up, -1 failed

  ~Agent() {
    if (log) std::fclose(log);
  }

  // Each record carries the monotonic time it was made at ("mono_us"), for tests of input timing, and
  // the instance it is of when the agent knows it.
  void record(const json::object& line) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    json::object stamped = line;
    stamped["mono_us"] = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    if (!instance.empty()) stamped["instance"] = instance;
    std::lock_guard<std::mutex> lock(logMutex);
    if (!log) return;
    const std::string text = json::serialize(stamped);
    std::fprintf(log, "%s\n", text.c_str());
    std::fflush(log);
  }
  void error(const std::string& text) { record({{"kind", "error"}, {"text", text}}); }
  void setReady(int value) {
    {
      std::lock_guard<std::mutex> lock(readyMutex);
      ready = value;
    }
    readyCv.notify_all();
  }
};

std::string hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t k = 0; k < size; ++k) {
    text += digits[data[k] >> 4];
    text += digits[data[k] & 15];
  }
  return text;
}

bool unhex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t k = 0; k < text.size(); k += 2) {
    const int hi = digit(text[k]), lo = digit(text[k + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// A GL script given as one text or an array of lines.
std::string scriptText(const json::value& v) {
  if (!v.is_array()) return json::value_to<std::string>(v);
  std::string script;
  for (const json::value& line : v.as_array()) script += json::value_to<std::string>(line) + "\n";
  return script;
}

bool parseScenario(const std::string& path, Scenario* scenario) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    XLOG_E("guest agent: cannot read the scenario %s", path.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const json::value doc = json::parse(text.str(), ec);
  if (ec || !doc.is_object()) {
    XLOG_E("guest agent: the scenario %s is not a JSON object", path.c_str());
    return false;
  }
  const json::object& o = doc.as_object();
  try {
    if (const json::value* v = o.if_contains("log")) scenario->log = json::value_to<std::string>(*v);
    if (const json::value* v = o.if_contains("boot")) scenario->boot = v->as_bool();
    if (const json::value* v = o.if_contains("boot_delay_ms")) scenario->bootDelayMs = v->to_number<int64_t>();
    if (const json::value* v = o.if_contains("boot_wait_file")) scenario->bootWaitFile = json::value_to<std::string>(*v);
    if (const json::value* v = o.if_contains("gcal_requests")) scenario->gcalRequests = v->to_number<int64_t>();
    if (const json::value* v = o.if_contains("power_off_on_reset")) scenario->powerOffOnReset = v->as_bool();
    if (const json::value* v = o.if_contains("demo_frame")) scenario->demoFrame = v->as_bool();
    if (const json::value* v = o.if_contains("effects"))
      for (const auto& [id, script] : v->as_object()) scenario->effects[std::string(id)] = scriptText(script);
    if (const json::value* v = o.if_contains("effect_stop")) scenario->effectStop = scriptText(*v);
    if (const json::value* v = o.if_contains("steps")) {
      for (const json::value& s : v->as_array()) {
        const json::object& so = s.as_object();
        Step step;
        if (const json::value* c = so.if_contains("channel")) step.channel = c->to_number<int>() ? 1 : 0;
        if (const json::value* c = so.if_contains("call")) {
          step.kind = Step::Call;
          step.opcode = c->to_number<uint32_t>();
          if (const json::value* a = so.if_contains("args"))
            for (const json::value& arg : a->as_array()) step.args.push_back(arg);
        } else if (const json::value* r = so.if_contains("raw")) {
          step.kind = Step::Raw;
          if (!unhex(json::value_to<std::string>(*r), &step.raw)) throw std::invalid_argument("raw");
        } else if (const json::value* g = so.if_contains("gl_script")) {
          // One text, or an array of lines.
          step.kind = Step::Gl;
          step.script = scriptText(*g);
        } else if (const json::value* f = so.if_contains("wait_file")) {
          step.kind = Step::WaitFile;
          step.file = json::value_to<std::string>(*f);
          step.sleepMs = 60000;
          if (const json::value* t = so.if_contains("timeout_ms")) step.sleepMs = t->to_number<int>();
        } else if (const json::value* c = so.if_contains("camera")) {
          // {"camera": [width, height], "file": path}: one picture, its YUYV bytes written to the file.
          step.kind = Step::Camera;
          step.width = c->as_array().at(0).to_number<uint32_t>();
          step.height = c->as_array().at(1).to_number<uint32_t>();
          step.file = json::value_to<std::string>(so.at("file"));
        } else if (const json::value* d = so.if_contains("sleep_ms")) {
          step.kind = Step::Sleep;
          step.sleepMs = d->to_number<int>();
        } else {
          throw std::invalid_argument("step");
        }
        // "repeat": the step n times over, for guests that call without end.
        const int64_t repeat = so.if_contains("repeat") ? so.at("repeat").to_number<int64_t>() : 1;
        for (int64_t k = 1; k < repeat; ++k) scenario->steps.push_back(step);
        scenario->steps.push_back(std::move(step));
      }
    }
  } catch (const std::exception& e) {
    XLOG_E("guest agent: the scenario %s is malformed: %s", path.c_str(), e.what());
    return false;
  }
  return true;
}

// ---- Guest-to-host calls ---------------------------------------------------------------------------

std::vector<uint8_t> encodeCall(uint32_t opcode, const std::vector<json::value>& args) {
  std::string sig;
  std::vector<std::string> texts(args.size());
  std::vector<RpcValue> values(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    const json::value& a = args[k];
    if (a.is_string()) {
      sig += 's';
      texts[k] = json::value_to<std::string>(a);
      values[k].s = texts[k].c_str();
    } else if (a.is_bool()) {
      sig += 'b';
      values[k].i = a.as_bool() ? 1 : 0;
    } else {
      sig += 'i';
      values[k].i = static_cast<int32_t>(a.to_number<int64_t>());
    }
  }
  std::vector<uint8_t> bytes(vmsgGuestCallSize(sig.c_str(), values.data()));
  vmsgEncodeGuestCall(bytes.data(), static_cast<uint32_t>(bytes.size()), opcode, sig.c_str(), values.data());
  return bytes;
}

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Sends one call and records the host's answer as the guest reads it.
void sendCall(Agent& agent, MachineVcpu& vcpu, int channel, const std::vector<uint8_t>& request,
              const std::vector<json::value>& args, json::object* answer = nullptr) {
  const GuestMsgChannel& ch = agent.hcal[channel];
  uint32_t status = 0;
  const uint32_t opcode = u32At(request, 0);
  json::object line{{"kind", "hcall"}, {"opcode", opcode}, {"channel", channel}};
  if (guestMsgRequest(vcpu, agent.device, ch, request.data(), static_cast<uint32_t>(request.size()), &status) != 0) {
    agent.error("request refused by the driver");
    return;
  }
  line["status"] = status;
  if (status == VMSG_STATUS_DONE) {
    auto argU32 = [&](size_t k) -> uint32_t {
      return k < args.size() && args[k].is_number() ? static_cast<uint32_t>(args[k].to_number<int64_t>()) : 0;
    };
    if (opcode == 1) {
      const uint32_t a = argU32(0), b = argU32(2);
      std::vector<uint8_t> reply(a + b + 4);
      guestMsgReadReply(vcpu, agent.device, ch, 0, reply.data(), static_cast<uint32_t>(reply.size()));
      int32_t length = 0;
      std::memcpy(&length, reply.data() + a, 4);
      const uint32_t result = u32At(reply, a + b);
      line["result"] = result;
      line["length"] = length;
      if (result == 0) {
        const size_t n = strnlen(reinterpret_cast<const char*>(reply.data()), a);
        line["props"] = std::string(reinterpret_cast<const char*>(reply.data()), n);
      }
    } else if (opcode == 5) {
      const uint32_t a = argU32(0), b = argU32(1);
      std::vector<uint8_t> reply(a + b + 4);
      guestMsgReadReply(vcpu, agent.device, ch, 0, reply.data(), static_cast<uint32_t>(reply.size()));
      uint64_t ms = 0;
      if (a >= 8) std::memcpy(&ms, reply.data(), 8);
      line["result"] = u32At(reply, a + b);
      line["time_ms"] = ms;
      line["tz"] = std::string(reinterpret_cast<const char*>(reply.data() + a),
                               strnlen(reinterpret_cast<const char*>(reply.data() + a), b));
    } else if (opcode == 24) {
      uint8_t byte = 0;
      guestMsgReadReply(vcpu, agent.device, ch, 0, &byte, 1);
      line["result"] = byte;
    } else {
      uint32_t result = 0;
      guestMsgReadReply(vcpu, agent.device, ch, 0, &result, 4);
      line["result"] = result;
    }
  }
  if (answer) *answer = line;
  agent.record(line);
}

// The guest's kept settings: an object read from the data folder, empty when there is none yet.
json::object readGuestSettings(const Agent& agent) {
  if (agent.dataFolder.empty()) return {};
  std::ifstream in(agent.dataFolder + "/" + kGuestSettingsFile, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(text.str(), ec);
  return !ec && doc.is_object() ? std::move(doc.as_object()) : json::object{};
}

bool settingOn(const json::object& settings, const char* key) {
  const json::value* v = settings.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// Written whole to a temporary file and renamed, so a power-off while writing keeps the old file.
bool writeGuestSettings(const Agent& agent, const json::object& settings) {
  if (agent.dataFolder.empty()) return false;
  const std::string path = agent.dataFolder + "/" + kGuestSettingsFile, temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return false;
  const std::string text = json::serialize(settings);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) return false;
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

// The host sets the input-debugging switches: kept, then answered with 0, or 1 when they could not be
// kept (the host then shows the switches as they were).
void setInputDebugging(Agent& agent, const json::array& args) {
  if (args.size() != 2 || !args[0].is_bool() || !args[1].is_bool()) return;
  json::object settings = readGuestSettings(agent);
  settings["show_touches"] = args[0].as_bool();
  settings["pointer_location"] = args[1].as_bool();
  const int status = writeGuestSettings(agent, settings) ? 0 : 1;
  if (status != 0) agent.error("input debugging: cannot keep the settings in " + agent.dataFolder);
  std::lock_guard<std::mutex> lock(agent.effectMutex);
  agent.answers.push_back({kInputDebuggingCompletedCall, {json::value(status)}});
}

void bootCalls(Agent& agent, MachineVcpu& vcpu) {
  json::object answer;
  std::vector<json::value> props{4096, 4096, 4};
  sendCall(agent, vcpu, 0, encodeCall(1, props), props, &answer);
  if (answer["status"] == 0 && answer["result"] == 27) {
    // The region was too small: ask again with the size the host named, as far as the reply holds.
    const int64_t needed = answer["length"].to_number<int64_t>();
    if (needed > 0 && needed <= 16384 - 8) {
      props = {needed, needed, 4};
      sendCall(agent, vcpu, 0, encodeCall(1, props), props);
    }
  }
  const std::vector<json::value> time{8, 64, 64};
  sendCall(agent, vcpu, 0, encodeCall(5, time), time);
  const json::object settings = readGuestSettings(agent);
  const std::vector<json::value> debugging{settingOn(settings, "show_touches"), settingOn(settings, "pointer_location")};
  sendCall(agent, vcpu, 0, encodeCall(kInitInputDebuggingStatusCall, debugging), debugging);
  const std::vector<json::value> volume{false, 7, 15};
  sendCall(agent, vcpu, 0, encodeCall(4, volume), volume);
  const std::vector<json::value> shown{"com.android.launcher3", "com.android.launcher3.Launcher", ""};
  sendCall(agent, vcpu, 0, encodeCall(10, shown), shown);
}

// Sends a GL script to the renderer over the graphics pipe and records its answer.
void sendGlScript(Agent& agent, MachineVcpu& vcpu, const std::string& script) {
  if (!agent.pipeReady) {
    if (const int rc = guestPipeInit(vcpu, agent.pipe, GuestPipeMapping::Registers); rc != 0) {
      agent.error("no graphics pipe: " + std::to_string(rc));
      return;
    }
    agent.pipeReady = true;
  }
  int32_t badLine = 0;
  uint32_t linesRun = 0;
  int rc = 0;
  // One GL stream for the whole session, as a guest's renderer keeps; opened again after a failure.
  if (!agent.glOpen) {
    rc = guestPipeOpen(vcpu, agent.pipe, kGlCid);
    if (rc == 0) rc = guestPipeHandshake(vcpu, agent.pipe, kGlCid, guestPipeInfoText("agent-gl", 1, 1, 1, false), false);
    agent.glOpen = rc == 0;
  }
  if (rc == 0) rc = guestPipeSendScript(vcpu, agent.pipe, kGlCid, script, &badLine, &linesRun);
  if (rc != 0) {
    guestPipeClose(vcpu, agent.pipe, kGlCid);
    agent.glOpen = false;
    agent.error("gl script not sent: " + std::to_string(rc));
    return;
  }
  agent.record({{"kind", "gl"}, {"result", badLine}, {"lines", linesRun}});
}

// Draws the effects asked for so far, in order, and makes the calls that answer the host's requests.
void drawEffects(Agent& agent, MachineVcpu& vcpu) {
  for (;;) {
    std::pair<uint32_t, std::vector<json::value>> call;
    {
      std::lock_guard<std::mutex> lock(agent.effectMutex);
      if (agent.answers.empty()) break;
      call = std::move(agent.answers.front());
      agent.answers.pop_front();
    }
    sendCall(agent, vcpu, 0, encodeCall(call.first, call.second), call.second);
  }
  for (;;) {
    std::string script;
    {
      std::lock_guard<std::mutex> lock(agent.effectMutex);
      if (agent.effectScripts.empty()) return;
      script = std::move(agent.effectScripts.front());
      agent.effectScripts.pop_front();
    }
    sendGlScript(agent, vcpu, script);
  }
}

// Waits in short slices until `done` or the deadline, drawing effects meanwhile; false at the deadline.
template <typename Done>
bool waitDrawing(Agent& agent, MachineVcpu& vcpu, std::chrono::steady_clock::time_point end, Done done) {
  for (;;) {
    drawEffects(agent, vcpu);
    if (done() || machineGuestPoweredOff(vcpu)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits (drawing) until the file exists, at most ms; an "error" record when it never came.
void waitForFile(Agent& agent, MachineVcpu& vcpu, const std::string& file, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (!waitDrawing(agent, vcpu, end, [&] { return std::filesystem::exists(file); }))
    agent.error("no file " + file + " after " + std::to_string(ms) + " ms");
}

// Takes one picture with the camera driver at width x height and writes its YUYV bytes to the file
// (through a temporary name, so the file is whole once it exists); a "camera" record gives the slot,
// -1 when no picture came.
void takePicture(Agent& agent, MachineVcpu& vcpu, uint32_t width, uint32_t height, const std::string& file) {
  std::optional<GuestCamera> camera = guestCameraOpen(vcpu);
  if (!camera) {
    agent.error("no camera device");
    return;
  }
  guestCameraSetFormat(vcpu, *camera, width, height, false);
  guestCameraStart(vcpu, *camera);
  guestCameraQueue(vcpu, *camera, 0);
  const int slot = guestCameraWaitFrame(vcpu, *camera, 10000);
  if (slot >= 0) {
    const std::vector<uint8_t> frame = guestCameraReadFrame(vcpu, *camera, slot);
    const std::string part = file + ".part";
    std::ofstream(part, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                static_cast<std::streamsize>(frame.size()));
    std::filesystem::rename(part, file);
  }
  guestCameraStop(vcpu, *camera);
  guestCameraClose(vcpu, *camera);
  agent.record({{"kind", "camera"}, {"slot", slot}});
}

void runSteps(Agent& agent, MachineVcpu& vcpu) {
  if (agent.scenario.demoFrame && !machineGuestPoweredOff(vcpu)) sendGlScript(agent, vcpu, demoFrame());
  for (const Step& step : agent.scenario.steps) {
    if (machineGuestPoweredOff(vcpu)) return;
    drawEffects(agent, vcpu);
    switch (step.kind) {
      case Step::Call:
        sendCall(agent, vcpu, step.channel, encodeCall(step.opcode, step.args), step.args);
        break;
      case Step::Raw: {
        std::vector<uint8_t> bytes = step.raw;
        if (bytes.size() < 4) bytes.resize(4);
        sendCall(agent, vcpu, step.channel, bytes, {});
        break;
      }
      case Step::Sleep:
        waitDrawing(agent, vcpu, std::chrono::steady_clock::now() + std::chrono::milliseconds(step.sleepMs),
                    [] { return false; });
        break;
      case Step::Gl:
        sendGlScript(agent, vcpu, step.script);
        break;
      case Step::WaitFile:
        waitForFile(agent, vcpu, step.file, step.sleepMs);
        break;
      case Step::Camera:
        takePicture(agent, vcpu, step.width, step.height, step.file);
        break;
    }
  }
  agent.record({{"kind", "done"}});
  // Effects are still drawn, and the host's requests answered, until the machine powers off.
  waitDrawing(agent, vcpu, std::chrono::steady_clock::time_point::max(), [] { return false; });
}

// ---- Host-to-guest messages ------------------------------------------------------------------------

void postGcal(Agent& agent, MachineVcpu& vcpu) {
  if (!agent.haveGcal) return;
  if (agent.scenario.gcalRequests >= 0 && agent.gcalPosted >= agent.scenario.gcalRequests) return;
  ++agent.gcalPosted;
  uint32_t status = 0;
  guestMsgRequest(vcpu, agent.device, agent.gcal, nullptr, 0, &status);
}

// The effect the host asks for: its script drawn, or the stop script; other codes and unknown ids
// draw nothing.
std::string effectScript(const Agent& agent, uint32_t opcode, const json::array& args) {
  if (opcode == kSetPreferredOrientationCall && args.size() == 1 && args[0].is_int64() && agent.scenario.demoFrame)
    return turnedDemoFrame(args[0].as_int64());
  if (opcode != kEffectControlCall || args.size() != 3) return {};
  const int64_t code = args[0].as_int64();
  if (code == kEffectStop) return agent.scenario.effectStop;
  if (code != kEffectPlay) return {};
  auto it = agent.scenario.effects.find(std::string(args[1].as_string()));
  return it == agent.scenario.effects.end() ? std::string() : it->second;
}

// The host asks for a screenshot: the guest's screen is saved as a new file in the shared folder and
// its name reported to the host by the program that makes the calls.
void takeScreenshot(Agent& agent) {
  if (agent.sharedFolder.empty()) {
    agent.error("screenshot: no shared folder");
    return;
  }
  // The share's host folder is made on the first use, as the share gives the guest a folder anyway.
  std::error_code made;
  std::filesystem::create_directories(agent.sharedFolder, made);
  const std::string name = "Screenshot_" + std::to_string(++agent.screenshots) + ".png";
  const std::string path = agent.sharedFolder + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool written = f && std::fwrite(kScreenshotPng, 1, sizeof kScreenshotPng, f) == sizeof kScreenshotPng;
  if (f && std::fclose(f) != 0) f = nullptr;
  if (!written || !f) {
    agent.error("screenshot: cannot write " + path);
    return;
  }
  agent.record({{"kind", "screenshot"}, {"file", name}});
  std::lock_guard<std::mutex> lock(agent.effectMutex);
  agent.answers.push_back({kScreenshotSavedCall, {json::value(name)}});
}

// Records a host-to-guest call; an effect call's script, if any, is handed back to be drawn.
std::string recordGcall(Agent& agent, MachineVcpu& vcpu) {
  uint8_t header[8] = {};
  guestMsgReadReply(vcpu, agent.device, agent.gcal, 0, header, 8);
  uint32_t opcode = 0, length = 0;
  std::memcpy(&opcode, header, 4);
  std::memcpy(&length, header + 4, 4);
  json::object line{{"kind", "gcall"}, {"opcode", opcode}, {"length", length}};
  if (length < 8 || length > agent.gcal.replySize) {
    line["raw"] = hex(header, 8);
    agent.record(line);
    return {};
  }
  std::vector<uint8_t> message(length);
  guestMsgReadReply(vcpu, agent.device, agent.gcal, 0, message.data(), length);
  const char* sig = opcode >= kGcallFirst && opcode < kGcallFirst + kGcallCount ? kGcallSignatures[opcode - kGcallFirst]
                                                                                 : nullptr;
  RpcValue values[8];
  GuestCallHeader h;
  if (sig && vmsgDecodeGuestCall(message.data(), length, sig, &h, values)) {
    json::array args;
    for (int k = 0; sig[k]; ++k) {
      if (sig[k] == 's')
        args.emplace_back(std::string(values[k].s));
      else if (sig[k] == 'b')
        args.emplace_back(values[k].i != 0);
      else
        args.emplace_back(values[k].i);
    }
    std::string script = effectScript(agent, opcode, args);
    if (opcode == kEnableInputDebuggingCall) setInputDebugging(agent, args);
    line["args"] = std::move(args);
    agent.record(line);
    if (opcode == kTakeScreenshotCall) takeScreenshot(agent);
    return script;
  }
  line["raw"] = hex(message.data(), message.size());
  agent.record(line);
  return {};
}

// One input message as its record line; keepRunning false when it was the reset message and the machine
// is to power off.
json::object readInput(Agent& agent, MachineVcpu& vcpu, bool& keepRunning) {
  uint8_t m[136] = {};
  guestMsgReadReply(vcpu, agent.device, agent.inp, 0, m, sizeof m);
  uint32_t type = 0;
  std::memcpy(&type, m, 4);
  auto word = [&](size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, m + offset, 4);
    return v;
  };
  // When the message arrived (steady milliseconds), for tests of input timing.
  const auto arrived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  json::object line{{"kind", "inp"}, {"ms", arrived.count()}};
  keepRunning = true;
  switch (type) {
    case 0:
      line["type"] = "scancode";
      line["code"] = m[4];
      break;
    case 1: {
      line["type"] = "text";
      const uint32_t length = word(4);
      line["length"] = length;
      line["text"] = std::string(reinterpret_cast<const char*>(m + 8), length <= 128 ? length : 128);
      break;
    }
    case 2: {
      line["type"] = "touch";
      json::array points;
      for (int k = 0; k < 32; ++k) points.emplace_back(word(4 + 4 * k));
      line["points"] = std::move(points);
      break;
    }
    case 3:
      line["type"] = "gamepad";
      line["event"] = word(4);
      line["code"] = word(8);
      line["value"] = static_cast<int32_t>(word(12));
      line["index"] = word(16);
      break;
    case 4:
      line["type"] = "reset";
      keepRunning = !agent.scenario.powerOffOnReset;
      break;
    default:
      line["type"] = "unknown";
      line["raw"] = hex(m, 8);
  }
  return line;
}

void interruptLoop(Agent& agent, MachineVcpu& vcpu) {
  for (;;) {
    uint32_t cid = kGuestMsgNoCid;
    if (guestMsgWaitInterrupt(vcpu, agent.device, -1, &cid) != 0) return;  // powered off
    if (cid == agent.inp.cid) {
      // Read, then released at once as a guest's input driver does: the host drops the next input
      // message when the buffer stays taken for long, and writing the record can wait on the disk.
      bool keepRunning = true;
      const json::object line = readInput(agent, vcpu, keepRunning);
      guestMsgAckInterrupt(vcpu, agent.device);
      guestMsgRelease(vcpu, agent.device, agent.inp);
      agent.record(line);
      if (!keepRunning) {
        agent.record({{"kind", "poweroff"}});
        machineGuestPowerOff(vcpu);
        return;
      }
    } else if (agent.haveGcal && cid == agent.gcal.cid) {
      const std::string effect = recordGcall(agent, vcpu);
      guestMsgAckInterrupt(vcpu, agent.device);
      postGcal(agent, vcpu);
      if (!effect.empty()) {
        std::lock_guard<std::mutex> lock(agent.effectMutex);
        agent.effectScripts.push_back(effect);
      }
    } else {
      guestMsgAckInterrupt(vcpu, agent.device);
    }
  }
}

void setUp(Agent& agent, MachineVcpu& vcpu) {
  if (guestMsgOpen(vcpu, &agent.device) != 0) {
    agent.error("no messaging device");
    agent.setReady(-1);
    return;
  }
  if (guestMsgConnect(vcpu, agent.device, vmsgTag("inp"), &agent.inp) != 0 ||
      guestMsgConnect(vcpu, agent.device, vmsgTag("hcal"), &agent.hcal[0]) != 0 ||
      guestMsgConnect(vcpu, agent.device, vmsgTag("hcal"), &agent.hcal[1]) != 0) {
    agent.error("cannot connect the services");
    agent.setReady(-1);
    return;
  }
  if (agent.scenario.gcalRequests != 0) {
    agent.haveGcal = guestMsgConnect(vcpu, agent.device, vmsgTag("gcal"), &agent.gcal) == 0;
    if (!agent.haveGcal) agent.error("cannot connect gcal");
  }
  json::object line{{"kind", "connect"}, {"inp", agent.inp.cid}, {"hcal", json::array{agent.hcal[0].cid, agent.hcal[1].cid}}};
  if (agent.haveGcal) line["gcal"] = agent.gcal.cid;
  agent.record(line);
  postGcal(agent, vcpu);
  agent.setReady(1);
}

}  // namespace

GuestAgentOptions guestAgentOptionsFromEnv() {
  GuestAgentOptions options;
  if (const char* s = std::getenv("LKV_GUEST_SCENARIO")) options.scenarioPath = s;
  if (const char* s = std::getenv("LKV_GUEST_LOG")) options.logPath = s;
  return options;
}

int guestAgentStart(Machine* machine, const GuestAgentOptions& options) {
  auto agent = std::make_shared<Agent>();
  agent->sharedFolder = options.sharedFolder;
  agent->dataFolder = options.dataFolder;
  agent->instance = options.instance;
  if (!options.scenarioPath.empty() && !parseScenario(options.scenarioPath, &agent->scenario)) return XERR_INVAL;
  const std::string logPath = !options.logPath.empty() ? options.logPath : agent->scenario.log;
  if (!logPath.empty()) {
    agent->log = std::fopen(logPath.c_str(), "a");
    if (!agent->log) XLOG_E("guest agent: cannot open the record log %s", logPath.c_str());
  }
  machineRunGuest(machine, 0, [agent](MachineVcpu& vcpu) {
    setUp(*agent, vcpu);
    if (agent->ready == 1) interruptLoop(*agent, vcpu);
  });
  machineRunGuest(machine, 1, [agent](MachineVcpu& vcpu) {
    {
      std::unique_lock<std::mutex> lock(agent->readyMutex);
      while (agent->ready == 0 && !machineGuestPoweredOff(vcpu))
        agent->readyCv.wait_for(lock, std::chrono::milliseconds(20));
      if (agent->ready != 1) return;
    }
    // The guest's kernel boot before its first call; a power-off ends the wait.
    for (int64_t waited = 0; waited < agent->scenario.bootDelayMs && !machineGuestPoweredOff(vcpu); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!agent->scenario.bootWaitFile.empty()) waitForFile(*agent, vcpu, agent->scenario.bootWaitFile, 60000);
    if (agent->scenario.boot && !machineGuestPoweredOff(vcpu)) bootCalls(*agent, vcpu);
    runSteps(*agent, vcpu);
  });
  return 0;
}
