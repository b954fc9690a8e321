// Rule documents for the game-requirement tests, and a data folder with an instance Pie64.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

#include "conf/conf.h"
#include "grm/grm.h"
#include "log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace grmtest {

inline QJsonObject expr(const char* left, const char* right, const char* op = "Equal", const char* context = "") {
  return {{"contextJson", context}, {"leftOperand", left}, {"rightOperand", right}, {"operator", op}};
}

inline QJsonObject rule(QJsonArray expressions) { return {{"expressions", expressions}}; }

inline QJsonObject window(const char* header = "hdr", const char* message = "msg", QJsonArray buttons = {}) {
  return {{"headerStringKey", header},
          {"messageStringKey", message},
          {"messageType", "Error"},
          {"dontShowOption", true},
          {"buttons", buttons}};
}

inline QJsonObject button(const char* label, QJsonArray actions, const char* color = "Blue") {
  return {{"buttonColor", color}, {"buttonStringKey", label}, {"actions", actions}};
}

inline QJsonObject ruleSet(const char* id, QJsonArray rules, const char* point = nullptr, QJsonObject win = window()) {
  QJsonObject set{{"description", "d"}, {"ruleId", id}, {"rules", rules}, {"messageWindow", win}};
  if (point) set["grmEvaluation"] = point;
  return set;
}

inline QJsonObject entry(const char* package, QJsonArray ruleSets) {
  return {{"pkgName", package}, {"RuleSets", ruleSets}};
}

// A data folder with the configuration text (instance Pie64 and the given lines), loaded; the rule
// module knows the instance as `instance`.
inline void makeData(const std::string& confLines, std::string* dir, const std::string& instance = "Pie64") {
  static std::string once;  // the data folder is read once per process
  if (once.empty()) {
    once = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", once);
  }
  *dir = once;
  lkvtest::writeFile(once + "/larkvale.conf",
                     "lkv.instance.Pie64.ram=\"2048\"\nlkv.instance.Pie64.max_fps=\"60\"\n"
                     "lkv.instance.Pie64.graphics_engine=\"pga\"\nlkv.instance.Pie64.graphics_renderer=\"gl\"\n"
                     "lkv.locale=\"fr-FR\"\nlkv.country=\"IN\"\n" +
                         confLines);
  ASSERT_EQ(confInit(once + "/larkvale.conf", false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  // Nothing stored: the instance name is all grmInit leaves behind.
  lkvtest::LogCapture quiet;
  ASSERT_EQ(grmInit(instance), 0);
}

inline QJsonDocument doc(QJsonArray entries) { return QJsonDocument(entries); }

inline QJsonDocument translations() {
  return QJsonDocument(QJsonObject{{"en-US", QJsonObject{{"hdr", "Too old"}, {"msg", "Needs more memory"}}},
                                   {"fr-FR", QJsonObject{{"hdr", "Trop ancien"}}}});
}

// Installs the requirements with the standard translations; 0 on success.
inline int install(QJsonArray entries) {
  QJsonDocument t = translations(), r = doc(entries);
  return grmUpdate(&t, &r);
}

}  // namespace grmtest
