// The floor of the whole-player start timing's first frame (bench/startup.sh), a bare Qt process:
//   lkv-empty-window [--size WxH] <log file>
// shows an empty Qt Quick window of that size (the script passes the player's first window size;
// 614x360 by default) and appends "Main window: first frame shown" to the file when the window's first
// frame is on the screen. It runs until it is ended. Its application object is made as the player makes
// its own: a widgets application (QApplication), with the player's high-DPI and GL-sharing attributes.
#include <QApplication>
#include <QGuiApplication>
#include <QQuickWindow>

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
  int width = 614, height = 360;
  const char* logPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) width = 0;
    } else {
      logPath = argv[i];
    }
  }
  if (!logPath || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: %s [--size WIDTHxHEIGHT] <log file>\n", argv[0]);
    return 2;
  }
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QQuickWindow window;
  window.setColor(Qt::black);
  window.resize(width, height);
  std::atomic<bool> shown{false};
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&shown, logPath] {
    if (!shown.exchange(true)) appendLine(logPath, "Main window: first frame shown\n");
  }, Qt::DirectConnection);
  window.show();
  return QApplication::exec();
}
