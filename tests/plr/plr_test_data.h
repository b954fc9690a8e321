// A data folder for player tests: registered as the user's data folder, holding a configuration file
// with the given text, which the configuration module has loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "conf/conf.h"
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

}  // namespace plrtest
