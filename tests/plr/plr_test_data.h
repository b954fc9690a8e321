// A data folder for player tests: registered as the user's data folder, holding a configuration file
// with the given text, which the configuration module has loaded.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

class QQuickWindow;

#include "conf/conf.h"
#include "plr/plr.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace plrtest {

// Use as ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(text, &dir)).
inline void makeDataDir(const std::string& confText, std::string* dir) {
  *dir = lkvtest::makeTempDir("data");
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", *dir);
  lkvtest::writeFile(*dir + "/larkvale.conf", confText);
  ASSERT_EQ(confInit(*dir + "/larkvale.conf", false, false), 0);
}

// The player's window frame in a window of the test's own: instance Pie64, a 1280 x 720 guest in
// landscape, margins 1, 33, 33, 1 (top bar, side bar, borders), minimum width 244, a normal window.
inline void useStandardFrame(QQuickWindow* window) {
  PlrContext* ctx = plrCtx();
  ctx->instanceName = "Pie64";
  ctx->mainWindow = window;
  ctx->fbWidth = 1280;
  ctx->fbHeight = 720;
  ctx->aspectRatio = 1280.0f / 720.0f;
  ctx->renderMarginLeft = 1;
  ctx->renderMarginTop = 33;
  ctx->renderMarginRight = 33;
  ctx->renderMarginBottom = 1;
  ctx->minimumWidth = 244;
  ctx->maximized = ctx->minimized = ctx->fullScreen = false;
}

// Takes the launcher bridge client back from the player before the test frees it: no new notice is
// queued for it, and the sender thread has sent the queued ones, so none of their work on the client's
// thread still touches it (the player itself never frees its bridge).
inline void dropLauncherBridge() {
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->bridgeClient = nullptr;
  }
  EXPECT_TRUE(plrFlushLauncherNotices(30000)) << "launcher notices still queued";
}

}  // namespace plrtest
