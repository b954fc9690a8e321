// The key overlay's drawing on an X display (run under xvfb-run): a rebuild of 50 chips until the
// next frame is swapped, a redraw of those chips after an opacity change, and the frame of an empty
// window of the same size for comparison. Medians and the aims (rebuild and frame at most 8 ms, the
// redraw at most 4 ms and 1.5 times the empty frame) are printed at the end.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "ui/ui.h"

namespace {

constexpr char kPackage[] = "com.example.bench";
QQuickWindow* g_player = nullptr;
QQuickWindow* g_empty = nullptr;
std::map<std::string, std::vector<double>> g_ms;

// Fifty chips in a 10 x 5 grid.
std::string schemeText() {
  std::string controls;
  const char* keys = "QWERTYUIOPASDFGHJKLZXCVBNM1234567890";
  for (int i = 0; i < 50; ++i) {
    if (!controls.empty()) controls += ",";
    controls += R"({"Type": "Tap", "ShowOnOverlay": true, "X": )" + std::to_string(5 + (i % 10) * 9) +
                R"(, "Y": )" + std::to_string(10 + (i / 10) * 18) + R"(, "Key": ")" + keys[i % 36] + "\"}";
  }
  return R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [{"Name": "Default",
            "BuiltIn": false, "Selected": true, "Images": [], "GameControls": [)" +
         controls + "]}]}";
}

// Runs `change`, then the event loop until `window` has swapped a frame; the milliseconds it took.
template <class F>
double untilSwapped(QQuickWindow* window, F&& change) {
  bool swapped = false;
  const QMetaObject::Connection c =
      QObject::connect(window, &QQuickWindow::frameSwapped, window, [&swapped] { swapped = true; });
  QElapsedTimer timer;
  timer.start();
  change();
  while (!swapped && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  const double ms = timer.nsecsElapsed() / 1e6;
  QObject::disconnect(c);
  return ms;
}

void record(benchmark::State& state, const char* name, double ms) {
  state.SetIterationTime(ms / 1000);
  g_ms[name].push_back(ms);
}

void BM_EmptyWindowFrame(benchmark::State& state) {
  for (auto _ : state) record(state, "empty frame", untilSwapped(g_empty, [] { g_empty->update(); }));
}

void BM_Rebuild50ToFrame(benchmark::State& state) {
  QQuickWindow* overlay = kmmOverlayState().overlayWindow;
  for (auto _ : state)
    record(state, "rebuild", untilSwapped(overlay, [] { kmmOverlayRebuild(kmmCtx().currentCfg); }));
}

void BM_Redraw50Opacity(benchmark::State& state) {
  QQuickWindow* overlay = kmmOverlayState().overlayWindow;
  // Neither value is the stored opacity (80): every round changes what is drawn.
  int percent = 30;
  for (auto _ : state) {
    percent = percent == 30 ? 60 : 30;
    record(state, "redraw", untilSwapped(overlay, [percent] { kmmOverlaySetTransparency(percent); }));
  }
}

BENCHMARK(BM_EmptyWindowFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuild50ToFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redraw50Opacity)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "lkv-bench-overlay-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("LKV_SYSROOT", (dir / "sysroot").c_str(), 1);
  std::filesystem::create_directories(dir / "sysroot/locks");
  std::ofstream(dir / "larkvale.conf").flush();
  if (confInit((dir / "larkvale.conf").string(), false, false) != 0) return 1;
  confSetBool("lkv.key_controls_overlay_enabled", true);
  uiInit();

  g_player = new QQuickWindow();
  g_player->setGeometry(50, 50, 1000, 500);
  g_player->show();
  g_empty = new QQuickWindow();
  g_empty->setColor(Qt::transparent);
  g_empty->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
  g_empty->setGeometry(50, 50, 1000, 500);
  g_empty->show();
  kmmOverlayInit(g_player, nullptr);
  KmmContext& k = kmmCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.package = kPackage;
    k.currentCfg = kmmCfgFromJson(kPackage, boost::json::parse(schemeText()));
    k.gamepadControls[kPackage] = 0;
  }
  k.keyMappingEnabled = true;
  kmmOverlaySetGeometry(50, 50, 1000, 500);
  untilSwapped(kmmOverlayState().overlayWindow, [] { kmmOverlayRebuild(kmmCtx().currentCfg); });
  if (kmmOverlayState().itemPlacements.size() != 50) {
    std::fprintf(stderr, "the overlay shows %d items, not 50\n", int(kmmOverlayState().itemPlacements.size()));
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double empty = median(g_ms["empty frame"]), rebuild = median(g_ms["rebuild"]), redraw = median(g_ms["redraw"]);
  const auto verdict = [](bool met) { return met ? "met" : "missed"; };
  std::printf("median empty frame %.3f ms (aim <= 8 ms: %s)\n", empty, verdict(empty <= 8));
  std::printf("median rebuild of 50 to the frame %.3f ms (aim <= 8 ms: %s)\n", rebuild, verdict(rebuild <= 8));
  std::printf("median redraw of 50 %.3f ms, %.2fx the empty frame (aims <= 4 ms: %s, <= 1.5x: %s)\n", redraw,
              empty > 0 ? redraw / empty : 0.0, verdict(redraw <= 4), verdict(empty > 0 && redraw <= 1.5 * empty));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
