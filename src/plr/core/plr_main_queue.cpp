// The one post of work to the main thread. Work carries the log limit of the thread that posts it, so
// what an outside source's call hands to the GUI thread logs within that source's budget there too.
// Work posted for an outside source is bounded: each peer, all peers together and the guest may have
// only so much waiting for the GUI thread. Work that may stand in for earlier work names its kind (a
// key): it waits once per key and posting source, the newest replacing it, so that one source's newest
// value replaces only its own. Work without a key runs once for each post. So no source that repeats a
// call can grow the main thread's queue or hold up the stop behind it.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "plr/plr.h"
#include "xpl/xlog_limit.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// What one waiting keyed post stands for: the source that posted it and its key.
struct PlrMainKey {
  int64_t source;
  std::string key;
  bool operator<(const PlrMainKey& o) const { return std::tie(source, key) < std::tie(o.source, o.key); }
};

// One post waiting for the GUI thread. A keyed post whose source posted other work after it is moved:
// its newer work goes to the tail in a new post, and this one runs nothing.
struct PlrMainSlot {
  std::function<void()> fn;
  uint64_t seq = 0;  // the order of the post among all posts
  bool moved = false;
};

struct PlrMainQueue {
  std::mutex mutex;
  uint64_t seq = 0;
  // Per source with work waiting: how many of its posts wait, and the order of its newest post.
  std::map<int64_t, std::pair<size_t, uint64_t>> bySource;
  // Work waiting on the GUI thread, per outside source (each peer, the guest) and for all peers together.
  std::map<int64_t, size_t> pendingByPeer;
  size_t pendingPeers = 0;
  size_t waiting = 0;  // every post not run yet
  // Keyed work waiting, by source and key: the newest work of the key, run by the one post that waits.
  std::map<PlrMainKey, std::shared_ptr<PlrMainSlot>> latest;
};

PlrMainQueue& plrMainQueue() {
  static PlrMainQueue* queue = new PlrMainQueue;  // posted work may run during the exit
  return *queue;
}

// Whether work posted for `source` counts against a budget: each peer's, and the guest's.
bool plrMainQueueBudgeted(int64_t source) { return xlogLimitIsPeer(source) || source == kXlogLimitSourceGuest; }

// Counts an outside source's post; false when its budget (or, for a peer, that of all peers) is spent.
bool plrMainQueueTake(PlrMainQueue& q, int64_t source) {
  if (!plrMainQueueBudgeted(source)) return true;
  const bool peer = xlogLimitIsPeer(source);
  size_t& mine = q.pendingByPeer[source];
  if (mine >= kPlrMainQueuePerPeer || (peer && q.pendingPeers >= kPlrMainQueueAllPeers)) {
    if (mine == 0) q.pendingByPeer.erase(source);
    return false;
  }
  ++mine;
  if (peer) ++q.pendingPeers;
  return true;
}

void plrMainQueueGive(PlrMainQueue& q, int64_t source) {
  if (!plrMainQueueBudgeted(source)) return;
  const auto it = q.pendingByPeer.find(source);
  if (it == q.pendingByPeer.end()) return;
  if (--it->second == 0) q.pendingByPeer.erase(it);
  if (xlogLimitIsPeer(source)) --q.pendingPeers;
}

// Queues `fn` for the main thread under `key`; with `coalesced`, while work of the same key waits, fn
// replaces it instead. The replacement keeps the order of the source's posts: in the waiting post's
// place when the source posted nothing after it, else at the tail (the waiting post then runs nothing).
bool plrPostToMainAs(PlrMainKey key, bool coalesced, int64_t source, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  PlrMainQueue& q = plrMainQueue();
  std::shared_ptr<PlrMainSlot> slot;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    std::shared_ptr<PlrMainSlot> waiting;
    if (coalesced)
      if (const auto it = q.latest.find(key); it != q.latest.end()) waiting = it->second;
    auto& [count, newest] = q.bySource[source];
    if (waiting && waiting->seq == newest) {
      // One of the kind waits, the source's newest post: it runs this newer work instead.
      waiting->fn = xlogLimitCarry(std::move(fn));
      return true;
    }
    if (waiting) {
      // Work the source posted after the waiting one would run before it: the newer work goes to the
      // tail, in the place (and within the budget) of the one it replaces.
      waiting->moved = true;
    } else {
      if (!plrMainQueueTake(q, source)) {
        if (count == 0) q.bySource.erase(source);
        XLOG_W("%s: %s %lld has too much work waiting for the main thread, dropped", "plrPostToMain",
               xlogLimitIsPeer(source) ? "peer" : "source", static_cast<long long>(source));
        return false;
      }
      ++q.waiting;
      ++count;
    }
    slot = std::make_shared<PlrMainSlot>();
    slot->fn = xlogLimitCarry(std::move(fn));
    slot->seq = newest = ++q.seq;
    if (coalesced) q.latest[key] = slot;
  }
  QMetaObject::invokeMethod(
      app,
      [slot, key = std::move(key), coalesced, source] {
        PlrMainQueue& queue = plrMainQueue();
        std::function<void()> work;
        {
          std::lock_guard<std::mutex> lock(queue.mutex);
          if (slot->moved) return;
          // Taken off the wait as it starts: a post that comes while it runs is a new one.
          if (coalesced) queue.latest.erase(key);
          work = std::move(slot->fn);
          plrMainQueueGive(queue, source);
          --queue.waiting;
          if (const auto it = queue.bySource.find(source); it != queue.bySource.end() && --it->second.first == 0)
            queue.bySource.erase(it);
        }
        if (work) work();
      },
      Qt::QueuedConnection);
  return true;
}

}  // namespace

bool plrPostToMain(std::function<void()> fn) {
  if (!fn) return false;
  const int64_t source = xlogLimitCurrent().first;
  return plrPostToMainAs({source, {}}, false, source, std::move(fn));
}

bool plrPostToMainKeyed(std::string key, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !fn) return false;
  const int64_t source = xlogLimitCurrent().first;
  // Work the main thread posts to itself (a posted call's follow-up, what a show hands over) is never
  // replaced: what reaches the main thread from elsewhere was coalesced on its way in.
  if (QThread::currentThread() == app->thread()) return plrPostToMainAs({source, {}}, false, source, std::move(fn));
  // Keyed per source: a peer's work never stands in for another's, nor for the player's own.
  return plrPostToMainAs({source, std::move(key)}, true, source, std::move(fn));
}

PlrMainQueueCounts plrMainQueueCounts() {
  PlrMainQueue& q = plrMainQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return {q.waiting, q.pendingPeers};
}
