// The floors of the whole-player start timing (bench/startup.sh), each a bare Qt process:
//   lkv-empty-window [--size WxH] <log file>
//       shows an empty Qt Quick window of that size (the script passes the player's first window size;
//       614x360 by default) and appends "Main window: first frame shown" to the file when the window's
//       first frame is on the screen;
//   lkv-empty-window --app <log file>
//       makes the application object as the player does (shared GL contexts, so the GL driver is
//       loaded) and appends "Application ready" when its event loop runs: what any Qt program pays
//       before it can start its work.
// Either runs until it is ended.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

void appendLine(const char* path, const char* line) {
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fputs(line, f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool appOnly = false;
  int width = 614, height = 360;
  const char* logPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--app") == 0) {
      appOnly = true;
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) width = 0;
    } else {
      logPath = argv[i];
    }
  }
  if (!logPath || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: %s [--app] [--size WIDTHxHEIGHT] <log file>\n", argv[0]);
    return 2;
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QGuiApplication app(argc, argv);
  if (appOnly) {
    QTimer::singleShot(0, [logPath] { appendLine(logPath, "Application ready\n"); });
    return QGuiApplication::exec();
  }
  QQuickWindow window;
  window.setColor(Qt::black);
  window.resize(width, height);
  std::atomic<bool> shown{false};
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&shown, logPath] {
    if (!shown.exchange(true)) appendLine(logPath, "Main window: first frame shown\n");
  }, Qt::DirectConnection);
  window.show();
  return QGuiApplication::exec();
}
