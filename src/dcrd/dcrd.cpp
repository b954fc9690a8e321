#include "dcrd/dcrd.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cstring>
#include <thread>

#include "appc/appc.h"
#include "conf/conf.h"
#include "dcrd/dcrd_sdk.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_DCRD;

namespace {

constexpr int64_t kPumpIntervalUs = 1000000;
constexpr const char* kLogo = "lkvr-logo";
constexpr const char* kProductText = "Larkvale 5";

using Lock = std::lock_guard<std::recursive_mutex>;

// The library's create function; null while the library is missing (tried again at the next enabling).
DcrdSdkCreate dcrdCreateFunction() {
  static Xlib* library = nullptr;
  static DcrdSdkCreate create = nullptr;
  if (create) return create;
  if (!library) library = new Xlib("discord_game_sdk.dll");
  if (!library->handle()) library->load("discord_game_sdk.dll");
  create = reinterpret_cast<DcrdSdkCreate>(library->resolve("DiscordCreate"));
  return create;
}

void dcrdOnUpdateResult(void*, int32_t result) {
  if (result != kDcrdSdkOk) XLOG_W("activity update failed");
}

}  // namespace

DcrdContext& dcrdCtx() {
  static DcrdContext* ctx = [] {
    auto* c = new DcrdContext;
    c->applicationId = LKV_DISCORD_APP_ID;
    return c;
  }();
  return *ctx;
}

void dcrdSetText(char* field, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  // Never end inside a character: step back over continuation bytes to the start of the cut one.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string dcrdImageKey(const std::string& package) {
  return QCryptographicHash::hash(QByteArray::fromStdString(package), QCryptographicHash::Md5).toHex().toStdString();
}

namespace {

void dcrdFill(DcrdSdkActivity* a, const std::string& details, const std::string& state, const std::string& largeImage,
              const std::string& largeText, const std::string& smallImage, const std::string& smallText) {
  std::memset(a, 0, sizeof *a);
  a->type = 0;
  a->startTimestamp = dcrdCtx().startTime;
  dcrdSetText(a->details, sizeof a->details, details);
  dcrdSetText(a->state, sizeof a->state, state);
  dcrdSetText(a->largeImage, sizeof a->largeImage, largeImage);
  dcrdSetText(a->largeText, sizeof a->largeText, largeText);
  dcrdSetText(a->smallImage, sizeof a->smallImage, smallImage);
  dcrdSetText(a->smallText, sizeof a->smallText, smallText);
}

}  // namespace

void dcrdBuildStoreActivity(DcrdSdkActivity* a) {
  dcrdFill(a, "Google Play Store", "Searching", kLogo, kProductText, "com_android_vending", "Google Play");
}

void dcrdBuildLobbyActivity(DcrdSdkActivity* a) {
  dcrdFill(a, "About to start a game", "In lobby", kLogo, kProductText, "", "");
}

void dcrdBuildGameActivity(DcrdSdkActivity* a, const std::string& package, const std::string& label) {
  dcrdFill(a, label, "Playing", dcrdImageKey(package), label, kLogo, kProductText);
}

void dcrdInit() {
  DcrdContext& ctx = dcrdCtx();
  Lock lock(ctx.mutex);
  ctx.enabled = confGetBool("lkv.enable_discord_integration");
  // Off: a running pump sees it within a second and ends the integration itself.
  if (!ctx.enabled) return;
  XLOG_I("Initializing dcrd..");
  ctx.startTime = xtimeUtcUs() / 1000;
  // A core that still exists (switched on again within the pump's second, or a second enabling call)
  // is kept with its pump: one core, one pump.
  if (ctx.core) return;
  if (DcrdSdkCreate create = dcrdCreateFunction()) {
    const DcrdSdkCreateParams params{ctx.applicationId, kDcrdSdkNoRequireClient};
    DcrdSdkCore* core = nullptr;
    if (create(kDcrdSdkVersion, &params, &core) != kDcrdSdkOk) core = nullptr;
    ctx.core = core;
  }
  if (!ctx.core) {
    XLOG_I("Failed to instantiate Discord!");
    return;
  }
  std::thread(dcrdCallbackPump).detach();
}

void dcrdCallbackPump() {
  xthrSetName("dcrd-pump");
  DcrdContext& ctx = dcrdCtx();
  for (;;) {
    {
      Lock lock(ctx.mutex);
      // Decided under the mutex, so an enabling call in between either keeps this pump or finds no core.
      if (!ctx.enabled) {
        DcrdSdkCore* core = ctx.core;
        core->getActivityManager(core)->clearActivity(core->getActivityManager(core), nullptr, nullptr);
        core->destroy(core);
        ctx.core = nullptr;
        return;
      }
      ctx.core->runCallbacks(ctx.core);
    }
    xtimeSleepUs(kPumpIntervalUs);
  }
}

void dcrdUpdateActivity(const std::string& package) {
  DcrdContext& ctx = dcrdCtx();
  Lock lock(ctx.mutex);
  if (!ctx.core) return;
  XLOGF_I("Update activity for package {}", package);
  DcrdSdkActivity activity;
  if (package == "com.android.vending") {
    dcrdBuildStoreActivity(&activity);
  } else if (package.find("com.android") != std::string::npos || package.find("com.larkvale") != std::string::npos) {
    dcrdBuildLobbyActivity(&activity);
  } else {
    AppcAppInfo info;
    if (AppcInstance* apps = appcGetInstance()) apps->getApp(package, info);
    dcrdBuildGameActivity(&activity, package, info.appLabel);
  }
  DcrdSdkActivityManager* manager = ctx.core->getActivityManager(ctx.core);
  manager->updateActivity(manager, &activity, nullptr, dcrdOnUpdateResult);
}
