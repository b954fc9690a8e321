#include "effect/effect.h"

#include <mutex>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_EFFECT;

namespace {

struct EffectAccount {
  std::mutex mutex;
  std::string userId;
  std::string token;
};

EffectAccount& account() {
  static EffectAccount* a = new EffectAccount;
  return *a;
}

}  // namespace

void effectOnAccountRefresh(const std::string& userId, const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(account().mutex);
    account().userId = userId;
    account().token = token;
  }
  XLOGF_D("{}: account reloaded ({} token)", __func__, token.empty() ? "without" : "with");
}

std::string effectGetAccountUserId() {
  std::lock_guard<std::mutex> lock(account().mutex);
  return account().userId;
}

boost::json::value effectResLoadImages(const std::string&) { return nullptr; }
