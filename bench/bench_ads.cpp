// Cost of choosing the next full-window ad: the weighted round robin over 10 servers of weight 3 with
// 100 creatives each (aim: a median under 20 us), and a placement's package patterns, 100 of them with
// the match at the end (aim: under 2 us). The log is off, as the choice's own cost is measured.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "plr/promotions/plr_ads.h"
#include "xpl/xpl.h"

namespace {

void quiet() { xlogGetLogger()->isEnabled = [](int, int level) { return level == XLOG_E ? 1 : 0; }; }

std::vector<std::shared_ptr<IPlrAdServer>> servers() {
  std::vector<std::shared_ptr<IPlrAdServer>> out;
  for (int s = 0; s < 10; ++s) {
    auto server = std::make_shared<CpiAdServer>(boost::json::parse(R"({"ad_provider":"cpi","weight":3})"));
    boost::json::array reply;
    for (int c = 0; c < 100; ++c)
      reply.push_back({{"app_package", "com.ad" + std::to_string(s) + ".n" + std::to_string(c)},
                       {"banner_img_url", ""},
                       {"banner_click_action", "InstallPlay"},
                       {"banner_click_action_value", ""},
                       {"promotion_id", "p"},
                       {"button_text", "Install"}});
    server->onFetchReply(0, boost::json::serialize(reply));
    out.push_back(server);
  }
  return out;
}

void BM_FindNext(benchmark::State& state) {
  quiet();
  const auto list = servers();
  IncrementalBehavior behavior;
  for (auto _ : state) benchmark::DoNotOptimize(behavior.findNext(list, {}));
}
BENCH_ROW(BM_FindNext);

void BM_IsAllowed(benchmark::State& state) {
  quiet();
  boost::json::array patterns;
  for (int i = 0; i < 99; ++i) patterns.push_back(boost::json::string("~com.blocked" + std::to_string(i) + ".*"));
  patterns.push_back("com.game*");
  BannerAds ads(patterns, boost::json::array());
  for (auto _ : state) benchmark::DoNotOptimize(ads.isAllowed("com.game.racing"));
}
BENCH_ROW(BM_IsAllowed);

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  rows.aimAtMost("next full-window ad, 10 servers x 100 creatives", "BM_FindNext", 20);
  rows.aimAtMost("placement's package patterns, match at the 100th", "BM_IsAllowed", 2);
  return bench::exitStatus();
}
