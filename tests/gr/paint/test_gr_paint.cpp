// The renderer paints the replayed frame into a real X11 window handed to grLibInit: a display server
// of the test's own, a bare window, and a grab of the screen compared with the texture's quadrants.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <thread>

#include "gr_fixture.h"

namespace grtest {
namespace {

// A virtual display for this process: Xvfb on a free display number, ended with the test.
class VirtualDisplay {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) return false;
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

void pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The window's pixels at the centres of its four quadrants.
std::vector<QRgb> quadrants(QWindow& window, QImage* shot) {
  *shot = window.screen()->grabWindow(window.winId()).toImage();
  if (shot->width() < 4 || shot->height() < 4) return {};
  const int w = shot->width(), h = shot->height();
  return {shot->pixel(w / 4, h / 4) & 0xFFFFFF, shot->pixel(3 * w / 4, h / 4) & 0xFFFFFF,
          shot->pixel(w / 4, 3 * h / 4) & 0xFFFFFF, shot->pixel(3 * w / 4, 3 * h / 4) & 0xFFFFFF};
}

// Waits until the window shows the quadrants (at most ms).
bool shows(QWindow& window, const std::vector<QRgb>& want, int ms, QImage* shot) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (quadrants(window, shot) == want) return true;
    pump(50);
  }
  return quadrants(window, shot) == want;
}

TEST(GrPaint, ReplayedTextureAppearsScaledInTheWindowAndIsRepainted) {
  VirtualDisplay x;
  if (!x.start()) GTEST_SKIP() << "no Xvfb to paint into";
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "test_gr_paint";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);

  QWindow window;
  window.setGeometry(40, 40, 320, 180);
  window.show();
  for (int k = 0; k < 200 && !window.isExposed(); ++k) pump(10);
  ASSERT_TRUE(window.isExposed());

  useConfiguration();
  xplSetInstallDir(lkvtest::installDir());
  static ImgdCallbacks imgd{};
  static TmapGlHooks tmap{};
  ASSERT_EQ(grLibInit(reinterpret_cast<void*>(window.winId()), 0, 0, 320, 180, "Pie64", "plus", &imgd, &tmap), 0);
  // A 2x2 texture: red, green over blue, white; drawn on unit 0 and ended as a frame.
  ASSERT_EQ(controls().replay(R"(
context 1 com.example.game
bind 1
image 0 2 2 rgba ubyte hex:ff0000ff00ff00ff0000ffffffffffff
draw arrays strip 0 4
frame
)"),
            0);
  const std::vector<QRgb> want = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  QImage shot;
  EXPECT_TRUE(shows(window, want, 3000, &shot));
  shot.save(QString::fromUtf8(GR_SHOT_DIR) + QStringLiteral("/gr_paint.png"));

  // Shown again after the window was hidden: the renderer repaints the last frame on its own.
  window.hide();
  pump(100);
  window.show();
  for (int k = 0; k < 200 && !window.isExposed(); ++k) pump(10);
  window.resize(200, 300);
  EXPECT_TRUE(shows(window, want, 3000, &shot));
  shot.save(QString::fromUtf8(GR_SHOT_DIR) + QStringLiteral("/gr_paint_repainted.png"));
  EXPECT_EQ(shot.width(), 200);
}

}  // namespace
}  // namespace grtest
