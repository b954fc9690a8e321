// Cost of the game rules' launch check: the look-up of a package's window with 200 packages of 5 rule
// sets each installed, every rule set evaluated (none holds, the worst case of a launch that goes
// on), without a running-count probe. Aim: a median under 20 us.
#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "conf/conf.h"
#include "grm/grm.h"
#include "xpl/xpl.h"

namespace {

QJsonObject expr(const char* left, const char* right, const char* op, const char* context = "") {
  return {{"contextJson", context}, {"leftOperand", left}, {"rightOperand", right}, {"operator", op}};
}

void setUpRules() {
  static const bool done = [] {
    char root[] = "/tmp/lkv-bench-grm-XXXXXX";
    if (!mkdtemp(root)) std::abort();
    setenv("LKV_SYSROOT", root, 1);
    xlogGetLogger()->isEnabled = [](int, int level) { return level == XLOG_E ? 1 : 0; };
    const std::string data = std::string(root) + "/data";
    std::filesystem::create_directories(data);
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", data);
    std::ofstream(data + "/larkvale.conf") << "lkv.instance.Pie64.max_fps=\"60\"\n"
                                              "lkv.instance.Pie64.grm_ignored_rules=\"a,b,c\"\n";
    if (confInit(data + "/larkvale.conf", false, false) != 0 || confSetCurrentInstance("Pie64") != 0) std::abort();
    grmInit("Pie64");
    const QJsonObject window{{"headerStringKey", "h"}, {"messageStringKey", "m"}, {"messageType", "Error"},
                             {"dontShowOption", false}, {"buttons", QJsonArray{}}};
    QJsonArray entries;
    for (int p = 0; p < 200; ++p) {
      QJsonArray sets;
      for (int s = 0; s < 5; ++s) {
        const QJsonArray rules{
            QJsonObject{{"expressions", QJsonArray{expr("Fps", "30, 45", "In"), expr("DeviceProfile", "xyz", "Equal")}}},
            QJsonObject{{"expressions", QJsonArray{expr("Fps", "60", "Equal"),
                                                   expr("Conf", "pga", "Equal", R"("lkv.instance.{instance}.graphics_engine")")}}}};
        sets.append(QJsonObject{{"description", ""}, {"ruleId", QString("rule-%1-%2").arg(p).arg(s)},
                                {"rules", rules}, {"messageWindow", window}});
      }
      entries.append(QJsonObject{{"pkgName", QString("com.example.game%1").arg(p)}, {"RuleSets", sets}});
    }
    QJsonDocument translations(QJsonObject{}), requirements(entries);
    if (grmUpdate(&translations, &requirements) != 0) std::abort();
    return true;
  }();
  (void)done;
}

void BM_LaunchCheck(benchmark::State& state) {
  setUpRules();
  int p = 0;
  for (auto _ : state) {
    const std::string package = "com.example.game" + std::to_string(p++ % 200);
    benchmark::DoNotOptimize(grmGetMessageWindow(package, "0"));
    benchmark::DoNotOptimize(grmHasRulesForPackage(package));
  }
}
BENCHMARK(BM_LaunchCheck)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
