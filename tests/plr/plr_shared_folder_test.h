// The common ground of tests for the player's work with the guest's shared folder (installs, imports,
// the guest's file handlers): a Qt application, instance Pie64 in a data folder of its own with an
// empty shared folder, dialogs logged instead of shown, and a guest that takes each call at once.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/plr.h"
#include "ui_test_app.h"
#include "plr_test_data.h"

namespace plrtest {

// The guest's side of the host-to-guest channel: one request waiting, so the next guest call is sent
// (and logged) at once instead of waiting for a guest. A request not used stays for the next call.
inline void guestReady() {
  static std::vector<uint8_t> reply(kGcallBufferSize);
  uint32_t length = 0;
  gcallOnRequest(7, nullptr, 0, reply.data(), &length);
}

// Lets work posted to the main thread run.
inline void settle() {
  for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
}

struct SharedFolderTest : ::testing::Test {
  std::string dataDir;
  std::filesystem::path shared;

  SharedFolderTest() { lkvtest::uiTestApp(); }  // before the test makes its windows

  // Use as ASSERT_NO_FATAL_FAILURE(startInstance(text, window)): the configuration `confText`, and
  // `mainWindow` (owned by the test) as the player's main window.
  void startInstance(const std::string& confText, QQuickWindow* mainWindow) {
    ASSERT_NO_FATAL_FAILURE(makeDataDir(confText, &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    shared = plrGetSharedFolderPath();
    std::filesystem::remove_all(shared);  // the path is the process's first data folder's
    std::filesystem::create_directories(shared);
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    // Shown, as the user has it: what the guest asks of the window reaches it (a hidden player keeps
    // it for the show). Tests of dialogs hide the player, which logs a dialog in place of showing it.
    ctx->hidden = false;
    ctx->mainWindow = mainWindow;
  }
  void TearDown() override {
    settle();
    plrSetFreeSpaceQueryForTest(nullptr);
    plrCtx()->mainWindow = nullptr;
  }
};

}  // namespace plrtest
