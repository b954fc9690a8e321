// Cost of the host input path: a key event and a mouse event sent to a window through the UI
// framework's application filter and the player's callback, against the same events with only an
// empty application filter installed. Both run in one process on the offscreen platform; the medians
// of the repetitions are printed at the end with their aims.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_rows.h"
#include "ui/ui.h"

namespace {

QGuiApplication* g_app = nullptr;
QWindow* g_window = nullptr;
uint64_t g_seen = 0;

class EmptyFilter : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent*) override { return false; }
};

bool onKey(QWindow*, UiInputEventType, UiKeyCode code, UiKeyModifiers) {
  g_seen += code;
  return false;
}
bool onMouse(QWindow*, UiInputEventType, const UiMousePoint* p, int32_t) {
  g_seen += uint64_t(p->clientX);
  return false;
}

void sendKeys(benchmark::State& state) {
  for (auto _ : state) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 38, 0x41, 0);
    QCoreApplication::sendEvent(g_window, &down);
  }
}

void sendMoves(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    const QPointF at((x++ & 255), 40);
    QMouseEvent move(QEvent::MouseMove, at, at + QPointF(100, 100), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(g_window, &move);
  }
}

// The baseline cases run first: the framework's filter, once installed, stays for the process.
void BM_KeyEmptyFilter(benchmark::State& state) {
  EmptyFilter filter;
  g_app->installEventFilter(&filter);
  sendKeys(state);
  g_app->removeEventFilter(&filter);
}
void BM_MouseEmptyFilter(benchmark::State& state) {
  EmptyFilter filter;
  g_app->installEventFilter(&filter);
  sendMoves(state);
  g_app->removeEventFilter(&filter);
}
void BM_KeyUiFilter(benchmark::State& state) {
  uiEventsInit(onKey, onMouse, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  sendKeys(state);
}
void BM_MouseUiFilter(benchmark::State& state) {
  uiEventsInit(onKey, onMouse, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  sendMoves(state);
}
BENCH_ROW(BM_KeyEmptyFilter)->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_MouseEmptyFilter)->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_KeyUiFilter)->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_MouseUiFilter)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int qtArgc = 1;
  static char name[] = "bench_ui_events";
  static char* qtArgv[] = {name, nullptr};
  g_app = new QGuiApplication(qtArgc, qtArgv);
  g_window = new QWindow;
  g_window->setGeometry(100, 100, 640, 360);
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // The filter does a few comparisons and one callback per event: against an empty filter that costs
  // next to nothing the ratio says little, so the aim is the cost per event, far below the time
  // between two input events.
  rows.aimAtMost("key event through the input filter and callback", "BM_KeyUiFilter", 1);
  rows.aimAtMost("mouse event through the input filter and callback", "BM_MouseUiFilter", 1);
  std::printf("(with an empty filter: key %.3f us, mouse %.3f us)\n", rows.us("BM_KeyEmptyFilter"),
              rows.us("BM_MouseEmptyFilter"));
  std::printf("(callback saw %llu)\n", static_cast<unsigned long long>(g_seen));
  return bench::exitStatus();
}
