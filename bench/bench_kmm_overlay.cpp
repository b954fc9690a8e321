// The key overlay's drawing on an X display (run under xvfb-run): a rebuild of 50 chips until the
// next frame is swapped, a redraw of those chips after an opacity change, and, as their floor, the
// frame of an empty transparent window of the same size asked for with Qt's own update() and started
// without the platform's idle wait, as the overlay's frames are (Qt's idle time set to 0 for the
// process, QT_QPA_UPDATE_IDLE_TIME; the overlay stops that timer itself). Nothing of the player draws
// the empty frame. The program makes a widgets application, as the player does. The player's
// application-wide filters (the user interface's double-click keeper and press watch, its X event
// bypass, the overlay's compositor watch) see the events of every window of the process, the empty
// one's as the overlay's, and cost both sides alike. The same empty window drawn by a process of its
// own (this program started again with --empty-window-floor: a widgets application with as many bare
// application-wide filters, letting every event through, timing each frame from its update() to its
// swap when asked) is timed beside it in the interleaved rounds, for reading: it was not the least, its
// frames took 1.02-1.4x the in-process window's. The rows show each alone; the aims (rebuild and empty frame
// at most 8 ms, the redraw at most 4 ms and 1.5 times the empty frame) are judged on interleaved
// rounds of all of them, so that the machine's load weighs on each alike. The frame of the same chips
// with nothing changed is shown beside them, for reading only.
#include <benchmark/benchmark.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_rows.h"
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
std::map<std::string, std::vector<double>> g_ms;  // frame times of each row alone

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

// Runs `change`, then the event loop until `window` has swapped a frame; the milliseconds it took, or -1
// when no frame was swapped within 10 s. The loop sleeps until an event comes, as the player's does: a
// loop that polled would take a processor from the threads that draw the frame.
template <class F>
double untilSwapped(QQuickWindow* window, F&& change) {
  QEventLoop loop;
  bool swapped = false;
  const QMetaObject::Connection c = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
    swapped = true;
    loop.quit();
  });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  QElapsedTimer timer;
  timer.start();
  change();
  loop.exec();
  const double ms = timer.nsecsElapsed() / 1e6;
  QObject::disconnect(c);
  return swapped ? ms : -1;
}

// False (and the row stopped with an error) when the frame never came.
bool record(benchmark::State& state, const char* name, double ms) {
  if (ms < 0) {
    state.SkipWithError("no frame was swapped within 10 s");
    return false;
  }
  state.SetIterationTime(ms / 1000);
  g_ms[name].push_back(ms);
  return true;
}

// The empty transparent window of the overlay's size, with only the alpha channel a transparent window
// needs.
QQuickWindow* makeEmptyWindow() {
  auto* window = new QQuickWindow();
  QSurfaceFormat format = window->format();
  format.setAlphaBufferSize(8);
  window->setFormat(format);
  window->setColor(Qt::transparent);
  window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
  window->setGeometry(50, 50, 1000, 500);
  return window;
}

// The empty window's own process: its requests come on fd 3 (a byte a frame), its answers go out on fd 4 (the
// frame's milliseconds as a double, -1 when no frame came within 10 s).
constexpr int kFloorRequestFd = 3, kFloorAnswerFd = 4;

class PassEvents : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent*) override { return false; }
};
class PassNativeEvents : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray&, void*, long*) override { return false; }
};

int emptyWindowFloorMain(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  for (int k = 0; k < 2; ++k) app.installEventFilter(new PassEvents(&app));
  static PassNativeEvents native[2];
  for (PassNativeEvents& filter : native) app.installNativeEventFilter(&filter);
  QQuickWindow* window = makeEmptyWindow();
  double first = untilSwapped(window, [window] { window->show(); });
  if (write(kFloorAnswerFd, &first, sizeof first) != sizeof first) return 1;
  QSocketNotifier requests(kFloorRequestFd, QSocketNotifier::Read);
  QObject::connect(&requests, &QSocketNotifier::activated, [window] {
    char request = 0;
    if (read(kFloorRequestFd, &request, 1) != 1) {
      QCoreApplication::exit(0);  // the benchmark ended
      return;
    }
    const double ms = untilSwapped(window, [window] { window->update(); });
    if (write(kFloorAnswerFd, &ms, sizeof ms) != sizeof ms) QCoreApplication::exit(1);
  });
  return QApplication::exec();
}

// This process's end of the empty window's own process.
struct FloorProcess {
  pid_t pid = -1;
  int request = -1, answer = -1;
} g_ownProcess;

// Reads one answer of the empty window's own process; -1 when none came within 15 s.
double floorAnswer() {
  pollfd p{g_ownProcess.answer, POLLIN, 0};
  double ms = -1;
  if (poll(&p, 1, 15000) != 1 || read(g_ownProcess.answer, &ms, sizeof ms) != sizeof ms) return -1;
  return ms;
}

// Starts the empty window's own process and waits for its first frame; false when it did not start or show it.
bool startFloorProcess(char* self) {
  int toFloor[2], fromFloor[2];
  if (pipe2(toFloor, O_CLOEXEC) != 0 || pipe2(fromFloor, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(toFloor[0], kFloorRequestFd);
    dup2(fromFloor[1], kFloorAnswerFd);
    char flag[] = "--empty-window-floor";
    char* args[] = {self, flag, nullptr};
    execv("/proc/self/exe", args);
    _exit(127);
  }
  close(toFloor[0]);
  close(fromFloor[1]);
  g_ownProcess = {pid, toFloor[1], fromFloor[0]};
  return floorAnswer() >= 0;
}

void stopFloorProcess() {
  if (g_ownProcess.pid < 0) return;
  close(g_ownProcess.request);
  close(g_ownProcess.answer);
  waitpid(g_ownProcess.pid, nullptr, 0);
  g_ownProcess.pid = -1;
}

// For reading: Qt's own update of an empty window in a process of its own, delivered on its event
// loop's next pass.
double emptyFrameProcess() {
  const char request = 1;
  if (write(g_ownProcess.request, &request, 1) != 1) return -1;
  return floorAnswer();
}

// The floor: Qt's own update of an empty window in this process, delivered on the event loop's next
// pass.
double emptyFrame() {
  return untilSwapped(g_empty, [] { g_empty->update(); });
}

// The overlay's frame with its 50 chips as they are: the drawing that a redraw cannot do without.
double unchangedFrame() {
  QQuickWindow* overlay = kmmOverlayState().overlayWindow;
  return untilSwapped(overlay, [overlay] {
    overlay->update();
    kmmOverlayDrawWindowNow(overlay);
  });
}

double rebuild50() {
  return untilSwapped(kmmOverlayState().overlayWindow, [] { kmmOverlayRebuild(kmmCtx().currentCfg); });
}

// Neither value is the stored opacity (80): every call changes what is drawn.
double redraw50() {
  static int percent = 30;
  percent = percent == 30 ? 60 : 30;
  return untilSwapped(kmmOverlayState().overlayWindow, [] { kmmOverlaySetTransparency(percent); });
}

void BM_EmptyWindowFrame(benchmark::State& state) {
  for (auto _ : state)
    if (!record(state, "empty frame", emptyFrame())) break;
}

void BM_Unchanged50Frame(benchmark::State& state) {
  for (auto _ : state)
    if (!record(state, "unchanged", unchangedFrame())) break;
}

void BM_Rebuild50ToFrame(benchmark::State& state) {
  for (auto _ : state)
    if (!record(state, "rebuild", rebuild50())) break;
}

void BM_Redraw50Opacity(benchmark::State& state) {
  for (auto _ : state)
    if (!record(state, "redraw", redraw50())) break;
}

BENCH_ROW(BM_EmptyWindowFrame)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCH_ROW(BM_Unchanged50Frame)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCH_ROW(BM_Rebuild50ToFrame)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCH_ROW(BM_Redraw50Opacity)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// Rounds of one frame of each kind, their order turning each round; per round the ratio of the redraw
// and of the rebuild to the empty frame. The figures are medians over the rounds.
struct OverlayRounds {
  bool failed = false;  // a frame never came
  std::vector<double> emptyProcess;  // the same window in a process of its own, for reading
  std::vector<double> empty, unchanged, rebuild, redraw, redrawRatio, redrawToUnchanged, unchangedRatio, rebuildRatio;
};

OverlayRounds interleavedRounds(int rounds) {
  OverlayRounds r;
  double (*const kinds[5])() = {emptyFrame, rebuild50, redraw50, unchangedFrame, emptyFrameProcess};
  for (int round = 0; round < rounds; ++round) {
    double ms[5];
    for (int k = 0; k < 5; ++k) {
      const int kind = (round + k) % 5;
      ms[kind] = kinds[kind]();
      if (ms[kind] < 0) {
        r.failed = true;
        return r;
      }
    }
    r.empty.push_back(ms[0]);
    r.emptyProcess.push_back(ms[4]);
    r.rebuild.push_back(ms[1]);
    r.redraw.push_back(ms[2]);
    r.unchanged.push_back(ms[3]);
    r.rebuildRatio.push_back(ms[1] / ms[0]);
    r.redrawRatio.push_back(ms[2] / ms[0]);
    r.redrawToUnchanged.push_back(ms[2] / ms[3]);
    r.unchangedRatio.push_back(ms[3] / ms[0]);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--empty-window-floor") == 0) return emptyWindowFloorMain(argc, argv);
  // Read once, by the first update asked for: every window's update starts on the loop's next pass.
  setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 1);
  // Without an X display the X platform would end the process in the application's constructor: the
  // offscreen platform is taken instead, so that the check below prints FAILED.
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  // A widgets application, as the player makes.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // Elsewhere (the offscreen platform) the overlay's frames are never swapped and each row would only wait.
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    bench::failAndExit("bench_kmm_overlay", "needs an X display (run it under xvfb-run)");
  const std::filesystem::path dir = bench::tempDir("lkv-bench-overlay");  // removed at exit
  setenv("LKV_SYSROOT", (dir / "sysroot").c_str(), 1);
  bench::makeFolders(dir / "sysroot/locks", "system root");
  bench::writeFileOrFail(dir / "larkvale.conf", "", "configuration file");
  if (confInit((dir / "larkvale.conf").string(), false, false) != 0)
    bench::failAndExit("bench_kmm_overlay", "the configuration did not load");
  confSetBool("lkv.key_controls_overlay_enabled", true);

  // The empty window is made before the user-interface framework starts, with nothing of it: only the
  // alpha channel that a transparent window needs, which the framework would ask for every window.
  g_empty = makeEmptyWindow();
  g_empty->show();
  if (!startFloorProcess(argv[0]))
    bench::failAndExit("bench_kmm_overlay", "the empty window's own process did not show its first frame within 15 s");
  if (uiInit() != 0) bench::failAndExit("bench_kmm_overlay", "uiInit() failed");

  g_player = new QQuickWindow();
  g_player->setGeometry(50, 50, 1000, 500);
  g_player->show();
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
  if (untilSwapped(kmmOverlayState().overlayWindow, [] { kmmOverlayRebuild(kmmCtx().currentCfg); }) < 0)
    bench::failAndExit("bench_kmm_overlay", "the overlay's first frame was not swapped within 10 s");
  if (kmmOverlayState().itemPlacements.size() != 50) {
    const std::string why =
        "the overlay shows " + std::to_string(kmmOverlayState().itemPlacements.size()) + " items, not 50";
    bench::failAndExit("bench_kmm_overlay", why.c_str());
  }

  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  benchmark::Shutdown();
  std::printf("rows alone, medians: empty frame %.3f ms, 50 unchanged %.3f ms, rebuild %.3f ms, redraw %.3f ms\n\n",
              bench::benchMedian(g_ms["empty frame"]), bench::benchMedian(g_ms["unchanged"]),
              bench::benchMedian(g_ms["rebuild"]), bench::benchMedian(g_ms["redraw"]));

  constexpr int kRounds = 150;
  const OverlayRounds r = interleavedRounds(kRounds);
  if (r.failed) {
    for (const char* what : {"empty frame of a 1000 x 500 window", "rebuild of 50 controls to the frame",
                             "redraw of 50 controls after an opacity change", "redraw of 50 / empty frame"})
      bench::printFailed(what, "a frame was not swapped within 10 s in the interleaved rounds");
    stopFloorProcess();
    return bench::exitStatus();
  }
  const double empty = bench::benchMedian(r.empty), rebuild = bench::benchMedian(r.rebuild);
  const double redraw = bench::benchMedian(r.redraw);
  char detail[160];
  std::snprintf(detail, sizeof detail, "median of %d interleaved rounds", kRounds);
  bench::printAim("empty frame of a 1000 x 500 window", empty, " ms", bench::Aim::AtMost, 8, detail);
  bench::printAim("rebuild of 50 controls to the frame", rebuild, " ms", bench::Aim::AtMost, 8, detail);
  const double unchanged = bench::benchMedian(r.unchanged);
  std::snprintf(detail, sizeof detail, "median of %d interleaved rounds; the same chips' unchanged frame %.3f ms",
                kRounds, unchanged);
  bench::printAim("redraw of 50 controls after an opacity change", redraw, " ms", bench::Aim::AtMost, 4, detail);
  std::snprintf(detail, sizeof detail, "middle half %.2f-%.2fx over %d interleaved rounds, medians %.3f ms / %.3f ms",
                bench::benchQuantile(r.redrawRatio, 0.25), bench::benchQuantile(r.redrawRatio, 0.75), kRounds, redraw,
                empty);
  bench::printAim("redraw of 50 / empty frame", bench::benchMedian(r.redrawRatio), "x", bench::Aim::AtMost, 1.5,
                  detail);
  std::printf("frame of the 50 chips unchanged: %.3f ms, %.2fx the empty frame (middle half %.2f-%.2fx); the redraw "
              "%.2fx that frame\n",
              unchanged, bench::benchMedian(r.unchangedRatio), bench::benchQuantile(r.unchangedRatio, 0.25),
              bench::benchQuantile(r.unchangedRatio, 0.75), bench::benchMedian(r.redrawToUnchanged));
  std::snprintf(detail, sizeof detail, "no aim of its own, for reading: middle half %.2f-%.2fx",
                bench::benchQuantile(r.rebuildRatio, 0.25), bench::benchQuantile(r.rebuildRatio, 0.75));
  bench::printNoAim("rebuild of 50 / empty frame", bench::benchMedian(r.rebuildRatio), "x",
                    "its aim is absolute; the ratio shows how much the chips add");
  std::vector<double> processOverFloor;
  for (size_t k = 0; k < r.empty.size(); ++k) processOverFloor.push_back(r.emptyProcess[k] / r.empty[k]);
  std::printf("the empty window in a process of its own with bare application-wide filters (for reading): %.3f ms, "
              "%.2fx the floor in the same rounds\n",
              bench::benchMedian(r.emptyProcess), bench::benchMedian(processOverFloor));
  stopFloorProcess();
  return bench::exitStatus();
}
