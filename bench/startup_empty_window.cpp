// The floor of the whole-player start timing (bench/startup.sh): a process that shows an empty Qt Quick
// window of the player's first size and appends "Main window: first frame shown" to the file named by
// its argument when the window's first frame is on the screen. It runs until it is ended.
#include <QGuiApplication>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <log file>\n", argv[0]);
    return 2;
  }
  const char* logPath = argv[1];
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.setColor(Qt::black);
  window.resize(614, 360);
  std::atomic<bool> shown{false};
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&shown, logPath] {
    if (shown.exchange(true)) return;
    if (std::FILE* f = std::fopen(logPath, "a")) {
      std::fputs("Main window: first frame shown\n", f);
      std::fclose(f);
    }
  }, Qt::DirectConnection);
  window.show();
  return QGuiApplication::exec();
}
