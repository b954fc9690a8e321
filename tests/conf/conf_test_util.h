// Shared fixture of the configuration tests: a configuration file in a fresh folder, and the log lines
// of the process captured (and echoed to stderr, where death tests look for them).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/conf_context.h"
#include "log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace conftest {

// Every log line of the process from the first captureLogs on.
inline lkvtest::LogCapture& logs() {
  static lkvtest::LogCapture* capture =
      new lkvtest::LogCapture(lkvtest::kLogAnyTag, XLOG_V, &lkvtest::LogCapture::echoToStderr);
  return *capture;
}
inline void captureLogs() { logs().install(); }
inline bool logged(const std::string& text) { return logs().contains(text); }
inline void clearLogs() { logs().clear(); }

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captureLogs();
    clearLogs();
    // The test program may run every test in one process: start each from an empty store.
    ConfContext& ctx = confCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    ctx.propDirectory.clear();
    ctx.instancePropDirectory.clear();
    ctx.loadedValues.clear();
    ctx.pendingValues.clear();
    ctx.deletedKeys.clear();
    ctx.deprecatedKeys.clear();
    ctx.instanceNames.clear();
    ctx.currentInstancePrefix.clear();
    ctx.startupOverrides.clear();
    ctx.startupChecks = false;
    dir = lkvtest::makeTempDir("conf");
    path = dir + "/larkvale.conf";
  }
  // Writes the file and (re)initialises the store on it; returns confInit's result.
  int load(const std::string& content) {
    lkvtest::writeFile(path, content);
    return confInit(path, false, false);
  }
  std::string file() { return lkvtest::readFile(path); }

  std::string dir;
  std::string path;
};

}  // namespace conftest
