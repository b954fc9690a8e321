// Statistics of the player. Until their senders are built, each record is logged with what it would
// carry.
#include "cld/cld.h"
#include "conf/conf.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CLD;

// The guid takes the place right after the tag, so arg2 is the third value of the line, not the
// second. The parameters are all texts and the placeholders go by position: two arguments swapped
// here would still compile and only show as a wrong record.
void cldSendClientMiscStats(const std::string& tag, const std::string& arg2, const std::string& arg3,
                            const std::string& arg4, const std::string& arg5, const std::string& arg6,
                            const std::string& arg7, const std::string& arg8, const std::string& attemptId) {
  // An empty arg2 carries the product version.
  XLOGF_D("{}: not sent: tag {}, {}, {}, {}, {}, {}, {}, {}, {}, attempt {}", __func__, tag,
          confGetString("lkv.guid"), arg2.empty() ? std::string(LKV_VERSION) : arg2, arg3, arg4, arg5, arg6, arg7,
          arg8, attemptId);
}

void cldSendQuestButtonStats(const std::string& eventType) {
  // The event name is fixed in the format text; the caller's eventType follows it as a detail.
  XLOGF_D("{}: not sent: quest_button_clicked, {}", __func__, eventType);
}


void cldSendClientBootStats(const std::string& step, int glMode, int rendererType) {
  XLOGF_I("{}: step {}, gl mode {}, renderer {}", __func__, step, glMode, rendererType);
}

void cldSendEngineBootStats(const std::string& step, const std::string& value) {
  XLOGF_I("{}: step {}, value {}", __func__, step, value);
}

// Unused arguments are passed as empty texts and keep their place between the commas. Event "a",
// sub-event "b" and arg2 "x" with the rest empty give "a, b, , x, , , ", so a value's position
// still tells which argument it was.
void cldSendSettingStats(const std::string& eventType, const std::string& subEventType, const std::string& arg1,
                         const std::string& arg2, const std::string& arg3, const std::string& arg4,
                         const std::string& arg5) {
  XLOGF_D("{}: {}, {}, {}, {}, {}, {}, {}", __func__, eventType, subEventType, arg1, arg2, arg3, arg4, arg5);
}

void cldSendMacroStats(const std::string& macroName, const std::string& instance, const std::string& package,
                       const std::string& source) {
  XLOGF_D("{}: {}, {}, {}, {}", __func__, macroName, instance, package, source);
}

// Unlike cldSendMacroStats, the event comes second, before the instance, and the last value is a
// flag in place of a source text.
void cldSendMacroPlaybackStats(const std::string& macroName, const std::string& eventType, const std::string& instance,
                               const std::string& package, bool byShortcut) {
  XLOGF_D("{}: {}, {}, {}, {}, {}", __func__, macroName, eventType, instance, package, byShortcut);
}

void cldSendMacroManagerStats(const std::string& eventType, const std::string& arg1) {
  XLOGF_D("{}: {}, {}", __func__, eventType, arg1);
}

void cldSendScheduleMacroStats(const std::string& eventType, const std::string& macroName, const std::string& instance,
                               const std::string& arg1, const std::string& arg2) {
  XLOGF_D("{}: {}, {}, {}, {}, {}", __func__, eventType, macroName, instance, arg1, arg2);
}

// The targets arrive as one text, already joined by the caller, and are logged unsplit.
void cldSendSyncStats(const std::string& package, const std::string& sourceInstance,
                      const std::string& targetInstances) {
  XLOGF_D("{}: {}, {}, {}", __func__, package, sourceInstance, targetInstances);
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

// The json text is neither parsed nor checked here; a malformed one is logged as it came.
void cldSendNotificationStats(const std::string& eventType, const std::string& package,
                              const std::string& promotionId, const std::string& extra, const std::string& json) {
  XLOGF_D("{}: {}, {}, {}, {}, {}", __func__, eventType, package, promotionId, extra, json);
}

// The one function here with a result. It is 0 on every call, whatever the arguments, so a caller
// learns nothing about the record from it.
int cldSendAppInstallStatsV2(const std::string& eventType, const std::string& package, uint32_t versionCode,
                             const std::string& versionName, const std::string& appLabel, const std::string& source,
                             const std::string& sourceExtraData, const std::string& attemptId,
                             const std::string& eventStatus, const std::string& eventStatusCode,
                             const std::string& installType, const std::string& arg1) {
  // Twelve values follow the function's name, eleven of them texts. A new parameter needs its own
  // placeholder at the same position, or the later values shift under the wrong meaning.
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

void cldSendCustomResolutionStats(const std::string& resolution, const std::string& imageName) {
  // Only the resolution and the image name come from the caller; the tag and "Display" are fixed,
  // and the rest is the installation's identity. A resolution "1x2" stands right after "Display",
  // ahead of version, edition, country and image.
  XLOGF_I("{}: not sent: tag CustomResolution, {}, Display, {}, {}, {}, {}, {}", __func__, confGetString("lkv.guid"),
          resolution, LKV_VERSION, LKV_EDITION, confGetString("lkv.country"), imageName);
}
