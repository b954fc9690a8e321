// Input sync across instances: the state machine of this instance (0 none, 1 source paused, 2 source
// active, 3 target), the other instances' roles, the targets and their senders, and the sync window's
// list.
//
// Locks: the macro mutex, then the instance-state monitor's lock (csmSetExtraData). The monitor calls
// back with its lock held, so its callback takes no macro lock: it copies its arguments and posts them
// to the GUI thread. Nothing is sent to another player under the macro mutex or on the GUI thread:
// mirrored events go through each target's sender thread, the one-message notices (start, stop,
// pause) through the notice sender.
#include "mns/mns_sync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <regex>
#include <thread>
#include <utility>

#include <QStringList>

#include "cld/cld.h"
#include "conf/conf.h"
#include "ipc/ipc.h"
#include "mns/mns.h"
#include "plr/client/plr_client.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

// ---- Senders

namespace {

// Sends queued or under way in every sync sender, for mnsSyncWaitIdle.
struct MnsSyncPending {
  std::mutex mutex;
  std::condition_variable cond;
  int64_t count = 0;
};
MnsSyncPending& mnsSyncPending() {
  static MnsSyncPending* pending = new MnsSyncPending;  // senders may outlive static destruction
  return *pending;
}
void mnsSyncCountPending(int64_t delta) {
  MnsSyncPending& p = mnsSyncPending();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.count += delta;
  if (p.count == 0) p.cond.notify_all();
}

}  // namespace

struct MnsSyncSender::State {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::function<int()>> queue;
  size_t limit = kMnsSyncQueueLimit;
  bool closed = false;
  bool failed = false;
  std::function<void()> onFailure;
};

MnsSyncSender::MnsSyncSender(std::function<void()> onFailure, size_t limit) : state_(std::make_shared<State>()) {
  state_->onFailure = std::move(onFailure);
  state_->limit = limit;
  std::thread([state = state_] {
    xthrSetName("mns-sync");
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->cond.wait(lock, [&] { return !state->queue.empty() || state->closed; });
      if (state->queue.empty()) return;
      std::function<int()> send = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      const int rc = send();
      send = nullptr;
      lock.lock();
      if (rc != 0 && !state->failed && state->onFailure) {
        state->failed = true;
        const auto dropped = static_cast<int64_t>(state->queue.size());
        state->queue.clear();
        mnsSyncCountPending(-dropped);
        lock.unlock();
        state->onFailure();
        lock.lock();
      }
      mnsSyncCountPending(-1);
    }
  }).detach();
}

MnsSyncSender::~MnsSyncSender() { close(false); }

bool MnsSyncSender::push(std::function<int()> send) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed || state_->failed || state_->queue.size() >= state_->limit) return false;
    state_->queue.push_back(std::move(send));
    mnsSyncCountPending(1);
  }
  state_->cond.notify_one();
  return true;
}

void MnsSyncSender::close(bool discard) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    if (discard) {
      mnsSyncCountPending(-static_cast<int64_t>(state_->queue.size()));
      state_->queue.clear();
    }
  }
  state_->cond.notify_one();
}

bool mnsSyncWaitIdle(int timeoutMs) {
  MnsSyncPending& p = mnsSyncPending();
  std::unique_lock<std::mutex> lock(p.mutex);
  return p.cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return p.count == 0; });
}

MnsSyncTarget::MnsSyncTarget(std::string instance, std::shared_ptr<IpcClient> client, std::function<void()> onFailure)
    : instance_(std::move(instance)), client_(std::move(client)), sender_(std::move(onFailure)) {}

bool MnsSyncTarget::push(std::function<int(IpcClient*)> send) {
  return sender_.push([client = client_, send = std::move(send)] { return send(client.get()); });
}

namespace {

// While a target holds something of this source's, the source tells it every kPlrSyncKeepAliveUs that
// it still runs. The tick runs on the GUI thread, where the user's keys come from: a source whose GUI
// thread hangs stops telling, and its targets let go of what it holds.
bool gMnsSyncKeepAliveArmed = false;  // under the macro mutex

void mnsSyncKeepAliveTick() {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  bool holding = false;
  for (const std::shared_ptr<MnsSyncTarget>& target : ctx.syncTargets) {
    if (!target->holds()) continue;
    holding = true;
    target->ui(kPlrSyncKeepAliveEvent);  // a full queue is noticed by the next mirrored event
  }
  gMnsSyncKeepAliveArmed = holding;
  if (holding) xtimerAdd(kPlrSyncKeepAliveUs, [] { mnsPostToMain(mnsSyncKeepAliveTick); });
}

// Arms the tick once a target holds something. Under the macro mutex.
void mnsSyncKeepAliveLocked() {
  if (gMnsSyncKeepAliveArmed) return;
  gMnsSyncKeepAliveArmed = true;
  xtimerAdd(kPlrSyncKeepAliveUs, [] { mnsPostToMain(mnsSyncKeepAliveTick); });
}

}  // namespace

bool MnsSyncTarget::key(int key, bool down) {
  if (!push([key, down](IpcClient* c) { return mnsServices().syncKeyEvent(c, key, down); })) return false;
  heldKeys_.erase(std::remove(heldKeys_.begin(), heldKeys_.end(), key), heldKeys_.end());
  if (down) {
    heldKeys_.push_back(key);
    mnsSyncKeepAliveLocked();
  }
  return true;
}

bool MnsSyncTarget::mouse(int type, double x, double y, int delta) {
  if (!push([=](IpcClient* c) { return mnsServices().syncMouseEvent(c, type, x, y, delta); })) return false;
  // Presses are the even types 4 to 12, each released by the next type.
  const bool press = type >= 4 && type <= 12 && type % 2 == 0;
  const bool release = type >= 5 && type <= 13 && type % 2 == 1;
  if (press || release) {
    const int pressType = press ? type : type - 1;
    heldButtons_.erase(std::remove_if(heldButtons_.begin(), heldButtons_.end(),
                                      [&](const HeldButton& b) { return b.type == pressType; }),
                       heldButtons_.end());
    if (press) {
      heldButtons_.push_back({type, x, y});
      mnsSyncKeepAliveLocked();
    }
  }
  return true;
}

bool MnsSyncTarget::ime(const std::string& text) {
  return push([text](IpcClient* c) { return mnsServices().syncImeEvent(c, text.c_str()); });
}

bool MnsSyncTarget::ui(int code) {
  return push([code](IpcClient* c) { return mnsServices().syncUiEvent(c, code); });
}

bool MnsSyncTarget::volume(bool mute, int level, int maxLevel) {
  return push([=](IpcClient* c) { return mnsServices().syncUiVolumeEvent(c, mute, level, maxLevel); });
}

void MnsSyncTarget::releaseHeld() {
  const std::vector<int> keys = heldKeys_;
  const std::vector<HeldButton> buttons = heldButtons_;
  for (const int k : keys) key(k, false);
  for (const HeldButton& b : buttons) mouse(b.type + 1, b.x, b.y, 0);
}

// ---- The sync's bookkeeping

namespace {

constexpr const char* kExtraStopped = "Stopped";
constexpr const char* kExtraSource = "Source";
// The monitor's states: running (its status mutex held, no notice yet), starting, ready; later ones are
// stopping and gone.
constexpr uint32_t kMnsInstanceReady = 2;

std::string mnsSyncServerName(const std::string& instance) { return utlGetObjectName("plr_" + instance); }

// Notices of one message each (start, stop, pause) to other players, sent in order by one thread.
MnsSyncSender& mnsSyncNotices() {
  static MnsSyncSender* notices = new MnsSyncSender({}, SIZE_MAX);  // lives as long as the process
  return *notices;
}
void mnsSyncNotify(const std::string& instance, std::function<void(IpcClient*)> send) {
  mnsSyncNotices().push([instance, send = std::move(send)] {
    std::unique_ptr<IpcClient> client = ipcClientCreate(mnsSyncServerName(instance));
    send(client.get());
    return 0;
  });
}

// Runs `fn` on the GUI thread: at once there, else posted.
void mnsSyncOnGui(std::function<void()> fn) {
  if (mnsOnMainThread()) fn();
  else mnsPostToMain(std::move(fn));
}

// What an operation decided under the macro mutex and does once the mutex is let go: the main window's
// functions, the view model's rows, the notices to other players and the input mapping runtime.
struct MnsSyncEffects {
  std::vector<std::pair<const char*, std::vector<QVariant>>> qml;
  std::vector<std::pair<bool, QString>> rows;  // add (true) or remove the instance's row
  std::vector<std::pair<std::string, std::function<void(IpcClient*)>>> notices;
  bool activateInput = false;
  bool releaseMirrored = false;  // this instance's sync source ended: what it holds here goes up

  void uiState(bool syncing, bool source) { qml.push_back({"fUpdateSyncUiState", {syncing, source}}); }
  void add(const std::string& name) { rows.emplace_back(true, QString::fromStdString(name)); }
  void remove(const std::string& name) { rows.emplace_back(false, QString::fromStdString(name)); }

  void run() {
    if (releaseMirrored) {
      if (const MnsPlayerHooks hooks = mnsPlayerHooks(); hooks.releaseMirroredInput) hooks.releaseMirroredInput();
    }
    if (activateInput) mnsServices().imapSetActive(true);
    for (auto& [instance, send] : notices) mnsSyncNotify(instance, std::move(send));
    if (!rows.empty())
      mnsSyncOnGui([rows = std::move(rows)] {
        MnsSyncViewModel* model = mnsCtx().syncViewModel;
        if (!model) return;
        for (const auto& [add, name] : rows) {
          if (add) model->addInstance(name);
          else model->removeInstance(name);
        }
      });
    for (const auto& [function, args] : qml) {
      if (args.empty()) mnsCallQml(function);
      else mnsCallQml(function, {args[0], args[1]});
    }
  }
};

// Leaves sync as source or target (state 0, extra data "Stopped", the window told).
void mnsSyncEndLocked(MnsContext& ctx, MnsSyncEffects& fx) {
  // A target's source ended, whatever way: nothing it pressed stays down here.
  if (ctx.syncState == kMnsSyncTarget) fx.releaseMirrored = true;
  ctx.syncState = kMnsSyncNone;
  ctx.syncSource.clear();
  mnsServices().setExtraData(kExtraStopped);
  fx.uiState(false, false);
}

// Stops sending to the target at once and forgets it.
void mnsSyncEraseTargetLocked(MnsContext& ctx, const MnsSyncTarget* target) {
  auto it = std::find_if(ctx.syncTargets.begin(), ctx.syncTargets.end(),
                         [&](const std::shared_ptr<MnsSyncTarget>& t) { return t.get() == target; });
  if (it == ctx.syncTargets.end()) return;
  (*it)->close(true);
  ctx.syncTargets.erase(it);
}

// A source without targets leaves sync; no stop message is sent.
void mnsSyncEndWithoutTargetsLocked(MnsContext& ctx, MnsSyncEffects& fx) {
  const bool source = ctx.syncState == kMnsSyncSourceActive || ctx.syncState == kMnsSyncSourcePaused;
  if (source && ctx.syncTargets.empty()) mnsSyncEndLocked(ctx, fx);
}

// A target whose send failed is dropped as if it had stopped (from its sender thread).
void mnsSyncOnSendFailed(const std::weak_ptr<MnsSyncTarget>& weak) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (const std::shared_ptr<MnsSyncTarget> target = weak.lock()) mnsSyncDropTargetLocked(ctx, target.get(), "a send failed");
}

std::shared_ptr<MnsSyncTarget> mnsSyncMakeTarget(const std::string& instance) {
  auto weak = std::make_shared<std::weak_ptr<MnsSyncTarget>>();
  std::shared_ptr<IpcClient> client(ipcClientCreate(mnsSyncServerName(instance)).release());
  auto target = std::make_shared<MnsSyncTarget>(instance, std::move(client), [weak] { mnsSyncOnSendFailed(*weak); });
  *weak = target;
  return target;
}

bool mnsSyncIsNameText(const std::string& name) {
  static const std::regex grammar("^[A-Za-z0-9_]+$");
  return std::regex_match(name, grammar);
}

namespace {
// Refused names are logged at most this many times a second: a peer that names a million instances
// must not wash the log away. The names not logged are counted in the next line that is.
constexpr int kMnsSyncRefusalLinesPerSecond = 10;
struct MnsSyncRefusals {
  std::mutex mutex;
  bool started = false;
  int64_t windowUs = 0;
  int lines = 0;
  int64_t unlogged = 0;
};
}  // namespace

// A name from the sync window or a peer: a configured instance other than this one, else a W line.
bool mnsSyncAcceptName(const char* function, const std::string& name, const std::string& own) {
  if (name != own && mnsSyncIsInstanceName(name)) return true;
  static MnsSyncRefusals* refusals = new MnsSyncRefusals;  // reached from threads that may outlive main
  int64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(refusals->mutex);
    const int64_t now = xtimeSteadyUs();
    if (!refusals->started || now - refusals->windowUs >= 1000000) {
      refusals->started = true;
      refusals->windowUs = now;
      refusals->lines = 0;
    }
    if (refusals->lines >= kMnsSyncRefusalLinesPerSecond) {
      ++refusals->unlogged;
      return false;
    }
    ++refusals->lines;
    unlogged = std::exchange(refusals->unlogged, 0);
  }
  if (unlogged == 0)
    XLOGF_W("{}: ignoring instance name \"{}\"", function, xlogEscape(name));
  else
    XLOGF_W("{}: ignoring instance name \"{}\" ({} more ignored names not logged)", function, xlogEscape(name),
            unlogged);
  return false;
}

// Pause (2 to 1, releasing what is held on the targets) or resume (1 to 2).
void mnsSyncTogglePauseLocked(MnsContext& ctx) {
  if (ctx.syncState == kMnsSyncSourcePaused) {
    ctx.syncState = kMnsSyncSourceActive;
    return;
  }
  ctx.syncState = kMnsSyncSourcePaused;
  for (const std::shared_ptr<MnsSyncTarget>& target : ctx.syncTargets) target->releaseHeld();
}

// This instance after another one stopped: a target whose source stopped, or a source whose target
// stopped, leaves sync.
void mnsUpdateSelfStateOnInstanceStopped(MnsContext& ctx, const std::string& name, MnsSyncEffects& fx) {
  if (ctx.syncState == kMnsSyncTarget) {
    if (ctx.syncSource == name) mnsSyncEndLocked(ctx, fx);
    return;
  }
  if (ctx.syncState == kMnsSyncNone) return;
  const std::string server = mnsSyncServerName(name);
  auto it = std::find_if(ctx.syncTargets.begin(), ctx.syncTargets.end(),
                         [&](const std::shared_ptr<MnsSyncTarget>& t) { return t->client()->serverName == server; });
  if (it != ctx.syncTargets.end()) {
    XLOGF_I("Before erasing {}", server);
    mnsSyncEraseTargetLocked(ctx, it->get());
    XLOGF_I("After erasing {}", server);
    fx.remove(name);
  }
  mnsSyncEndWithoutTargetsLocked(ctx, fx);
}

}  // namespace

void mnsSyncDropTargetLocked(MnsContext& ctx, const MnsSyncTarget* target, const char* why) {
  XLOGF_W("{}: sync target {} dropped: {}", __func__, target->instance(), why);
  MnsSyncEffects fx;
  mnsSyncEraseTargetLocked(ctx, target);
  mnsSyncEndWithoutTargetsLocked(ctx, fx);
  // The macro mutex is held: the window hears of it from the GUI thread's queue.
  mnsPostToMain([fx = std::move(fx)]() mutable { fx.run(); });
}

bool mnsSyncIsInstanceName(const std::string& name) {
  return mnsSyncIsNameText(name) && confGetInstanceNames().count(name) != 0;
}

// ---- Operations

void mnsSyncInstances(const QVariant& instances) {
  MnsContext& ctx = mnsCtx();
  MnsSyncEffects fx;
  std::vector<std::string> chosen;
  std::string targetList;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    for (const QString& name : instances.toStringList()) {
      const std::string text = name.toStdString();
      if (!mnsSyncAcceptName(__func__, text, ctx.instanceName)) continue;
      if (std::find(chosen.begin(), chosen.end(), text) != chosen.end()) continue;
      chosen.push_back(text);
      targetList += (targetList.empty() ? "" : " ") + text;
    }
    // A start while driving others replaces them: they are released and told first.
    for (const std::shared_ptr<MnsSyncTarget>& old : ctx.syncTargets) {
      old->releaseHeld();
      old->push([source = ctx.instanceName](IpcClient* c) {
        mnsServices().syncStop(c, source.c_str());
        return 0;
      });
      old->close(false);
    }
    ctx.syncTargets.clear();
    ctx.syncState = kMnsSyncSourceActive;
    ctx.syncSource.clear();
    mnsServices().setExtraData(kExtraSource);
    fx.uiState(true, true);
    for (auto& [name, peer] : ctx.syncInstances) {
      auto start = [source = ctx.instanceName, targetList](IpcClient* c) {
        mnsServices().syncStart(c, source.c_str(), targetList.c_str());
        return 0;
      };
      if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
        fx.notices.emplace_back(name, start);
        continue;
      }
      peer.role = kMnsSyncTarget;
      peer.source = ctx.instanceName;
      // The start goes first on the target's own connection, ahead of every mirrored event.
      std::shared_ptr<MnsSyncTarget> target = mnsSyncMakeTarget(name);
      target->push(start);
      ctx.syncTargets.push_back(std::move(target));
    }
  }
  fx.run();
  std::string joined;
  for (const std::string& name : chosen) joined += (joined.empty() ? "" : ",") + name;
  const MnsPlayerHooks hooks = mnsPlayerHooks();
  cldSendSyncStats(hooks.currentPackage ? hooks.currentPackage() : std::string(), confGetCurrentInstance(), joined);
}

void mnsOnSyncStopped() {
  MnsContext& ctx = mnsCtx();
  MnsSyncEffects fx;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    mnsSyncEndLocked(ctx, fx);
    auto stop = [source = ctx.instanceName](IpcClient* c) {
      mnsServices().syncStop(c, source.c_str());
      return 0;
    };
    std::vector<std::string> driven;
    for (const std::shared_ptr<MnsSyncTarget>& target : ctx.syncTargets) {
      // What is held there goes up before the stop, on the same connection.
      target->releaseHeld();
      target->push(stop);
      target->close(false);
      driven.push_back(target->instance());
    }
    ctx.syncTargets.clear();
    for (auto& [name, peer] : ctx.syncInstances) {
      if (std::find(driven.begin(), driven.end(), name) == driven.end()) fx.notices.emplace_back(name, stop);
      if (peer.source == ctx.instanceName) peer = MnsSyncPeer{};
    }
  }
  fx.run();
}

void mnsOnSyncPauseResume(bool logRefusal) {
  MnsContext& ctx = mnsCtx();
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    // Only a source pauses: a free instance or a target that is asked stays as it is.
    if (ctx.syncState != kMnsSyncSourceActive && ctx.syncState != kMnsSyncSourcePaused) {
      if (logRefusal) XLOGF_W("{}: not a sync source (state {}), nothing to pause", __func__, ctx.syncState);
      return;
    }
    mnsSyncTogglePauseLocked(ctx);
  }
  mnsCallQml("fPauseResumeSync");
}

void mnsSyncPauseResume() {
  MnsContext& ctx = mnsCtx();
  std::string source;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (ctx.syncState == kMnsSyncNone) return;
    if (ctx.syncState == kMnsSyncTarget) source = ctx.syncSource;
  }
  if (source.empty()) {
    mnsOnSyncPauseResume();
    return;
  }
  mnsSyncNotify(source, [](IpcClient* c) { mnsServices().syncPauseResume(c); });
}

void mnsOnSyncStart(const char* sourceText, const char* targetsText) {
  MnsContext& ctx = mnsCtx();
  const std::string source = sourceText ? sourceText : "";
  const std::string list = targetsText ? targetsText : "";
  // The monitor's own view as well (asked outside the mutex): a source whose ready notice has not come
  // yet still runs.
  bool monitorRuns = false;
  for (const auto& [name, state] : mnsServices().instanceStates())
    if (name == source && state <= kMnsInstanceReady) monitorRuns = true;
  MnsSyncEffects fx;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (!mnsSyncAcceptName(__func__, source, ctx.instanceName)) return;
    std::vector<std::string> targets;
    bool self = false;
    size_t names = 0;
    for (size_t from = 0; from <= list.size();) {
      const size_t end = std::min(list.find(' ', from), list.size());
      const std::string name = list.substr(from, end - from);
      from = end + 1;
      if (name.empty()) continue;
      // No configuration has that many instances: the work of one message stays bounded.
      if (++names > kMnsSyncMaxTargetNames) {
        XLOGF_W("{}: more than {} names in the target list, the rest are ignored", __func__, kMnsSyncMaxTargetNames);
        break;
      }
      if (name == ctx.instanceName) self = true;
      else if (mnsSyncAcceptName(__func__, name, ctx.instanceName)) targets.push_back(name);
    }
    // Only a running instance drives this one: a start naming one the monitor does not know as ready
    // (gone, or never there) makes no target here, and no input is taken in its name.
    if (self && !monitorRuns && !ctx.runningInstances.count(source)) {
      XLOGF_W("{}: {} is not running, this instance does not become its target", __func__, source);
      self = false;
    }
    if (self) {
      // Another source takes over: what the one before held here goes up.
      if (ctx.syncState == kMnsSyncTarget && ctx.syncSource != source) fx.releaseMirrored = true;
      ctx.syncState = kMnsSyncTarget;
      ctx.syncSource = source;
      XLOGF_I("{}: this instance is a target of {}'s sync", __func__, source);
      mnsServices().setExtraData(source);
      fx.activateInput = true;
      fx.uiState(true, false);
      fx.qml.push_back({"fCloseSyncWindow", {}});
    }
    ctx.syncInstances[source] = MnsSyncPeer{kMnsSyncSourceActive, {}};
    fx.remove(source);
    for (const std::string& name : targets) {
      ctx.syncInstances[name] = MnsSyncPeer{kMnsSyncTarget, source};
      fx.remove(name);
    }
  }
  fx.run();
}

void mnsOnSyncStop(const char* sourceText) {
  MnsContext& ctx = mnsCtx();
  const std::string source = sourceText ? sourceText : "";
  MnsSyncEffects fx;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (!mnsSyncAcceptName(__func__, source, ctx.instanceName)) return;
    if (ctx.syncState == kMnsSyncTarget && ctx.syncSource == source) mnsSyncEndLocked(ctx, fx);
    ctx.syncInstances[source] = MnsSyncPeer{};
    fx.add(source);
    for (auto& [name, peer] : ctx.syncInstances) {
      if (peer.role != kMnsSyncTarget || peer.source != source) continue;
      peer = MnsSyncPeer{};
      fx.add(name);
    }
  }
  fx.run();
}

void mnsOnInstanceStateChanged(const std::string& name, uint32_t state, const std::string& extra) {
  constexpr uint32_t kReady = kMnsInstanceReady;
  MnsContext& ctx = mnsCtx();
  MnsSyncEffects fx;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (!mnsSyncAcceptName(__func__, name, ctx.instanceName)) return;
    if (state == kReady) ctx.runningInstances.insert(name);
    else ctx.runningInstances.erase(name);
    if (state == kReady) {
      if (extra == kExtraStopped) {
        ctx.syncInstances[name] = MnsSyncPeer{};
        fx.add(name);
      } else if (extra == kExtraSource) {
        ctx.syncInstances[name] = MnsSyncPeer{kMnsSyncSourceActive, {}};
      } else if (mnsSyncAcceptName(__func__, extra, std::string())) {
        ctx.syncInstances[name] = MnsSyncPeer{kMnsSyncTarget, extra};
      }
    } else if (auto it = ctx.syncInstances.find(name); it != ctx.syncInstances.end()) {
      mnsUpdateSelfStateOnInstanceStopped(ctx, name, fx);
      const MnsSyncPeer gone = it->second;
      ctx.syncInstances.erase(it);
      if (gone.role == kMnsSyncNone) {
        fx.remove(name);
      } else if (gone.role != kMnsSyncTarget) {
        // A source stopped: its targets are free.
        for (auto& [other, peer] : ctx.syncInstances) {
          if (peer.role != kMnsSyncTarget || peer.source != name) continue;
          peer = MnsSyncPeer{};
          fx.add(other);
        }
      } else if (gone.source != ctx.instanceName) {
        // A target of another source stopped: that source is free once it drives nobody.
        const bool drives = std::any_of(ctx.syncInstances.begin(), ctx.syncInstances.end(),
                                        [&](const auto& entry) { return entry.second.source == gone.source; });
        if (!drives && ctx.syncState != kMnsSyncTarget) {
          ctx.syncInstances[gone.source].role = kMnsSyncNone;
          fx.add(gone.source);
        }
      }
    }
  }
  fx.run();
}

void mnsOnConfChanged() {
  const auto update = [] {
    if (MnsSyncViewModel* model = mnsCtx().syncViewModel) model->updateDisplayNames();
  };
  // The names are read when the update runs: one waiting per sender stands for every later notice.
  if (mnsOnMainThread()) update();
  else mnsPostToMainKeyed("conf-changed", update);
}

void mnsSyncCreateViewModel() {
  MnsContext& ctx = mnsCtx();
  if (!ctx.syncViewModel) ctx.syncViewModel = new MnsSyncViewModel;
  if (uiGetQmlEngine()) uiSetContextProperty(QStringLiteral("mnsSyncViewModel"), ctx.syncViewModel);
}

void mnsSyncInit() {
  // Called with the monitor's lock held: copy and post, never take the macro mutex here.
  mnsServices().setStateChangedCallback([](const std::string& name, uint32_t state, const std::string& extra) {
    // Each notice is the instance's whole state: only the newest of each instance need wait.
    mnsPostToMainKeyed("instance-state:" + name, [name, state, extra] { mnsOnInstanceStateChanged(name, state, extra); });
  });
  mnsServices().setExtraData(kExtraStopped);
}

// ---- The sync window's list

namespace {
QString mnsSyncDisplayName(const QString& name) {
  return QString::fromStdString(confGetString("lkv.instance." + name.toStdString() + ".display_name"));
}
}  // namespace

void MnsSyncViewModel::addInstance(const QString& name) {
  for (const auto& row : rows_)
    if (row->name == name) return;
  const int at = static_cast<int>(rows_.size());
  beginInsertRows(QModelIndex(), at, at);
  auto row = std::make_unique<MnsSyncInstanceItem>();
  row->name = name;
  row->displayName = mnsSyncDisplayName(name);
  rows_.push_back(std::move(row));
  endInsertRows();
}

void MnsSyncViewModel::removeInstance(const QString& name) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->name != name) continue;
    beginRemoveRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
    return;
  }
}

void MnsSyncViewModel::updateDisplayNames() {
  for (size_t i = 0; i < rows_.size(); ++i)
    setData(index(static_cast<int>(i)), mnsSyncDisplayName(rows_[i]->name), 2);
}

int MnsSyncViewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MnsSyncViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const MnsSyncInstanceItem& row = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case 0: return row.name;
    case 1: return row.isChecked;
    case 2: return row.displayName;
    default: return {};
  }
}

bool MnsSyncViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || role < 0 || role > 2) return false;
  MnsSyncInstanceItem& row = *rows_[static_cast<size_t>(index.row())];
  if (role == 0) row.name = value.toString();
  else if (role == 1) row.isChecked = value.toBool();
  else row.displayName = value.toString();
  emit dataChanged(index, index, {role});
  return true;
}

QHash<int, QByteArray> MnsSyncViewModel::roleNames() const {
  return {{0, "name"}, {1, "isChecked"}, {2, "displayName"}};
}
