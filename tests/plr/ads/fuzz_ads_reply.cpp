// Fuzz entry point of an ad server's reply: the first byte picks the server (even: install campaign,
// odd: CpmStar), the rest is the body its fetch would get. Whatever the body, the parse either
// replaces the list or leaves it as it was. Also compiled into test_plr_ads, which replays the seed
// corpus (corpus/) through it.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cld/cld.h"
#include "plr/promotions/plr_ads.h"
#include "xpl/xpl.h"

int plrAdsFuzzReply(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Image downloads go nowhere.
  cldSetGetHandlerForTest([](const std::string&, CldResponseCallback) {});
  std::shared_ptr<IPlrAdServer> server;
  if (data[0] % 2 == 0)
    server = std::make_shared<CpiAdServer>(boost::json::parse(R"({"ad_provider":"cpi"})"));
  else
    server = std::make_shared<CpmStarAdServer>(boost::json::parse(R"({"ad_provider":"cpmstar","promotion_id":"p"})"));
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  server->onFetchReply(0, R"([])");
  server->onFetchReply(0, body);
  // Every creative in the list is whole. An install campaign's strings may all be empty (its click then
  // does nothing); a CpmStar creative always opens its link in the browser.
  const bool cpmStar = data[0] % 2 != 0;
  for (const std::shared_ptr<IPlrCreative>& creative : server->creatives())
    if (!creative || (cpmStar && creative->clickAction != "UserBrowser")) __builtin_trap();
  cldSetGetHandlerForTest({});
  return 0;
}

#ifndef LKV_ADS_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return plrAdsFuzzReply(data, size); }
#endif
