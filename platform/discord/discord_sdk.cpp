// Stand-in for the rich-presence library: it talks to no chat client and opens no socket. Each call
// that matters is written as one JSON line to the file LKV_DISCORD_LOG names (create, update with every
// field, clear, destroy); LKV_DISCORD_FAIL names calls that fail ("create", "update", comma-separated).
// Results reach their callbacks from the core's run-callbacks call, as with the real service.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dcrd/dcrd_sdk.h"

namespace {

// Builds a core whose function tables point at the functions below: DiscordCreate makes a
// StandInCore, its activity manager logs a call through record and queues the outcome in the
// core's due list, and runCallbacks later delivers it. One mutex guards both the log append and
// the due lists, and it is held only briefly and never twice at once. The environment is read at
// each call, so the log path and the failing calls can change while the process runs.
std::mutex g_mutex;

// Commas are put around both the list and the name so that only whole entries match:
// "create,update" becomes ",create,update,", which holds ",update," but not ",date,". Blanks are
// not trimmed, so "create, update" does not name update.
bool failing(const char* call) {
  const char* spec = std::getenv("LKV_DISCORD_FAIL");
  if (!spec) return false;
  const std::string list = std::string(",") + spec + ",";
  return list.find(std::string(",") + call + ",") != std::string::npos;
}

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    // Without the unsigned type, a UTF-8 byte such as 0xC3 could be negative and fall into the
    // control-character branch; as it is, bytes from 0x80 up pass through unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void record(const std::string& line) {
  const char* path = std::getenv("LKV_DISCORD_LOG");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

struct StandInCore {
  // Must stay the first member, because owner() turns a pointer to it straight into the
  // StandInCore.
  DcrdSdkCore core;
  DcrdSdkActivityManager activities;
  // Callback, then its data pointer and the result it will get.
  std::vector<std::pair<DcrdSdkResultCallback, std::pair<void*, int32_t>>> due;
};

StandInCore* owner(DcrdSdkCore* core) { return reinterpret_cast<StandInCore*>(core); }
// The manager lies inside the core, so stepping back by its offset finds the core it belongs to.
StandInCore* owner(DcrdSdkActivityManager* manager) {
  return reinterpret_cast<StandInCore*>(reinterpret_cast<char*>(manager) - offsetof(StandInCore, activities));
}

void queueResult(StandInCore* core, DcrdSdkResultCallback callback, void* data, int32_t result) {
  if (!callback) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  core->due.push_back({callback, {data, result}});
}

void updateActivity(DcrdSdkActivityManager* self, const DcrdSdkActivity* a, void* data,
                    DcrdSdkResultCallback callback) {
  record("{\"call\":\"update\",\"type\":" + std::to_string(a->type) + ",\"start\":" +
         std::to_string(a->startTimestamp) + ",\"state\":" + quoted(a->state) + ",\"details\":" + quoted(a->details) +
         ",\"large_image\":" + quoted(a->largeImage) + ",\"large_text\":" + quoted(a->largeText) +
         ",\"small_image\":" + quoted(a->smallImage) + ",\"small_text\":" + quoted(a->smallText) + "}");
  // The update line is logged even when the call is set to fail; only the queued result differs.
  queueResult(owner(self), callback, data, failing("update") ? 5 : kDcrdSdkOk);
}

void clearActivity(DcrdSdkActivityManager* self, void* data, DcrdSdkResultCallback callback) {
  record("{\"call\":\"clear\"}");
  queueResult(owner(self), callback, data, kDcrdSdkOk);
}

int32_t runCallbacks(DcrdSdkCore* self) {
  decltype(StandInCore::due) due;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The list is emptied under the lock but the callbacks run without it, so a callback may
    // itself update or clear, which locks the mutex again. Results queued that way wait for the
    // next call.
    due.swap(owner(self)->due);
  }
  for (auto& [callback, args] : due) callback(args.first, args.second);
  return kDcrdSdkOk;
}

DcrdSdkActivityManager* getActivityManager(DcrdSdkCore* self) { return &owner(self)->activities; }

void destroy(DcrdSdkCore* self) {
  // Results still in the due list are dropped here without their callbacks being run.
  record("{\"call\":\"destroy\"}");
  delete owner(self);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DiscordCreate(int32_t version,
                                                                        const DcrdSdkCreateParams* params,
                                                                        DcrdSdkCore** core) {
  *core = nullptr;
  const bool fail = failing("create") || version != kDcrdSdkVersion;
  record("{\"call\":\"create\",\"version\":" + std::to_string(version) + ",\"client_id\":" +
         std::to_string(params->clientId) + ",\"flags\":" + std::to_string(params->flags) +
         ",\"ok\":" + (fail ? "false" : "true") + "}");
  if (fail) return 4;
  auto* c = new StandInCore{};
  c->core = {destroy, runCallbacks, getActivityManager};
  c->activities = {updateActivity, clearActivity};
  *core = &c->core;
  return kDcrdSdkOk;
}
