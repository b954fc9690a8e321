// Statistics of the player's settings pages, top bar and notification bar. There is no HTTP client yet:
// each record is logged at D with what it would carry.
#include "cld/cld.h"
#include "conf/conf.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CLD;

void cldSendClientMiscStats(const std::string& tag, const std::string& arg2, const std::string& arg3,
                            const std::string& arg4, const std::string& arg5, const std::string& arg6,
                            const std::string& arg7, const std::string& arg8, const std::string& attemptId) {
  // An empty arg2 carries the product version.
  XLOGF_D("{}: not sent, no HTTP client: tag {}, {}, {}, {}, {}, {}, {}, {}, {}, attempt {}", __func__, tag,
          confGetString("lkv.guid"), arg2.empty() ? std::string(LKV_VERSION) : arg2, arg3, arg4, arg5, arg6, arg7,
          arg8, attemptId);
}

void cldSendQuestButtonStats(const std::string& eventType) {
  XLOGF_D("{}: not sent, no HTTP client: quest_button_clicked, {}", __func__, eventType);
}

