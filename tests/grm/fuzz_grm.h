// Shared by the rule fuzz targets: a machine of their own (system root, data folder, a configuration
// with the instance Pie64) and the evaluation of every package of the installed rules.
#pragma once

#include <QJsonDocument>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "conf/conf.h"
#include "grm/grm.h"
#include "xpl/xpl.h"

namespace grmfuzz {

// Once per process. In the replay test the test's own system root is kept.
inline void setUp() {
  static const bool done = [] {
    if (!std::getenv("LKV_SYSROOT")) {
      char root[] = "/tmp/lkv-fuzz-grm-XXXXXX";
      if (!mkdtemp(root)) std::abort();
      setenv("LKV_SYSROOT", root, 1);
    }
    const std::string data = std::string(std::getenv("LKV_SYSROOT")) + "/data";
    std::filesystem::create_directories(data);
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", data);
    std::ofstream(data + "/larkvale.conf") << "lkv.instance.Pie64.ram=\"2048\"\nlkv.instance.Pie64.abi_list=\"x86,arm\"\n"
                                              "lkv.locale=\"de-DE\"\nlkv.instance.Pie64.grm_ignored_rules=\"ignored\"\n";
    if (confInit(data + "/larkvale.conf", false, false) != 0 || confSetCurrentInstance("Pie64") != 0) std::abort();
    grmInit("Pie64_1");
    return true;
  }();
  (void)done;
}

// Every package of the installed rules at both evaluation points, with the texts of each window.
inline void evaluateAll(const GrmData& parsed) {
  for (const auto& [package, sets] : parsed.requirements) {
    for (const char* point : {"0", "1"}) {
      const std::shared_ptr<GrmMessageWindow> window = grmGetMessageWindow(package, point);
      if (!window) continue;
      std::string text;
      grmGetTranslatedString(window->headerStringKey, text);
      grmGetTranslatedString(window->messageStringKey, text);
      for (const auto& button : window->buttons) grmGetTranslatedString(button->buttonStringKey, text);
    }
    grmHasRulesForPackage(package);
  }
}

inline QJsonDocument documentOf(const uint8_t* data, size_t size) {
  return QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
}

}  // namespace grmfuzz
