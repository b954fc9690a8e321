// The main thread's one queue: plain work runs once per post, whoever posts it from wherever; work
// posted with a key waits once per key and posting source, the newest of each source running; and each
// outside source's work stays within its budget.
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

// A keyed post that replaces waiting work keeps the order of its source's posts: work the source posted
// in between (a window's restore before its new geometry) runs first, and the count stays one per key.
TEST(PlrMainQueue, AReplacementRunsAfterWhatItsSourcePostedInBetween) {
  lkvtest::coreApp();
  runPosted();
  std::vector<std::string> ran;
  std::thread([&] {
    XlogLimitScope scope(xlogLimitPeerSource(51003), 2025);
    plrPostToMainKeyed("geometry", [&ran] { ran.push_back("geometry 1"); });
    plrPostToMain([&ran] { ran.push_back("restore"); });
    plrPostToMainKeyed("geometry", [&ran] { ran.push_back("geometry 2"); });
    plrPostToMainKeyed("geometry", [&ran] { ran.push_back("geometry 3"); });  // in place: nothing in between
    plrPostToMainKeyed("title", [&ran] { ran.push_back("title"); });
  }).join();
  EXPECT_EQ(plrMainQueueCounts().all, 3u);
  EXPECT_EQ(plrMainQueueCounts().peers, 3u);
  runPosted();
  EXPECT_EQ(ran, (std::vector<std::string>{"restore", "geometry 3", "title"}));
  EXPECT_EQ(plrMainQueueCounts().all, 0u);
  EXPECT_EQ(plrMainQueueCounts().peers, 0u);
}

// Two peers making the same request (the same place posts the same work under the same kind of call):
// each post of each runs, in order; none stands in for another peer's, nor for the same peer's before.
TEST(PlrMainQueue, PlainWorkOfTwoPeersOfOneKindAllRuns) {
  lkvtest::coreApp();
  runPosted();
  std::map<int64_t, std::vector<int>> ran;
  const int64_t peerA = xlogLimitPeerSource(51011);
  const int64_t peerB = xlogLimitPeerSource(51012);
  const auto post = [&ran](int64_t source, int value) {
    XlogLimitScope scope(source, 2025);
    return plrPostToMain([&ran, source, value] { ran[source].push_back(value); });
  };
  std::thread([&] {
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(post(peerA, k));
      EXPECT_TRUE(post(peerB, 10 + k));
    }
  }).join();
  EXPECT_EQ(plrMainQueueCounts().peers, 6u);
  runPosted();
  EXPECT_EQ(ran[peerA], (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran[peerB], (std::vector<int>{10, 11, 12}));
}

// Each outside source within its own budget: a peer (keyed work that names a new key each time gains
// nothing by it) and the guest (plain work, which no longer folds into one post).
TEST(PlrMainQueue, AnOutsideSourcesWorkStaysWithinItsBudget) {
  lkvtest::coreApp();
  runPosted();
  struct Case {
    int64_t source;
    bool keyed;
    size_t peersWaiting;
  } cases[] = {
      {xlogLimitPeerSource(51003), true, kPlrMainQueuePerPeer},
      {kXlogLimitSourceGuest, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_W};
    int runs = 0;
    std::thread([&] {
      XlogLimitScope scope(c.source, 2025);
      for (int k = 0; k < 1000; ++k) {
        if (c.keyed)
          plrPostToMainKeyed("instance-" + std::to_string(k), [&runs] { ++runs; });
        else
          plrPostToMain([&runs] { ++runs; });
      }
    }).join();
    EXPECT_EQ(plrMainQueueCounts().all, kPlrMainQueuePerPeer);
    EXPECT_EQ(plrMainQueueCounts().peers, c.peersWaiting);
    EXPECT_TRUE(log.contains(XLOG_W, "too much work waiting for the main thread"));
    runPosted();
    EXPECT_EQ(runs, static_cast<int>(kPlrMainQueuePerPeer));
    EXPECT_EQ(plrMainQueueCounts().all, 0u);
  }
}

}  // namespace
