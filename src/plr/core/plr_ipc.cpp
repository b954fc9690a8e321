// The decoder of the player's own local-socket server: the requests other processes of the product
// send to this player (a second player's command hand-over, macro sync, window arrangement,
// configuration and account refreshes), and the instance-state notice of the monitor. Decoding runs on
// the IPC server's one thread, one request at a time; requests whose handlers may wait for the guest
// are handled in arrival order on a worker of their own, so the server thread (and a stop with it) is
// never held by a guest that takes no calls.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <csignal>
#include <map>
#include <limits>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "imap/imap.h"
#include "mns/mns.h"
#include "appc/appc.h"
#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
#include "csm/client/csm_client.h"
#include "csm/csm.h"
#include "gcall/gcall.h"
#include "gcall/gcall_wait.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/windows/plr_backend.h"
#include "plr/guest/plr_handlers.h"
#include "xpl/xlog_limit.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Secrets (tokens, user ids, text typed into the guest) are never logged in clear.
const char* plrIpcMasked(const char* text) { return text && *text ? "***" : ""; }

// Package names from a peer reach the guest and, through the launch semaphores, file names: only the
// package grammar passes.
bool plrIpcPackageAccepted(const char* handler, const char* package, bool emptyAllowed = false) {
  if (emptyAllowed && *package == '\0') return true;
  if (plrIsValidPackageName(package)) return true;
  XLOG_E("%s: refused package name \"%s\"", handler, xlogEscape(package).c_str());
  return false;
}

// A host-to-guest call waits until the guest's channel takes it; a guest being torn down never will,
// and the server thread would hang in the tear-down. Such requests are dropped instead.
bool plrIpcGuestReachable(const char* handler) {
  if (plrGetState() != PLR_STATE_STOPPING) return true;
  XLOG_W("%s: player is stopping, request dropped", handler);
  return false;
}

// LaunchApp happens after the guest's first displayed activity. The promise's future can be taken
// once: the first request takes it and keeps it shared. Until it is ready, launches wait in order on
// a thread of their own, never on the server thread, so that every later request (a stop above all)
// is still served; the waiter drops them when the player stops before the guest got that far.
struct PlrPendingLaunches {
  std::mutex mutex;
  bool taken = false;
  std::shared_future<int> firstActivity;
  // Each with the log limit of the request that asked for it.
  std::deque<std::pair<std::string, std::pair<int64_t, uint64_t>>> packages;
  bool waiting = false;
  // Launches dropped to keep the wait within kPlrPendingLaunchesMax, and when that was last logged.
  uint64_t droppedUnlogged = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDropLog;
};

// At most one line per this long says that waiting launches were dropped.
constexpr std::chrono::seconds kPlrLaunchDropLogInterval{10};

PlrPendingLaunches& plrPendingLaunches() {
  static PlrPendingLaunches* pending = new PlrPendingLaunches;  // the waiter may outlive main
  return *pending;
}

void plrLaunchAppNow(const char* package);

void plrWaitThenLaunch() {
  xthrSetName("plr-launch-wait");
  PlrPendingLaunches& p = plrPendingLaunches();
  const std::shared_future<int> firstActivity = p.firstActivity;
  while (firstActivity.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (plrGetState() == PLR_STATE_STOPPING) {
      std::lock_guard<std::mutex> lock(p.mutex);
      for (const auto& [package, limit] : p.packages) {
        XlogLimitScope scope(limit.first, limit.second);
        XLOG_W("%s: player stopped before the guest was up, launch of %s dropped", "plrLaunchAppClbk",
               package.c_str());
      }
      p.packages.clear();
      p.waiting = false;
      return;
    }
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  while (!p.packages.empty()) {
    const auto [package, limit] = std::move(p.packages.front());
    p.packages.pop_front();
    lock.unlock();
    {
      XlogLimitScope scope(limit.first, limit.second);
      plrLaunchAppNow(package.c_str());
    }
    lock.lock();
  }
  p.waiting = false;
}

// Runs the launch now when the guest is up and nothing waits before it, else queues it for the waiter.
void plrLaunchAppAfterFirstActivity(const char* handler, const char* package) {
  PlrPendingLaunches& p = plrPendingLaunches();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.taken) {
      p.taken = true;
      try {
        p.firstActivity = plrCtx()->firstActivityPromise.get_future().share();
      } catch (const std::future_error& e) {
        XLOG_D("%s: first-activity future already taken (%s), not waiting", handler, e.what());
      }
    }
    const bool up = !p.firstActivity.valid() ||
                    p.firstActivity.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!up || p.waiting) {
      // A guest that is slow to come up must not let the wait grow with every request: the oldest
      // launch gives way to the newest.
      if (p.packages.size() >= kPlrPendingLaunchesMax) {
        p.packages.pop_front();
        ++p.droppedUnlogged;
        const auto now = std::chrono::steady_clock::now();
        if (!p.lastDropLog || now - *p.lastDropLog >= kPlrLaunchDropLogInterval) {
          XLOG_W("%s: %zu launches already wait for the guest, %llu oldest dropped", handler,
                 kPlrPendingLaunchesMax, static_cast<unsigned long long>(p.droppedUnlogged));
          p.lastDropLog = now;
          p.droppedUnlogged = 0;
        }
      }
      p.packages.emplace_back(package, xlogLimitCurrent());
      if (!p.waiting) {
        p.waiting = true;
        std::thread(plrWaitThenLaunch).detach();
      }
      return;
    }
  }
  plrLaunchAppNow(package);
}

// One decoded request to its handler; reply is the sender's reply buffer (BringToFront only).
using PlrIpcDispatch = void (*)(const RpcValue* a, uint8_t* reply, uint32_t replyLength);

void plrIpcBringToFront(const RpcValue*, uint8_t* reply, uint32_t replyLength) {
  const uint64_t handle = plrBringToFrontClbk();
  if (reply && replyLength >= sizeof handle) std::memcpy(reply, &handle, sizeof handle);
  XLOG_D("plrBringToFront returning (%llu)", static_cast<unsigned long long>(handle));
}

#define PLR_IPC_CALL(body) [](const RpcValue* a, uint8_t*, uint32_t) { (void)a; body; }
const PlrIpcDispatch kPlrIpcDispatch[kPlrRpcLast - kPlrRpcFirst + 1] = {
    PLR_IPC_CALL(plrRequestShutdownClbk(a[0].i != 0)),
    plrIpcBringToFront,
    PLR_IPC_CALL(plrEnableEcoModeClbk(a[0].i != 0)),
    PLR_IPC_CALL(plrMuteMediaClbk(a[0].i != 0)),
    PLR_IPC_CALL(plrResizeWindowClbk(a[0].i, a[1].i, a[2].i, a[3].i)),
    PLR_IPC_CALL(plrLaunchAppStoreClbk(a[0].s, a[1].s, a[2].s)),
    // (store, query) is the order the encoder writes.
    PLR_IPC_CALL(plrLaunchAppStoreSearchClbk(a[0].s, a[1].s)),
    PLR_IPC_CALL(plrLaunchAppClbk(a[0].s)),
    PLR_IPC_CALL(plrLaunchUrlClbk(a[0].s)),
    PLR_IPC_CALL(plrUninstallAppClbk(a[0].s)),
    PLR_IPC_CALL(plrInstallApkClbk(a[0].s, a[1].i != 0, a[2].s, a[3].s)),
    PLR_IPC_CALL(plrMnsSyncKeyEventClbk(a[0].i, a[1].i != 0)),
    PLR_IPC_CALL(plrMnsSyncMouseEventClbk(a[0].i, a[1].d, a[2].d, a[3].i)),
    PLR_IPC_CALL(plrMnsSyncImeEventClbk(a[0].s)),
    PLR_IPC_CALL(plrMnsSyncUiEventClbk(a[0].i)),
    PLR_IPC_CALL(plrMnsSyncStartClbk(a[0].s, a[1].s)),
    PLR_IPC_CALL(plrMnsSyncStopClbk(a[0].s)),
    PLR_IPC_CALL(plrOnConfChangedClbk()),
    PLR_IPC_CALL(plrMnsOnAnyMacroChangedClbk()),
    PLR_IPC_CALL(plrMnsSyncPauseResumeClbk()),
    PLR_IPC_CALL(plrMnsSyncUiVolumeEventClbk(a[0].i != 0, a[1].i, a[2].i)),
    PLR_IPC_CALL(plrMnsOnMacroLogsChangedClbk()),
    PLR_IPC_CALL(plrLocaleChangedClbk(a[0].s)),
    PLR_IPC_CALL(plrUpdateEffectClbk(a[0].s, a[1].s)),
    PLR_IPC_CALL(plrAffiliateTrackingForPackageClbk(a[0].s, a[1].s, a[2].s)),
    PLR_IPC_CALL(plrRefreshXcsClbk()),
    PLR_IPC_CALL(plrEffectGetShareDataClbk(a[0].s, a[1].s)),
    PLR_IPC_CALL(plrEnableClipForgeClbk(a[0].i != 0)),
    PLR_IPC_CALL(plrOnboardingOnDataChangedClbk()),
};
#undef PLR_IPC_CALL

// Runs the handler of a decoded request and logs its end.
void plrIpcDispatch(const PlrRequest& request, uint8_t* reply, uint32_t replyLength) {
  const uint32_t opcode = request.info->opcode;
  // The request's lines go in a lane of its kind.
  XlogLimitScope lane(xlogLimitCurrent().first, opcode);
  kPlrIpcDispatch[opcode - kPlrRpcFirst](request.args, reply, replyLength);
  if (opcode != PLR_RPC_BRING_TO_FRONT) {
    XLOG_D("%s returning",
           opcode == PLR_RPC_ONBOARDING_ON_DATA_CHANGED ? "plrOnboardingDataChanged" : request.info->name);
  }
}

// Requests whose handlers call into the guest (or may: through the store, the input mapping, the
// locale, the account refresh). None of them has a reply.
bool plrIpcWaitsForGuest(uint32_t opcode) {
  switch (opcode) {
    case PLR_RPC_LAUNCH_APP_STORE:
    case PLR_RPC_LAUNCH_APP_STORE_SEARCH:
    case PLR_RPC_LAUNCH_APP:
    case PLR_RPC_LAUNCH_URL:
    case PLR_RPC_UNINSTALL_APP:
    case PLR_RPC_INSTALL_APK:
    case PLR_RPC_MNS_SYNC_KEY_EVENT:
    case PLR_RPC_MNS_SYNC_MOUSE_EVENT:
    case PLR_RPC_MNS_SYNC_IME_EVENT:
    case PLR_RPC_MNS_SYNC_UI_EVENT:
    case PLR_RPC_MNS_SYNC_UI_VOLUME_EVENT:
    case PLR_RPC_LOCALE_CHANGED:
    case PLR_RPC_AFFILIATE_TRACKING_FOR_PACKAGE:
    case PLR_RPC_REFRESH_XCS:
      return true;
    default:
      return false;
  }
}

// Mouse event types that lift a button (the left one lifts the mirroring source's finger); each press
// type is one below its release.
bool plrIsButtonRelease(uint32_t type) {
  switch (type) {
    case MouseUp:
    case MouseMButtonUp:
    case MouseRButtonUp:
    case MouseXButton1Up:
    case MouseXButton2Up:
      return true;
    default:
      return false;
  }
}
bool plrIsButtonPress(uint32_t type) { return type >= MouseDown && type < MouseWheel && plrIsButtonRelease(type + 1); }

// Keys and buttons that mirrored input holds down, as the worker performed them, by the peer (process)
// that sent them, and where that peer's mirrored mouse was last: what must be lifted when the sync's
// source ends, or when the peer is gone or falls silent with something held.
// A silent peer may only be stalled (its GUI thread busy opening a window): what its silence let go of
// is kept as lapsed and pressed again when it is heard from, unless its own release came first. Only
// an end of the source (or of the peer's process) forgets it.
struct PlrMirrorPeer {
  std::set<uint32_t> keys;
  std::set<uint32_t> buttons;  // press types
  std::set<uint32_t> lapsedKeys;
  std::set<uint32_t> lapsedButtons;
  float x = 0;
  float y = 0;
  int64_t lastUs = 0;  // its last mirrored request
};
struct PlrMirroredHeld {
  std::mutex mutex;
  std::map<int, PlrMirrorPeer> peers;
  int sourcePid = 0;  // the process of the source whose start made this instance its target
  bool watching = false;  // the watch timer is armed
};

PlrMirroredHeld& plrMirroredHeld() {
  static PlrMirroredHeld* held = new PlrMirroredHeld;  // the worker may outlive main
  return *held;
}

// The peer whose request the guest worker performs (0: none known).
thread_local int tPlrIpcPeer = 0;

// Lifts what mirrored input holds, of one peer or (peer < 0) of all; a lapse keeps it to be pressed
// again when the peer is heard from. On the guest worker.
void plrIpcReleaseMirrored(int peer, bool lapse) {
  std::vector<PlrMirrorPeer> lifted;
  {
    PlrMirroredHeld& held = plrMirroredHeld();
    std::lock_guard<std::mutex> lock(held.mutex);
    for (auto it = held.peers.begin(); it != held.peers.end();) {
      if (peer >= 0 && it->first != peer) {
        ++it;
        continue;
      }
      if (!lapse) {
        lifted.push_back(std::move(it->second));
        it = held.peers.erase(it);
        continue;
      }
      PlrMirrorPeer& p = it->second;
      lifted.push_back(p);
      p.lapsedKeys.merge(p.keys);
      p.lapsedButtons.merge(p.buttons);
      p.keys.clear();
      p.buttons.clear();
      ++it;
    }
  }
  for (const PlrMirrorPeer& p : lifted) {
    if (p.keys.empty() && p.buttons.empty()) continue;
    XLOG_W("%s: releasing %d keys and %d buttons held down by mirrored input", "plrDecode",
           static_cast<int>(p.keys.size()), static_cast<int>(p.buttons.size()));
    for (uint32_t key : p.keys) imapHandleMirroredKeyEvent(2, key, 0);
    for (uint32_t press : p.buttons) imapHandleEventMouse(1, press + 1, p.x, p.y, 0);
  }
}

// Requests waiting for the guest worker. Bounded in number and bytes: a guest that takes no calls
// while a peer keeps sending costs no more than this, and what does not fit is dropped with a line.
constexpr size_t kPlrIpcMaxGuestRequests = 1024;
constexpr size_t kPlrIpcMaxGuestRequestBytes = 16u * 1024u * 1024u;

// What the guest worker runs: a decoded request, or one piece of work that stands for many requests.
enum class PlrIpcGuestWork {
  kRequest,
  kEffectCheck,      // the newest effect upgrade check asked for
  kReleaseMirrored,  // lifts what mirrored input holds down (of `peer`, or all), after the requests queued before it
};

struct PlrIpcGuestRequest {
  PlrIpcGuestWork work = PlrIpcGuestWork::kRequest;
  std::vector<uint8_t> packet;  // the request's strings point into it
  PlrRequest request;
  std::pair<int64_t, uint64_t> logLimit = xlogLimitCurrent();  // of the peer that sent it
  int peer = -1;  // the process that sent it (0: unknown); for a release, the peer whose input goes up (-1: all)
  bool lapse = false;  // a release for a peer's silence: pressed again when it is heard from
};

struct PlrIpcGuestQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<PlrIpcGuestRequest> requests;
  size_t bytes = 0;
  std::thread worker;
  bool finishing = false;         // the worker ends once the queue is empty
  std::atomic<bool> stopped{false};  // the worker's calls no longer wait for the guest
  bool overflowLogged = false;
  // At most one effect check and one release wait in the queue: a flood of either asks costs one run.
  // The check runs with the newest account a request gave.
  bool effectCheckQueued = false;
  std::string effectUid;
  std::string effectToken;
  std::pair<int64_t, uint64_t> effectLimit{kXlogLimitNone, 0};
  bool releaseQueued = false;  // a release for an overflow waits
};

PlrIpcGuestQueue& plrIpcGuestQueue() {
  static PlrIpcGuestQueue* queue = new PlrIpcGuestQueue;  // the worker may be held by the guest past main
  return *queue;
}

void plrIpcGuestWorker() {
  pthread_setname_np(pthread_self(), "PlrIpcGuest");
  PlrIpcGuestQueue& q = plrIpcGuestQueue();
  gcallSetWaitAbandoned(&q.stopped);
  for (;;) {
    PlrIpcGuestRequest next;
    std::string uid;
    std::string token;
    std::pair<int64_t, uint64_t> limit;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.wake.wait(lock, [&] { return !q.requests.empty() || q.finishing; });
      if (q.requests.empty()) return;
      next = std::move(q.requests.front());
      q.requests.pop_front();
      q.bytes -= next.packet.size();
      if (q.requests.size() < kPlrIpcMaxGuestRequests / 2) q.overflowLogged = false;
      // Taken now: an ask that comes while this one runs queues a run of its own.
      if (next.work == PlrIpcGuestWork::kEffectCheck) {
        q.effectCheckQueued = false;
        uid = std::move(q.effectUid);
        token = std::move(q.effectToken);
        next.logLimit = q.effectLimit;
      } else if (next.work == PlrIpcGuestWork::kReleaseMirrored) {
        q.releaseQueued = false;  // harmless for a release that did not coalesce
      }
    }
    // The work spends the budget of the peer that asked for it.
    XlogLimitScope scope(next.logLimit.first, next.logLimit.second);
    switch (next.work) {
      case PlrIpcGuestWork::kRequest:
        tPlrIpcPeer = next.peer;
        plrIpcDispatch(next.request, nullptr, 0);
        tPlrIpcPeer = 0;
        break;
      case PlrIpcGuestWork::kEffectCheck:
        plrShowCheckEffectUpgrade(uid, token);
        break;
      case PlrIpcGuestWork::kReleaseMirrored:
        plrIpcReleaseMirrored(next.peer, next.lapse);
        break;
    }
  }
}

// Queues work for the guest worker, starting it when needed; the queue's mutex is held.
void plrIpcPushLocked(PlrIpcGuestQueue& q, PlrIpcGuestRequest entry) {
  q.bytes += entry.packet.size();
  q.requests.push_back(std::move(entry));
  if (!q.worker.joinable()) q.worker = std::thread(plrIpcGuestWorker);
}

// Queues the release of what mirrored input holds down (of one peer, or of all with -1); the queue's
// mutex is held. An overflow's releases (coalesce) come one at a time, however many drops ask; every
// end of a source queues its own, after the presses queued before it.
void plrIpcQueueReleaseLocked(PlrIpcGuestQueue& q, int peer, bool coalesce, bool lapse = false) {
  if (coalesce && q.releaseQueued) return;
  if (coalesce) q.releaseQueued = true;
  PlrIpcGuestRequest release;
  release.work = PlrIpcGuestWork::kReleaseMirrored;
  release.peer = peer;
  release.lapse = lapse;
  plrIpcPushLocked(q, std::move(release));
}

// A mirrored release: a key, button or finger going up.
bool plrIpcIsRelease(const PlrRequest& request) {
  switch (request.info->opcode) {
    case PLR_RPC_MNS_SYNC_KEY_EVENT:
      return request.args[1].i == 0;
    case PLR_RPC_MNS_SYNC_MOUSE_EVENT:
      return plrIsButtonRelease(static_cast<uint32_t>(request.args[0].i));
    default:
      return false;
  }
}

// Mirrored input (and a source's keep-alive): what tells that its sender still runs.
bool plrIpcIsMirrored(const PlrRequest& request) {
  switch (request.info->opcode) {
    case PLR_RPC_MNS_SYNC_KEY_EVENT:
    case PLR_RPC_MNS_SYNC_MOUSE_EVENT:
    case PLR_RPC_MNS_SYNC_IME_EVENT:
    case PLR_RPC_MNS_SYNC_UI_EVENT:
    case PLR_RPC_MNS_SYNC_UI_VOLUME_EVENT:
      return true;
    default:
      return false;
  }
}

// A peer that holds mirrored input is heard from as its request arrives, not when the worker gets to
// it: a guest slow to take calls must not make a running source look silent.
void plrMirrorHeardFrom(int peer) {
  PlrMirroredHeld& held = plrMirroredHeld();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (auto it = held.peers.find(peer); it != held.peers.end()) it->second.lastUs = xtimeSteadyUs();
}

// Decodes a copy of the packet and queues it for the guest worker. False when it cannot be decoded.
bool plrIpcQueueForGuest(const uint8_t* data, uint32_t length) {
  PlrIpcGuestRequest entry;
  entry.packet.assign(data, data + length);
  entry.peer = ipcServerDecodingPeer();
  if (!plrDecodeRequest(entry.packet.data(), length, &entry.request)) return false;
  if (plrIpcIsMirrored(entry.request)) plrMirrorHeardFrom(entry.peer);
  PlrIpcGuestQueue& q = plrIpcGuestQueue();
  // The stop holds for one run of the player: a process that runs one again (a test program) lets its
  // requests wait for the guest again.
  if (plrGetState() != PLR_STATE_STOPPING) q.stopped = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // A release is short and undoes a press queued before it: it may pass the bound by as much again.
    const size_t room = plrIpcIsRelease(entry.request) ? 2 : 1;
    if (q.requests.size() >= room * kPlrIpcMaxGuestRequests ||
        q.bytes + length > room * kPlrIpcMaxGuestRequestBytes) {
      // Once per episode: a flood must not become a flood of lines.
      if (!q.overflowLogged)
        XLOG_E("%s: %d requests wait for the guest; %s and the next ones are dropped, their sender is cut off "
               "and mirrored input held down is released",
               "plrDecode", static_cast<int>(q.requests.size()), entry.request.info->name);
      q.overflowLogged = true;
      // The sender learns it at its next send (a mirroring source then drops this target), and nothing
      // it pressed stays down for want of a release that was dropped.
      ipcServerCloseSender();
      plrIpcQueueReleaseLocked(q, -1, true);
    } else {
      plrIpcPushLocked(q, std::move(entry));
    }
  }
  q.wake.notify_one();
  return true;
}

// Queues one effect check with the newest account; asks that come while one waits only update it.
void plrIpcQueueEffectCheck(const char* uid, const char* token) {
  PlrIpcGuestQueue& q = plrIpcGuestQueue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.effectUid = uid;
    q.effectToken = token;
    q.effectLimit = xlogLimitCurrent();
    if (q.effectCheckQueued) return;
    q.effectCheckQueued = true;
    PlrIpcGuestRequest check;
    check.work = PlrIpcGuestWork::kEffectCheck;
    plrIpcPushLocked(q, std::move(check));
  }
  q.wake.notify_one();
}

}  // namespace

void plrReleaseMirroredInput() { plrReleaseMirroredInputOf(-1); }

void plrReleaseMirroredInputOf(int peer) {
  PlrIpcGuestQueue& q = plrIpcGuestQueue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    plrIpcQueueReleaseLocked(q, peer, false);
  }
  q.wake.notify_one();
}

bool plrMirroredInputWatch(int64_t nowUs, const std::function<bool(int)>& peerAlive) {
  std::vector<std::pair<int, bool>> ended;  // the peer, and whether it only fell silent
  bool holding = false;
  {
    PlrMirroredHeld& held = plrMirroredHeld();
    std::lock_guard<std::mutex> lock(held.mutex);
    for (auto it = held.peers.begin(); it != held.peers.end();) {
      const PlrMirrorPeer& p = it->second;
      const bool alive = peerAlive(it->first);
      if (p.keys.empty() && p.buttons.empty()) {
        // A peer that holds nothing is not watched; what a silence let go of is kept while it runs.
        const bool lapsed = !p.lapsedKeys.empty() || !p.lapsedButtons.empty();
        it = lapsed && alive ? std::next(it) : held.peers.erase(it);
        continue;
      }
      if (!alive) ended.emplace_back(it->first, false);
      else if (nowUs - p.lastUs >= kPlrMirrorSilenceUs) ended.emplace_back(it->first, true);
      else holding = true;
      ++it;
    }
    held.watching = holding;
  }
  PlrIpcGuestQueue& q = plrIpcGuestQueue();
  for (const auto& [peer, silent] : ended) {
    XLOG_W("%s: the peer that sent mirrored input is gone or silent, what it holds is released", __func__);
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      plrIpcQueueReleaseLocked(q, peer, false, silent);
    }
    q.wake.notify_one();
  }
  return holding;
}

void plrStopGuestRequests() {
  // Requests still queued are dropped by their handlers; the one waiting for the guest gives up.
  plrIpcGuestQueue().stopped = true;
  gcallWakeWaits();
}

void plrFiniGuestRequests() {
  PlrIpcGuestQueue& q = plrIpcGuestQueue();
  plrStopGuestRequests();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.finishing = true;
    worker = std::move(q.worker);
  }
  q.wake.notify_one();
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.finishing = false;
  q.stopped = false;
}

bool plrDecode(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  // The two refusals other tools look for in the log carry this function's name.
  if (length < 8) {
    XLOG_E("%s: invalid bufferLen: %d", __func__, static_cast<int>(length));
    return false;
  }
  uint32_t op = 0;
  std::memcpy(&op, data, 4);
  if (op < kPlrRpcFirst || op > kPlrRpcLast) {
    XLOG_E("%s: invalid opcode: %d", __func__, static_cast<int>(op));
    return false;
  }
  // A stopping player takes no more requests; the window's handle is still answered (the window stays
  // as it is).
  if (op != PLR_RPC_BRING_TO_FRONT && plrGetState() == PLR_STATE_STOPPING) {
    XLOG_W("%s: player is stopping, request %d refused", __func__, static_cast<int>(op));
    return true;
  }
  if (plrIpcWaitsForGuest(op)) return plrIpcQueueForGuest(data, length);
  PlrRequest request;
  if (!plrDecodeRequest(data, length, &request)) return false;
  plrIpcDispatch(request, reply, replyLength);
  return true;
}

bool plrDecodeAll(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  uint32_t opcode = 0;
  if (length >= 4) std::memcpy(&opcode, data, 4);
  // Another player's state notice goes straight to the instance monitor: it is no player request.
  if (length >= 8 && opcode == CSM_ON_INSTANCE_STATE_CHANGED) {
    if (plrGetState() == PLR_STATE_STOPPING) return false;
    return csmDecode(socket, data, length, reply, replyLength);
  }
  if (plrDecode(socket, data, length, reply, replyLength)) return true;
  // A player request the decoder refused (short, or arguments past the packet) is no monitor notice.
  if (length >= 4 && opcode >= kPlrRpcFirst && opcode <= kPlrRpcLast) return false;
  if (csmDecode(socket, data, length, reply, replyLength)) return true;
  XLOG_E("%s: invalid opcode : %d", __func__, static_cast<int>(opcode));
  return false;
}

// ---- Handlers -------------------------------------------------------------------------------------

void plrRequestShutdownClbk(bool shutdownOnlyIfHidden) {
  XLOG_I("%s: shutdownOnlyIfHidden = %d", __func__, shutdownOnlyIfHidden);
  // The manager closes the instance: settings changed but not saved are dropped, not written.
  plrStopPlayer(shutdownOnlyIfHidden, "Close_by_MIM", true);
}

uint64_t plrBringToFrontClbk() {
  XLOG_I("%s called", __func__);
  // While stopping the window stays as it is; the sender still gets the handle.
  return plrShowMainWindow(true);
}

void plrEnableEcoModeClbk(bool enable) {
  XLOG_I("%s: enable = %d", __func__, enable);
  plrToggleEcoMode(enable);
}

void plrMuteMediaClbk(bool mute) {
  XLOG_I("%s: mute = %d", __func__, mute);
  plrSetMute(mute);
}

void plrResizeWindowClbk(int x, int y, int width, int height) {
  if (plrCtx()->hidden || plrGetState() == PLR_STATE_STOPPING) {
    XLOGF_I("Ignore {} function call  as Player is hidden or stopping", __func__);
    return;
  }
  XLOG_I("%s: x = %d, y = %d, width = %d, height = %d", __func__, x, y, width, height);
  plrResizeMainWindow(x, y, width, height);
}

void plrLaunchAppStoreClbk(const char* store, const char* package, const char* extraData) {
  XLOG_I("%s: package = %s, store = %s", __func__, xlogEscape(package).c_str(), xlogEscape(store).c_str());
  // The install link hands over an empty package when its JSON named none: the store opens alone.
  if (!plrIpcPackageAccepted(__func__, store) || !plrIpcPackageAccepted(__func__, package, true)) return;
  if (!plrIpcGuestReachable(__func__)) return;
  plrLaunchAppStore(store, package, extraData, "", true);
}

void plrLaunchAppStoreSearchClbk(const char* store, const char* query) {
  XLOG_I("%s: store = %s, query = %s", __func__, xlogEscape(store).c_str(), xlogEscape(query).c_str());
  if (!plrIpcPackageAccepted(__func__, store) || !plrIpcGuestReachable(__func__)) return;
  gcallLaunchAppStoreSearchRpc(store, query);
}

bool plrGetLaunchableActivity(const std::string& package, std::string& activity) {
  // The store and the quest app are launched by their fixed activities: the installed-apps cache does
  // not list system apps.
  if (package == "com.android.vending") {
    activity = "com.android.vending.AssetBrowserActivity";
    return true;
  }
  if (package == "com.larkvale.quest") {
    activity = "com.larkvale.quest.QuestActivity";
    return true;
  }
  AppcAppInfo info;
  AppcInstance* apps = appcGetInstance();
  if (!apps || apps->getApp(package, info) != 0 || info.activity.empty()) return false;
  activity = info.activity;
  return true;
}

void plrLaunchAppClbk(const char* package) {
  XLOG_I("%s: package = %s", __func__, xlogEscape(package).c_str());
  if (!plrIpcPackageAccepted(__func__, package)) return;
  plrLaunchAppAfterFirstActivity(__func__, package);
}

namespace {
void plrLaunchAppNow(const char* package) {
  if (!plrIsAppLaunchAllowed(package, false)) {
    XLOG_I("AppLaunch not allowed for package %s", package);
    return;
  }
  std::string activity;
  if (!plrGetLaunchableActivity(package, activity)) {
    XLOG_E("Launchable Activity not found for package %s in appc", package);
    return;
  }
  if (!plrIpcGuestReachable("plrLaunchAppClbk")) return;
  gcallLaunchActivityRpc(package, activity.c_str(), "");
}
}  // namespace

void plrLaunchUrlClbk(const char* url) {
  XLOG_I("%s: url = %s", __func__, xlogEscape(url).c_str());
  // The URL is opened by the guest, inside the machine, not by the desktop's URL handler.
  if (!plrIpcGuestReachable(__func__)) return;
  gcallLaunchUrlRpc(url);
}

void plrUninstallAppClbk(const char* package) {
  XLOG_I("%s: package = %s", __func__, xlogEscape(package).c_str());
  if (!plrIpcPackageAccepted(__func__, package) || !plrIpcGuestReachable(__func__)) return;
  gcallUninstallAppRpc(package);
}

void plrInstallApkClbk(const char* apkFilePath, bool initedFromBridge, const char* attemptId, const char* source) {
  XLOG_I("%s: apkFilePath = %s initedfrombridge %d attemptid %s source %s ", __func__, xlogEscape(apkFilePath).c_str(),
         initedFromBridge, xlogEscape(attemptId).c_str(), xlogEscape(source).c_str());
  if (!plrIpcGuestReachable(__func__)) return;
  plrInstallApk(apkFilePath, initedFromBridge, attemptId, source);
}

namespace {

// A process that sent requests still runs (one not known, 0, counts as running).
bool plrPeerAlive(int pid) { return pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM; }

// While mirrored input holds something, a check every watch interval: a peer gone or silent is let go of.
void plrMirrorWatchTick() {
  if (plrMirroredInputWatch(xtimeSteadyUs(), plrPeerAlive)) xtimerAdd(kPlrMirrorWatchUs, plrMirrorWatchTick);
}

// Mirrored input is taken only while this instance is a target of a running source's sync; the
// request's peer is noted as alive now. Under the held mutex.
bool plrMirrorAcceptedLocked(PlrMirroredHeld& held, const char* function) {
  if (!mnsIsSyncTarget()) {
    XLOG_W("%s: refused, this instance is no sync target", function);
    return false;
  }
  // Only the source's own process drives this instance: another local process cannot inject input.
  if (tPlrIpcPeer != held.sourcePid) {
    XLOG_W("%s: refused, the sender (process %d) is not the sync source's process", function, tPlrIpcPeer);
    return false;
  }
  held.peers[tPlrIpcPeer].lastUs = xtimeSteadyUs();
  return true;
}

// Arms the watch once something is held. Under the held mutex.
void plrMirrorWatchLocked(PlrMirroredHeld& held) {
  if (held.watching) return;
  held.watching = true;
  xtimerAdd(kPlrMirrorWatchUs, plrMirrorWatchTick);
}

// The request's peer is heard from: what its silence let go of is held again (taken back from the
// lapsed sets; the caller presses it, before the request's own input). Under the held mutex.
PlrMirrorPeer plrMirrorTakeLapsedLocked(PlrMirroredHeld& held) {
  PlrMirrorPeer again;
  PlrMirrorPeer& p = held.peers[tPlrIpcPeer];
  if (p.lapsedKeys.empty() && p.lapsedButtons.empty()) return again;
  again.keys.swap(p.lapsedKeys);
  again.buttons.swap(p.lapsedButtons);
  again.x = p.x;
  again.y = p.y;
  p.keys.insert(again.keys.begin(), again.keys.end());
  p.buttons.insert(again.buttons.begin(), again.buttons.end());
  plrMirrorWatchLocked(held);
  return again;
}

// Presses again what a peer's silence let go of. On the guest worker, no lock held.
void plrMirrorPressAgain(const PlrMirrorPeer& again) {
  if (again.keys.empty() && again.buttons.empty()) return;
  XLOG_I("%s: the silent peer is heard from again, %d keys and %d buttons it holds are pressed again", "plrDecode",
         static_cast<int>(again.keys.size()), static_cast<int>(again.buttons.size()));
  for (const uint32_t key : again.keys) imapHandleMirroredKeyEvent(1, key, 0);
  for (const uint32_t press : again.buttons) imapHandleEventMouse(1, press, again.x, again.y, 0);
}

bool plrMirrorAccepted(const char* function) {
  PlrMirrorPeer again;
  {
    PlrMirroredHeld& held = plrMirroredHeld();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!plrMirrorAcceptedLocked(held, function)) return false;
    again = plrMirrorTakeLapsedLocked(held);
  }
  plrMirrorPressAgain(again);
  return true;
}

}  // namespace

void plrMnsSyncKeyEventClbk(int key, bool down) {
  // The key is what the source's user typed: only that a key moved is logged.
  XLOG_I("%s: down = %d", __func__, down);
  if (key <= 0) {
    XLOG_W("%s: key code %d refused", __func__, key);
    return;
  }
  PlrMirrorPeer again;
  {
    PlrMirroredHeld& held = plrMirroredHeld();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!plrMirrorAcceptedLocked(held, __func__)) return;
    PlrMirrorPeer& peer = held.peers[tPlrIpcPeer];
    peer.lapsedKeys.erase(static_cast<uint32_t>(key));  // its own press or release decides
    again = plrMirrorTakeLapsedLocked(held);
    if (down) {
      peer.keys.insert(static_cast<uint32_t>(key));
      plrMirrorWatchLocked(held);
    } else {
      peer.keys.erase(static_cast<uint32_t>(key));
    }
  }
  plrMirrorPressAgain(again);
  // Another instance's keys reach this guest whatever window here has the focus.
  imapHandleMirroredKeyEvent(down ? 1 : 2, static_cast<uint32_t>(key), 0);
}

void plrMnsSyncMouseEventClbk(int event, double x, double y, int delta) {
  // %g: a peer's far value (1e300) is refused below, not first written out as 300 digits.
  XLOG_I("%s: event = %d, x = %g, y = %g, delta = %d", __func__, event, x, y, delta);
  const auto type = static_cast<uint32_t>(event);
  // A point is a percentage of the screen, a little past its edges at most: a value that is no finite
  // number, or one far off it, is no point; nor is a wheel step that has no negative.
  constexpr double kFar = 1e6;
  if (type < MouseMove || type > MouseWheel || !std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kFar ||
      std::fabs(y) > kFar || delta == std::numeric_limits<int>::min()) {
    XLOG_W("%s: mouse event refused", __func__);
    return;
  }
  PlrMirrorPeer again;
  {
    PlrMirroredHeld& held = plrMirroredHeld();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!plrMirrorAcceptedLocked(held, __func__)) return;
    PlrMirrorPeer& peer = held.peers[tPlrIpcPeer];
    if (plrIsButtonPress(type)) peer.lapsedButtons.erase(type);  // its own press or release decides
    else if (plrIsButtonRelease(type)) peer.lapsedButtons.erase(type - 1);
    again = plrMirrorTakeLapsedLocked(held);  // where the button was let go of
    peer.x = static_cast<float>(x);
    peer.y = static_cast<float>(y);
    if (plrIsButtonPress(type)) {
      peer.buttons.insert(type);
      plrMirrorWatchLocked(held);
    } else if (plrIsButtonRelease(type)) {
      peer.buttons.erase(type - 1);
    }
  }
  plrMirrorPressAgain(again);
  imapHandleEventMouse(1, type, static_cast<float>(x), static_cast<float>(y), delta);
}

void plrMnsSyncImeEventClbk(const char* msg) {
  XLOG_I("%s: msg = %s", __func__, plrIpcMasked(msg));
  if (!plrMirrorAccepted(__func__)) return;
  imapSendText(msg ? msg : "");
}

void plrMnsSyncUiEventClbk(int event) {
  // A source's keep-alive comes every fraction of a second while a key is held: not logged.
  if (event != kPlrSyncKeepAliveEvent) XLOG_I("%s: event = %d", __func__, event);
  if (!plrMirrorAccepted(__func__)) return;
  if (event >= 0) plrInjectUiEvent(static_cast<uint32_t>(event));
}

namespace {

// A sync's start, stop and pause are taken only from the process of an instance: the sender's
// credentials on the socket against the process that holds the instance's status mutex. The name is
// one of the configuration's other instances (it names a lock file).
bool plrIpcPeerIsInstance(const char* function, const std::string& instance) {
  const int peer = ipcServerDecodingPeer();
  const bool known = instance != plrCtx()->instanceName && confGetInstanceNames().count(instance) != 0;
  if (peer > 0 && known && csmGetInstancePid(instance) == peer) return true;
  XLOG_W("%s: refused, the sender (process %d) is not the process of instance %s", function, peer,
         xlogEscape(instance).c_str());
  return false;
}

}  // namespace

void plrMnsSyncStartClbk(const char* instance, const char* targets) {
  XLOG_I("%s: instance = %s, targets = %s", __func__, xlogEscape(instance).c_str(), xlogEscape(targets).c_str());
  const std::string source = instance ? instance : "";
  if (!plrIpcPeerIsInstance(__func__, source)) return;
  mnsOnSyncStart(instance, targets);
  // The mirrored input that follows is taken from this process only.
  PlrMirroredHeld& held = plrMirroredHeld();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (mnsIsSyncTarget()) held.sourcePid = ipcServerDecodingPeer();
}

void plrMnsSyncStopClbk(const char* instance) {
  XLOG_I("%s: instance = %s", __func__, xlogEscape(instance).c_str());
  if (!plrIpcPeerIsInstance(__func__, instance ? instance : "")) return;
  mnsOnSyncStop(instance);
}

void plrOnConfChangedClbk() {
  XLOG_I("%s", __func__);
  if (int rc = confReload(); rc != 0) XLOG_E("%s: confReload failed: err %d", __func__, rc);
  plrUpdateWindowTitle();
  mnsOnConfChanged();
  // Shortcuts changed in another instance (its boss key is this one's too).
  plrPostToMainKeyed("shortcut list", [] { plrShortcutListReinit(); });
}

void plrMnsOnAnyMacroChangedClbk() {
  XLOG_I("%s", __func__);
  // The notice reloads the configuration and has the list rebuilt from the file on the main thread.
  // While one notice waits there, later ones add nothing: it reads the file after they came. It is
  // taken off the wait as it starts, so that a change written during its rebuild is noticed again.
  static std::atomic<bool> waiting{false};
  if (waiting.exchange(true)) return;
  const bool posted = plrPostToMain([] {
    waiting = false;
    mnsOnMetaDataModified(nullptr);
  });
  if (!posted) waiting = false;
}

void plrMnsSyncPauseResumeClbk() {
  // A peer may send this as fast as it likes: its lines are limited per peer.
  uint64_t suppressed = 0;
  const bool log = ipcServerLogAllowed(PLR_RPC_MNS_SYNC_PAUSE_RESUME, &suppressed);
  if (log && suppressed)
    XLOG_I("%s: %llu more from peer %d not logged", __func__, static_cast<unsigned long long>(suppressed),
           ipcServerDecodingPeer());
  if (log) XLOG_I("%s", __func__);
  // A target asks its source to pause: the sender is the process of one of the other instances.
  const int peer = ipcServerDecodingPeer();
  bool instance = false;
  for (const auto& [name, state] : csmGetInstanceStates())
    if (peer > 0 && name != plrCtx()->instanceName && csmGetInstancePid(name) == peer) instance = true;
  if (!instance) {
    if (log) XLOG_W("%s: refused, the sender (process %d) is no instance's process", __func__, peer);
    return;
  }
  mnsOnSyncPauseResume(log);
}

void plrMnsSyncUiVolumeEventClbk(bool mute, int level, int maxLevel) {
  XLOG_I("%s: mute = %d, level = %d, maxLevel = %d", __func__, mute, level, maxLevel);
  // A peer's values, kept to their meaning: a level from 0 up to its maximum (plrSetGuestVolume keeps
  // it there and inside the guest's range).
  if (level < 0 || maxLevel < 0) {
    XLOG_W("%s: negative volume refused", __func__);
    return;
  }
  if (!plrMirrorAccepted(__func__)) return;
  plrSetGuestVolume(mute, static_cast<uint32_t>(level), static_cast<uint32_t>(maxLevel));
}

void plrMnsOnMacroLogsChangedClbk() {
  XLOG_I("%s", __func__);
  mnsOnMacroLogsChanged();
}

void plrLocaleChangedClbk(const char* locale) {
  XLOG_I("%s: locale = %s", __func__, xlogEscape(locale).c_str());
  // A peer's value passes the gate of every value from outside: a language the player ships.
  const std::string oldLocale = confGetString("lkv.locale");
  if (confSetStringUnsafe("lkv.locale", locale) != 0) return;
  if (PlrBackend* backend = plrCtx()->backend) {
    if (!plrIpcGuestReachable(__func__)) return;
    backend->setPlayerLocale(QString::fromStdString(oldLocale), QString::fromUtf8(locale));
  } else {
    XLOG_D("%s: no player backend, the guest keeps its locale", __func__);
  }
}

void plrUpdateEffectClbk(const char* uid, const char* token) {
  XLOG_D("%s: uid = %s, token = %s", __func__, plrIpcMasked(uid), plrIpcMasked(token));
  // The check writes the account file: it runs off this thread, once for any number of asks that come
  // while one waits.
  plrIpcQueueEffectCheck(uid, token);
}

void plrAffiliateTrackingForPackageClbk(const char* package, const char* source, const char* attemptId) {
  XLOG_I("%s: package = %s source = %s", __func__, xlogEscape(package).c_str(), xlogEscape(source).c_str());
  if (!plrIpcPackageAccepted(__func__, package) || !plrIpcGuestReachable(__func__)) return;
  gcallAffiliateTrackingForPackageRpc(package, source, attemptId);
}

void plrRefreshXcsClbk() {
  XLOG_I("%s", __func__);
  // The refresh waits until the guest takes its call. Before the guest is up that wait would hold this
  // server thread, and with it a stop request; the boot gives a booting guest its account itself.
  if (plrGetState() != PLR_STATE_READY) {
    XLOG_I("%s: guest not up, no refresh", __func__);
    return;
  }
  plrRefreshFennixAccount();
}

void plrEffectGetShareDataClbk(const char* csid, const char* pkg) {
  XLOG_D("%s: csid = %s, pkg = %s", __func__, xlogEscape(csid).c_str(), xlogEscape(pkg).c_str());
  if (!plrIpcPackageAccepted(__func__, pkg, true)) return;
  plrOnGetShareData(csid, pkg);
}

void plrEnableClipForgeClbk(bool enable) {
  // Stored for this process only; the next commit of the configuration writes it. A peer's value
  // passes the gate of every value from outside.
  confSetStringUnsafe("lkv.feature.clip_forge", enable ? "1" : "0");
}

void plrOnboardingOnDataChangedClbk() {
  XLOG_I("%s", __func__);
  plrOnboardingReloadMetaData();
}

void plrNotifyInstanceConfigChanged() {
  plrNotifyLauncher([instance = plrCtx()->instanceName](IpcClient* bridge) {
    bridgeOnInstanceConfigurationChangedRpc(bridge, instance.c_str());
  });
}
