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

#include "bench_rows.h"
#include "bench_sysroot.h"
#include "conf/conf.h"
#include "grm/grm.h"
#include "xpl/xpl.h"

namespace {

// The context is JSON text of its own, so a caller that passes a string value has to include its
// quotes, as the Conf expression below does with a raw literal.
QJsonObject expr(const char* left, const char* right, const char* op, const char* context = "") {
  return {{"contextJson", context}, {"leftOperand", left}, {"rightOperand", right}, {"operator", op}};
}

void setUpRules() {
  // Google Benchmark calls the row's function again for each repetition and while it looks for an
  // iteration count; the static initialiser makes the 1,000 rule sets on the first call only.
  static const bool done = [] {
    bench::benchSysRoot("lkv-bench-grm", "lkv.instance.Pie64.max_fps=\"60\"\n"
                                          "lkv.instance.Pie64.grm_ignored_rules=\"a,b,c\"\n");
    if (confSetCurrentInstance("Pie64") != 0) bench::failAndExit("setUpRules", "confSetCurrentInstance(\"Pie64\") failed");
    grmInit("Pie64");
    const QJsonObject window{{"headerStringKey", "h"}, {"messageStringKey", "m"}, {"messageType", "Error"},
                             {"dontShowOption", false}, {"buttons", QJsonArray{}}};
    QJsonArray entries;
    for (int p = 0; p < 200; ++p) {
      QJsonArray sets;
      for (int s = 0; s < 5; ++s) {
        // The configuration's max_fps of 60 is outside the first rule's "30, 45" but equals the
        // second's "60", so the second rule comes down to its Conf expression, whose
        // graphics_engine key the configuration text above does not set.
        const QJsonArray rules{
            QJsonObject{{"expressions", QJsonArray{expr("Fps", "30, 45", "In"), expr("DeviceProfile", "xyz", "Equal")}}},
            QJsonObject{{"expressions", QJsonArray{expr("Fps", "60", "Equal"),
                                                   expr("Conf", "pga", "Equal", R"("lkv.instance.{instance}.graphics_engine")")}}}};
        // Ids run from rule-0-0 to rule-199-4, each used once, and none is among the ignored a, b
        // and c.
        sets.append(QJsonObject{{"description", ""}, {"ruleId", QString("rule-%1-%2").arg(p).arg(s)},
                                {"rules", rules}, {"messageWindow", window}});
      }
      entries.append(QJsonObject{{"pkgName", QString("com.example.game%1").arg(p)}, {"RuleSets", sets}});
    }
    QJsonDocument translations(QJsonObject{}), requirements(entries);
    if (grmUpdate(&translations, &requirements) != 0) bench::failAndExit("setUpRules", "grmUpdate failed");
    return true;
  }();
  (void)done;
}

void BM_LaunchCheck(benchmark::State& state) {
  setUpRules();
  int p = 0;
  for (auto _ : state) {
    // Walks through the installed packages in turn, so 200 here must match the count in
    // setUpRules: call 201 asks for game0 again. Building the name is timed along with both
    // look-ups.
    const std::string package = "com.example.game" + std::to_string(p++ % 200);
    benchmark::DoNotOptimize(grmGetMessageWindow(package, "0"));
    benchmark::DoNotOptimize(grmHasRulesForPackage(package));
  }
}
BENCH_ROW(BM_LaunchCheck)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // The limit is in the row's unit, microseconds, and the name must stay that of the row
  // registered above.
  rows.aimAtMost("launch check, 200 packages x 5 rule sets", "BM_LaunchCheck", 20);
  return bench::exitStatus();
}
