// The main thread's one queue for work posted with a key: one piece waits per key and posting source,
// the newest of each source runs, and a peer's keyed work stays within the peer's budget.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <map>
#include <string>
#include <thread>

#include "core_app.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "xpl/xlog_limit.h"

namespace {

void runPosted() {
  for (int k = 0; k < 1000 && plrMainQueueCounts().all > 0; ++k)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(PlrMainQueue, KeyedWorkWaitsOncePerSourceAndNeverStandsInForAnotherSources) {
  lkvtest::coreApp();
  runPosted();
  // What ran, by the source that posted it: the value it carried.
  std::map<int64_t, std::vector<int>> ran;
  const int64_t peerA = xlogLimitPeerSource(51001);
  const int64_t peerB = xlogLimitPeerSource(51002);
  std::thread([&] {
    for (int k = 0; k < 100; ++k) {
      // Each peer's post under its request's lane, as the server's thread makes them; the player's own
      // thread with no limit at all.
      for (const int64_t source : {peerA, peerB, kXlogLimitNone}) {
        XlogLimitScope scope(source, source == kXlogLimitNone ? 0 : 2025);
        EXPECT_TRUE(plrPostToMainKeyed("notice", [&ran, source, k] { ran[source].push_back(k); }));
      }
    }
  }).join();
  EXPECT_EQ(plrMainQueueCounts().all, 3u) << "one waits per source";
  EXPECT_EQ(plrMainQueueCounts().peers, 2u);
  runPosted();
  for (const int64_t source : {peerA, peerB, kXlogLimitNone})
    EXPECT_EQ(ran[source], std::vector<int>{99}) << "source " << source << ": its own newest only";

  // Taken off the wait as it starts: a post made while it runs is a new one and runs too.
  ran.clear();
  std::thread([&] {
    XlogLimitScope scope(peerA, 2025);
    plrPostToMainKeyed("notice", [&ran, peerA] {
      ran[peerA].push_back(1);
      std::thread([&ran, peerA] {
        XlogLimitScope again(peerA, 2025);
        plrPostToMainKeyed("notice", [&ran, peerA] { ran[peerA].push_back(2); });
      }).join();
    });
  }).join();
  runPosted();
  EXPECT_EQ(ran[peerA], (std::vector<int>{1, 2}));
}

TEST(PlrMainQueue, APeersKeyedWorkStaysWithinItsBudget) {
  lkvtest::coreApp();
  runPosted();
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_W};
  int runs = 0;
  std::thread([&] {
    XlogLimitScope scope(xlogLimitPeerSource(51003), 2025);
    // A peer that names a new key each time (an instance's name it makes up) gains nothing by it.
    for (int k = 0; k < 1000; ++k) plrPostToMainKeyed("instance-" + std::to_string(k), [&runs] { ++runs; });
  }).join();
  EXPECT_EQ(plrMainQueueCounts().peers, kPlrMainQueuePerPeer);
  EXPECT_TRUE(log.contains(XLOG_W, "too much work waiting for the main thread"));
  runPosted();
  EXPECT_EQ(runs, static_cast<int>(kPlrMainQueuePerPeer));
  EXPECT_EQ(plrMainQueueCounts().all, 0u);
}

}  // namespace
