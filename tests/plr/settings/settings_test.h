// What the settings tests share: the virtual clock, installed once for the whole program (the timer
// thread may wait on it at any time), waits that follow the timer thread and the main thread's queue,
// and a fixture with a data folder, an instance and the backend.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cld/cld.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "ui_test_app.h"
#include "xpl/xpl.h"

namespace settingstest {

inline XtimeManualClock& virtualClock() {
  static XtimeManualClock* clock = [] {
    auto* c = new XtimeManualClock(xtimeSecToUs(1800000000), xtimeSecToUs(1000));
    xtimeSetClock(c);
    return c;
  }();
  return *clock;
}

// Polls cond (processing the main thread's events) for up to five real seconds.
inline bool waitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Until the timer thread waits for a due time on the virtual clock.
inline bool waitForTimerSleep() { return waitFor([] { return virtualClock().waiterCount() > 0; }); }

// Until every timer callback that is due has run and what it posted to the main thread has run too.
inline bool waitForTimerIdle() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  xtimerAdd(0, [done] { plrHandlersPostToMain([done] { *done = true; }); });
  return waitFor([done] { return done->load(); });
}

// The configuration `conf` in a new data folder, `instance` current, a backend, the log captured.
struct PageTest : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;
  std::unique_ptr<PlrBackend> backend;

  void setUpPage(const std::string& conf, const std::string& instance) {
    lkvtest::uiTestApp();
    virtualClock();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(conf, &dataDir));
    ASSERT_EQ(confSetCurrentInstance(instance), 0);
    plrCtx()->instanceName = instance;
    backend = std::make_unique<PlrBackend>(nullptr, nullptr);
    log.install();
  }
  void TearDown() override {
    cldSetGetHandlerForTest(nullptr);
    plrCtx()->settingsWindow = nullptr;
    plrCtx()->mainWindow = nullptr;
  }
};

}  // namespace settingstest
