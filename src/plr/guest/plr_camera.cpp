// What the player does when the guest starts a camera capture: camera statistics for the app in
// front, once per app, and once per process the hint that the default camera can be changed in the
// settings when the host has several cameras. The camera module calls in on the main thread.
#include <QQuickWindow>

#include <string>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

void plrSendCameraStats(const std::string& eventType, const std::string& subEventType, const std::string& arg1,
                        const std::string& arg2, const std::string& arg3, const std::string& arg4,
                        const std::string& arg5, const std::string& arg6, const std::string& arg7) {
  std::string package;
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    package = plrCtx()->foregroundPackage;
  }
  std::string versionCode = "-1";
  AppcAppInfo info;
  if (AppcInstance* apps = appcGetInstance(); apps && apps->getApp(package, info) == 0)
    versionCode = std::to_string(info.versionCode);
  cldSendCameraStats(eventType, subEventType, package, versionCode, arg1, arg2, arg3, arg4, arg5, arg6, arg7);
}

void plrShowMultipleCameraAttachedInfo(const std::string& description, int cameraCount, const std::string& cameraInfo,
                                       const std::string& supportedResolutions,
                                       const std::string& selectedResolution) {
  PlrContext* ctx = plrCtx();
  std::string package;
  {
    // The guest-call worker writes the foreground package.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    package = ctx->foregroundPackage;
  }
  XLOGF_I("{}: Current package: {}, Size: {}, CameraInfo: {}, SupportedResolutions: {}, SelectedRes: {}", __func__,
          package, cameraCount, cameraInfo, supportedResolutions, selectedResolution);
  // The home app, the system UI and the store take no pictures of their own worth counting.
  if (package == "com.larkvale.launcher" || package == "com.android.systemui" || package == "com.android.vending")
    return;
  if (!ctx->cameraPromptedPackages.contains(package)) {
    plrSendCameraStats("camera_capture_started", "", description, std::to_string(cameraCount), cameraInfo,
                       supportedResolutions, selectedResolution, "", "");
    ctx->cameraPromptedPackages.insert(package);
  }
  if (!ctx->cameraPromptShown && cameraCount >= 2 && confGetBool("lkv.show_camera_detection_message")) {
    plrHandlersCallQml(ctx->mainWindow, nullptr, "fShowMultipleCameraDetectedPrompt");
    ctx->cameraPromptShown = true;
  }
}
