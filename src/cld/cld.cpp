// The cloud module's start, stop and the requests of the player's start-up.
#include "cld/cld.h"

#include <mutex>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CLD;

namespace {
struct CldContext {
  std::mutex mutex;
  std::string instanceName;
  bool warmup = false;
  bool started = false;
};
CldContext& cldCtx() {
  static CldContext* ctx = new CldContext;
  return *ctx;
}
}  // namespace

int cldInit(const std::string& instanceName, bool warmup) {
  CldContext& ctx = cldCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  ctx.instanceName = instanceName;
  ctx.warmup = warmup;
  ctx.started = true;
  XLOG_I("%s: instance %s, warmup %d", __func__, instanceName.c_str(), warmup);
  return 0;
}

void cldFini() {
  CldContext& ctx = cldCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (!ctx.started) return;
  ctx.started = false;
  XLOG_I("%s", __func__);
}

// No endpoint is reachable yet: the requests are recorded in the log and never answered.
void cldGetConfUpdatesAsync(CldResponseCallback) { XLOG_D("%s: not sent", __func__); }
void cldGetCaCodeAsync(CldResponseCallback) { XLOG_D("%s: not sent", __func__); }
void cldGetIpv4(std::string*) { XLOG_D("%s: not sent", __func__); }
void cldGetIpv6(std::string*) { XLOG_D("%s: not sent", __func__); }

void cldSendClientBootStats(const std::string& step, int glMode, int rendererType) {
  XLOGF_I("{}: step {}, gl mode {}, renderer {}", __func__, step, glMode, rendererType);
}

void cldSendEngineBootStats(const std::string& step, const std::string& value) {
  XLOGF_I("{}: step {}, value {}", __func__, step, value);
}

void cldSendSettingStats(const std::string& eventType, const std::string& subEventType, const std::string& arg1,
                         const std::string& arg2, const std::string& arg3, const std::string& arg4,
                         const std::string& arg5) {
  XLOGF_D("{}: {}, {}, {}, {}, {}, {}, {}", __func__, eventType, subEventType, arg1, arg2, arg3, arg4, arg5);
}

void cldSendAppClickStats(const std::string& appName, const std::string& appPackage, int version) {
  XLOGF_D("{}: {}, {}, {}", __func__, appName, appPackage, version);
}

void cldSendPopupStats(const std::string& popupType, const std::string& eventType, const std::string& package,
                       const std::string& popupUrl, const std::string& arg1) {
  XLOGF_D("{}: {}, {}, {}, {}, {}", __func__, popupType, eventType, package, popupUrl, arg1);
}

void cldSendDisplayAdStats(const std::string& eventType, const std::string& package, const std::string& arg1,
                           const std::string& arg2, const std::string& arg3, const std::string& arg4) {
  XLOGF_D("{}: {}, {}, {}, {}, {}, {}", __func__, eventType, package, arg1, arg2, arg3, arg4);
}

void cldSendNotificationStats(const std::string& eventType, const std::string& package,
                              const std::string& promotionId, const std::string& extra, const std::string& json) {
  XLOGF_D("{}: {}, {}, {}, {}, {}", __func__, eventType, package, promotionId, extra, json);
}

int cldSendAppInstallStatsV2(const std::string& eventType, const std::string& package, uint32_t versionCode,
                             const std::string& versionName, const std::string& appLabel, const std::string& source,
                             const std::string& sourceExtraData, const std::string& attemptId,
                             const std::string& eventStatus, const std::string& eventStatusCode,
                             const std::string& installType, const std::string& arg1) {
  XLOGF_D("{}: {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}", __func__, eventType, package, versionCode, versionName,
          appLabel, source, sourceExtraData, attemptId, eventStatus, eventStatusCode, installType, arg1);
  return 0;
}

void cldSendExitPromotionStats(const std::string& source, const std::string& hashTags, const std::string& eventType,
                               const std::string& promotionAction, const std::string& appPosition,
                               const std::string& promotionActionValue, const std::string& promotionTypeId,
                               const std::string& appImageUrl, const std::string& appLabel) {
  XLOGF_D("{}: {}, {}, {}, {}, {}, {}, {}, {}, {}", __func__, source, hashTags, eventType, promotionAction, appPosition,
          promotionActionValue, promotionTypeId, appImageUrl, appLabel);
}

void cldSendAirplaneModeStats(const std::string& package, const std::string& action) {
  XLOGF_D("{}: {}, {}", __func__, package, action);
}

void cldTranslateImageAsync(const std::string& jpeg, CldResponseCallback callback) {
  XLOGF_W("{}: not sent, no HTTP client ({} bytes)", __func__, jpeg.size());
  if (callback) callback(XERR_NETUNREACH, std::string());
}
