// Shared fixture of the configuration tests: a configuration file in a fresh folder, and the log lines
// of the process captured (and echoed to stderr, where death tests look for them).
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/conf_context.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace conftest {

inline std::mutex g_logMutex;
inline std::vector<std::string> g_logLines;

inline int captureIsEnabled(int, int) { return 1; }
inline int captureLog(int, int, const char*, const char*, int, const char* format, ...) {
  char line[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", line);
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.emplace_back(line);
  return 0;
}

inline void captureLogs() {
  XlogLogger* logger = xlogGetLogger();
  logger->isEnabled = &captureIsEnabled;
  logger->log = &captureLog;
}

inline bool logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  for (const std::string& line : g_logLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

inline void clearLogs() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.clear();
}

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
