// The one post of work to the main thread. Work carries the log limit of the thread that posts it, so
// what an outside source's call hands to the GUI thread logs within that source's budget there too.
// Work posted for a peer is bounded: each peer, and all peers together, may have only so much waiting
// for the GUI thread. Work an outside source's call posts (the guest's calls and peers' requests, each
// kind in a lane of its source's log limit) waits once per kind: the same post of a later call of the
// kind replaces it (the newest wins). So no source that repeats a call can grow the main thread's queue
// or hold up the stop behind it. Work posted with an explicit key waits once per key and source, so
// that one source's newest data replaces only its own.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "plr/plr.h"
#include "xpl/xlog_limit.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

thread_local bool t_coalesce = true;
// The posts this thread made for the scope it is in now, counted so that a call's first, second ...
// post each replace the same of the call before.
thread_local uint64_t t_postScope = 0;
thread_local uint32_t t_postsInScope = 0;

// What one waiting post stands for: the source's kind of call (a class of source and its lane), the
// place that posted (the work's type) and the post's number within its call; or, for work posted with
// an explicit key, the source that posted it and that key.
struct PlrMainKey {
  int64_t source;
  uint64_t lane;
  std::type_index type;
  uint32_t nth;
  std::string explicitKey;
  bool operator<(const PlrMainKey& o) const {
    return std::tie(source, lane, type, nth, explicitKey) < std::tie(o.source, o.lane, o.type, o.nth, o.explicitKey);
  }
};

struct PlrMainQueue {
  std::mutex mutex;
  // Work waiting on the GUI thread, per peer and for all peers together.
  std::map<int64_t, size_t> pendingByPeer;
  size_t pendingPeers = 0;
  size_t waiting = 0;  // every post not run yet
  // Coalesced work waiting, by its kind and the type of the work (each place that posts has its own):
  // the newest work of the kind, run by the one post that waits.
  std::map<PlrMainKey, std::shared_ptr<std::function<void()>>> latest;
};

PlrMainQueue& plrMainQueue() {
  static PlrMainQueue* queue = new PlrMainQueue;  // posted work may run during the exit
  return *queue;
}

// Counts a peer's post; false when its budget or that of all peers is spent.
bool plrMainQueueTake(PlrMainQueue& q, int64_t source) {
  if (!xlogLimitIsPeer(source)) return true;
  size_t& mine = q.pendingByPeer[source];
  if (mine >= kPlrMainQueuePerPeer || q.pendingPeers >= kPlrMainQueueAllPeers) {
    if (mine == 0) q.pendingByPeer.erase(source);
    return false;
  }
  ++mine;
  ++q.pendingPeers;
  return true;
}

void plrMainQueueGive(PlrMainQueue& q, int64_t source) {
  if (!xlogLimitIsPeer(source)) return;
  const auto it = q.pendingByPeer.find(source);
  if (it == q.pendingByPeer.end()) return;
  if (--it->second == 0) q.pendingByPeer.erase(it);
  --q.pendingPeers;
}

}  // namespace

PlrMainCoalesceScope::PlrMainCoalesceScope(bool coalesce) : previous_(t_coalesce) { t_coalesce = coalesce; }
PlrMainCoalesceScope::~PlrMainCoalesceScope() { t_coalesce = previous_; }

namespace {

// Queues `fn` for the main thread under `key`; with `coalesced`, while work of the same key waits, fn
// replaces it instead.
bool plrPostToMainAs(PlrMainKey key, bool coalesced, int64_t source, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  PlrMainQueue& q = plrMainQueue();
  std::shared_ptr<std::function<void()>> slot;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (coalesced) {
      if (const auto it = q.latest.find(key); it != q.latest.end()) {
        // One of the kind waits: it runs this newer work instead.
        *it->second = xlogLimitCarry(std::move(fn));
        return true;
      }
    }
    if (!plrMainQueueTake(q, source)) {
      XLOG_W("%s: peer %lld has too much work waiting for the main thread, dropped", "plrPostToMain",
             static_cast<long long>(source));
      return false;
    }
    slot = std::make_shared<std::function<void()>>(xlogLimitCarry(std::move(fn)));
    ++q.waiting;
    if (coalesced) q.latest.emplace(key, slot);
  }
  QMetaObject::invokeMethod(
      app,
      [slot, key = std::move(key), coalesced, source] {
        PlrMainQueue& queue = plrMainQueue();
        std::function<void()> work;
        {
          std::lock_guard<std::mutex> lock(queue.mutex);
          // Taken off the wait as it starts: a post that comes while it runs is a new one.
          if (coalesced) queue.latest.erase(key);
          work = std::move(*slot);
          plrMainQueueGive(queue, source);
          --queue.waiting;
        }
        if (work) work();
      },
      Qt::QueuedConnection);
  return true;
}

}  // namespace

bool plrPostToMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !fn) return false;
  const std::pair<int64_t, uint64_t> limit = xlogLimitCurrent();
  const int64_t source = limit.first;
  const uint64_t lane = limit.second;
  if (const uint64_t scope = xlogLimitScopeId(); scope != t_postScope) {
    t_postScope = scope;
    t_postsInScope = 0;
  }
  const uint32_t nth = t_postsInScope++;
  // Work the main thread posts to itself (a posted call's follow-up) is never replaced: what reaches
  // the main thread from outside was coalesced on its way in.
  const bool coalesced =
      t_coalesce && source != kXlogLimitNone && lane != 0 && QThread::currentThread() != app->thread();
  // All peers share their kinds: a request's work replaces that of the same request from any peer.
  PlrMainKey key{xlogLimitIsPeer(source) ? kXlogLimitSourceAllPeers : source, lane,
                 std::type_index(fn.target_type()), nth, {}};
  return plrPostToMainAs(std::move(key), coalesced, source, std::move(fn));
}

bool plrPostToMainKeyed(std::string key, std::function<void()> fn) {
  if (!fn) return false;
  const int64_t source = xlogLimitCurrent().first;
  // Keyed per source: a peer's work never stands in for another's, nor for the player's own.
  PlrMainKey mainKey{source, 0, std::type_index(typeid(void)), 0, std::move(key)};
  return plrPostToMainAs(std::move(mainKey), true, source, std::move(fn));
}

PlrMainQueueCounts plrMainQueueCounts() {
  PlrMainQueue& q = plrMainQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return {q.waiting, q.pendingPeers};
}
