// Instance-state monitor: records of the other instances, the probe thread, and the notices that
// running players exchange.
#include "csm/csm.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "conf/conf.h"
#include "csm/client/csm_client.h"
#include "ipc/ipc.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CSM;

namespace {

struct CsmInstance {
  std::string name;
  uint32_t state = CSM_STATE_RUNNING;
  XmutexNamed statusMutex;
  bool statusMutexOpen = false;
  // Shared with sends still queued on the main thread, so a client replaced by the probe is not
  // destroyed under a send that uses it.
  std::shared_ptr<IpcClient> client;
};

struct CsmContext {
  std::recursive_mutex mutex;
  std::vector<std::unique_ptr<CsmInstance>> instances;
  std::string ownName;
  uint32_t ownState = CSM_STATE_STARTING;
  std::string extraData = "Stopped";
  CsmStateChangedFn callback;
};

CsmContext& csmCtx() {
  static CsmContext* ctx = new CsmContext();  // lives until the process ends
  return *ctx;
}

std::string csmServerName(const std::string& instance) { return utlGetObjectName("plr_" + instance); }

std::shared_ptr<IpcClient> csmMakeClient(const std::string& instance) {
  return std::shared_ptr<IpcClient>(ipcClientCreate(csmServerName(instance)).release());
}

// True when the instance's player holds its status mutex. A mutex that cannot be opened counts as held.
bool csmProbe(CsmInstance& rec) {
  if (!rec.statusMutexOpen) return true;
  return csmIsMutexHeld(rec.statusMutex);
}

std::unique_ptr<CsmInstance> csmMakeInstance(const std::string& name) {
  auto rec = std::make_unique<CsmInstance>();
  rec->name = name;
  rec->state = CSM_STATE_RUNNING;
  rec->client = csmMakeClient(name);
  rec->statusMutexOpen = rec->statusMutex.init(utlGetGlobalObjectName("plr_" + name + "_status")) == 0;
  if (!csmProbe(*rec)) rec->state = CSM_STATE_NOT_RUNNING;
  return rec;
}

CsmInstance* csmFindInstance(CsmContext& ctx, const std::string& name) {
  for (auto& rec : ctx.instances)
    if (rec->name == name) return rec.get();
  return nullptr;
}

// Sends this instance's state to one other instance, on the main thread. stateToSend < 0 sends the own
// state current when the send runs. Name, extra data and the record's client are read when it runs.
void csmPostSend(const std::string& instance, int64_t stateToSend) {
  auto send = [instance, stateToSend] {
    CsmContext& ctx = csmCtx();
    std::shared_ptr<IpcClient> client;
    std::string ownName, extraData;
    int state;
    {
      std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
      CsmInstance* rec = csmFindInstance(ctx, instance);
      if (!rec) return;
      client = rec->client;
      ownName = ctx.ownName;
      extraData = ctx.extraData;
      state = stateToSend < 0 ? static_cast<int>(ctx.ownState) : static_cast<int>(stateToSend);
    }
    csmOnInstanceStateChangedRpc(client.get(), ownName.c_str(), state, extraData.c_str());
  };
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // Queued from other threads, run at once on the main thread.
    QMetaObject::invokeMethod(app, send, Qt::AutoConnection);
  } else {
    send();  // no main loop (tools, tests): send on the caller's thread
  }
}

void csmThreadMain() {
  xthrSetName("csm");
  CsmContext& ctx = csmCtx();
  bool announce;
  uint32_t state;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    announce = !ctx.ownName.empty();
    state = ctx.ownState;  // starting, unless the player got further before this thread ran
  }
  if (announce) csmSetOwnState(state);
  for (;;) {
    const int64_t startUs = xtimeSteadyUs();
    while (xtimeSteadyUs() < startUs + kCsmPollPeriodUs) xtimeSleepUs(startUs + kCsmPollPeriodUs - xtimeSteadyUs());
    csmPollInstances();
  }
}

bool csmIsInstanceName(const char* name) {
  static const std::regex grammar("^[A-Za-z0-9_]+$");
  return std::regex_match(name, grammar);
}

}  // namespace

int csmInit(const std::string& ownName) {
  CsmContext& ctx = csmCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    ctx.ownName = ownName;
    for (const std::string& name : confGetInstanceNames()) {
      if (name == ownName || csmFindInstance(ctx, name)) continue;
      ctx.instances.push_back(csmMakeInstance(name));
    }
  }
  std::thread(csmThreadMain).detach();
  return 0;
}

void csmSetOwnState(uint32_t state) {
  CsmContext& ctx = csmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  ctx.ownState = state;
  for (auto& rec : ctx.instances)
    if (rec->state != CSM_STATE_NOT_RUNNING) csmPostSend(rec->name, state);
}

void csmSetExtraData(const std::string& text) {
  CsmContext& ctx = csmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  ctx.extraData = text;
}

void csmSetStateChangedCallback(CsmStateChangedFn callback) {
  CsmContext& ctx = csmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  ctx.callback = std::move(callback);
}

std::vector<std::pair<std::string, uint32_t>> csmGetInstanceStates() {
  CsmContext& ctx = csmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (auto& rec : ctx.instances) out.emplace_back(rec->name, rec->state);
  return out;
}

int csmGetInstancePid(const std::string& instance) {
  return xmutexHolderPid(utlGetGlobalObjectName("plr_" + instance + "_status"));
}

bool csmIsMutexHeld(XmutexNamed& mutex) {
  if (mutex.try_lock()) {
    mutex.unlock();
    return false;
  }
  return true;
}

void csmPollInstances() {
  CsmContext& ctx = csmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  for (auto& rec : ctx.instances) {
    const bool running = csmProbe(*rec);
    if (running == (rec->state != CSM_STATE_NOT_RUNNING)) continue;
    if (!running) {
      rec->state = CSM_STATE_NOT_RUNNING;
    } else {
      rec->state = CSM_STATE_RUNNING;
      rec->client = csmMakeClient(rec->name);
    }
    XLOG_I("%s: instance = %s, state = %u", __func__, rec->name.c_str(), rec->state);
    if (ctx.callback) ctx.callback(rec->name, rec->state, ctx.extraData);
  }
}

namespace {

// What a state number means, for the log.
const char* csmStateName(int state) {
  static constexpr const char* kNames[] = {"running", "starting", "ready", "stopping", "not running"};
  return state >= 0 && state <= static_cast<int>(CSM_STATE_NOT_RUNNING) ? kNames[state] : "in an unknown state";
}

}  // namespace

void csmOnInstanceStateChangedClbk(const char* instance, int state, const char* extraData) {
  // The extra data is the sender's macro sync role ("Stopped" while it syncs with nobody): said so, the
  // line no longer reads as if an instance that just became ready had stopped.
  XLOG_I("%s: instance = %s, state = %d, extraData = %s (%s is %s; the extra data is its macro sync role)", __func__,
         instance, state, extraData, instance, csmStateName(state));
  CsmContext& ctx = csmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  CsmInstance* rec = csmFindInstance(ctx, instance);
  if (!rec) {
    // The instance may have been created since start-up; a name the configuration does not list is
    // not an instance of this product (and must never name a mutex or socket).
    confReload();
    const std::set<std::string> names = confGetInstanceNames();
    if (!csmIsInstanceName(instance) || !names.count(instance) || ctx.ownName == instance) {
      XLOG_W("%s: ignoring notice from unknown instance %s", __func__, instance);
      return;
    }
    ctx.instances.push_back(csmMakeInstance(instance));
    rec = ctx.instances.back().get();
  }
  if (!ctx.ownName.empty() && (rec->state == CSM_STATE_RUNNING || rec->state == CSM_STATE_NOT_RUNNING))
    csmPostSend(rec->name, -1);
  rec->state = static_cast<uint32_t>(state);
  if (ctx.callback) ctx.callback(rec->name, rec->state, extraData);
}

bool csmDecode(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t*, uint32_t) {
  if (length < kGuestCallHeaderSize) {
    XLOG_E("%s: invalid bufferLen: %d", __func__, static_cast<int>(length));
    return false;
  }
  uint32_t opcode;
  std::memcpy(&opcode, data, 4);
  if (opcode != CSM_ON_INSTANCE_STATE_CHANGED) {
    XLOG_E("%s: invalid opcode: %d", __func__, static_cast<int>(opcode));
    return false;
  }
  RpcValue v[3];
  IpcPacketHeader header;
  if (!vmsgDecodeIpcPacket(data, length, kCsmNoticeSignature, &header, v)) {
    XLOG_E("%s: malformed notice, bufferLen: %d", __func__, static_cast<int>(length));
    return false;
  }
  if (v[1].i < 0 || v[1].i > static_cast<int32_t>(CSM_STATE_NOT_RUNNING)) {
    XLOG_E("%s: invalid state: %d", __func__, v[1].i);
    return false;
  }
  XLOG_D("csmOnInstanceStateChanged (%p(%u), %d, %p(%u))", static_cast<const void*>(v[0].s), v[0].len, v[1].i,
         static_cast<const void*>(v[2].s), v[2].len);
  csmOnInstanceStateChangedClbk(v[0].s, v[1].i, v[2].s);
  XLOG_D("csmOnInstanceStateChanged returning");
  return true;
}
