// The player's answer to a guest camera capture: statistics once per app, the several-cameras hint once
// per process, nothing for the home app, the system UI and the store; and the whole road from the
// guest's camera driver through the camera device to the notice on the main thread.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QThread>

#include <cstdlib>
#include <future>
#include <optional>

#include "cam_test_util.h"
#include "conf/conf.h"
#include "guest/guest.h"
#include "guest/guest_camera.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "stats_recorder.h"

// The main window: counts the hints asked of it.
class HintWindow : public QQuickWindow {
  Q_OBJECT
 public:
  // Q_INVOKABLE lets the method be called by name through Qt's meta-object system; the moc file
  // included at the end of this source supplies the code for that.
  Q_INVOKABLE void fShowMultipleCameraDetectedPrompt() { ++hints; }
  int hints = 0;
};

namespace {

// Made on the first call and never deleted, so no static destructor tears Qt down at exit. The
// argument count and array are static because QGuiApplication refers to them for as long as it
// lives.
QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "test_plr_camera";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

void setForeground(const std::string& package) {
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  plrCtx()->foregroundPackage = package;
}

struct CameraNotice : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  lkvtest::StatsRecorder stats;
  std::unique_ptr<HintWindow> window;
  std::string dataDir;

  void SetUp() override {
    // The application object has to exist before the HintWindow below, since a QQuickWindow cannot
    // be built without one.
    guiApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    window = std::make_unique<HintWindow>();
    plrCtx()->mainWindow = window.get();
  }
  // The context holds only a raw pointer; it is cleared here, before the fixture's unique_ptr
  // destroys the window.
  void TearDown() override { plrCtx()->mainWindow = nullptr; }
  // Counts from the last log.clear(), so a case sees just its own lines. They are logged at level
  // D, which is why the capture goes down to that level.
  int statsLines() { return log.count(XLOG_D, "stats /game_deck/camera_stats: camera_capture_started"); }
};

TEST_F(CameraNotice, StatisticsOncePerAppAndTheHintOncePerProcess) {
  struct Capture {
    const char* package;
    int cameras;
  };
  // The expected numbers follow distinct apps, not captures: "two cameras" captures a, b and a
  // again, giving 2 statistics lines and 1 hint.
  struct Case {
    const char* name;
    bool hintSetting;
    std::vector<Capture> captures;
    int stats, hints;
    const char* logged;  // a line the case logs
  } cases[] = {
      {"one camera", true, {{"com.a.game", 1}, {"com.a.game", 1}, {"com.b.game", 1}}, 2, 0, ""},
      {"two cameras", true, {{"com.a.game", 2}, {"com.b.game", 2}, {"com.a.game", 2}}, 2, 1, ""},
      // The app's package and its version code ("-1": not in the installed-apps cache) follow the event.
      {"hint switched off", false, {{"com.a.game", 3}, {"com.b.game", 3}}, 2, 0,
       "stats /game_deck/camera_stats: camera_capture_started, , com.b.game, -1, Front camera, 3, , 720,1080, 480, , "},
      {"home, system UI, store", true,
       {{"com.larkvale.launcher", 2}, {"com.android.systemui", 2}, {"com.android.vending", 2}}, 0, 0,
       "plrShowMultipleCameraAttachedInfo: Current package: com.android.vending, Size: 2, CameraInfo: , "
       "SupportedResolutions: 720,1080, SelectedRes: 480"},
  };
  for (const Case& c : cases) {
    // Each case is a process of its own as far as the notice goes.
    plrCtx()->cameraPromptedPackages.clear();
    // The package set limits statistics, this flag the hint. Without both resets com.a.game,
    // already counted in the first case, would be missing from the second case's statistics.
    plrCtx()->cameraPromptShown = false;
    window->hints = 0;
    confSetBool("lkv.show_camera_detection_message", c.hintSetting);
    log.clear();
    for (const Capture& k : c.captures) {
      setForeground(k.package);
      plrShowMultipleCameraAttachedInfo("Front camera", k.cameras, "", "720,1080", "480");
    }
    // Runs the event loop so that a queued hint reaches the window before the counts are read, and
    // a surplus one has time to show up.
    camtest::pumpFor(50);
    EXPECT_EQ(statsLines(), c.stats) << c.name;
    EXPECT_EQ(window->hints, c.hints) << c.name;
    // The information line is expected for each capture, even where no statistics follow: the last
    // case wants 3 of these and 0 statistics lines.
    EXPECT_EQ(log.count(XLOG_I, "plrShowMultipleCameraAttachedInfo: Current package: "), int(c.captures.size())) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
}

TEST_F(CameraNotice, ACaptureOfTheGuestReachesTheNoticeOnTheMainThread) {
  // Two synthetic host cameras, chosen by the camera module itself.
  setenv("LKV_CAMERA_SYNTHETIC", "2", 1);
  confSetInstanceString("camera_device", "");
  confSetBool("lkv.show_camera_detection_message", true);
  setForeground("com.example.cam");
  auto machine = std::make_unique<camtest::SimMachine>(false);
  // Atomic because the callback may run on another thread than the test body, which is the very
  // thing being checked.
  std::atomic<bool> offMainThread{false};
  std::atomic<int> calls{0};
  camLibInit(machine.get(), [&](const std::string& description, int count, const std::string& info,
                                const std::string& heights, const std::string& requested) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
    plrShowMultipleCameraAttachedInfo(description, count, info, heights, requested);
    ++calls;
  });
  machine->start();
  // A promise cannot be copied; sharing it keeps the guest lambda copyable and the promise alive
  // should the test return early.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> frame = done->get_future();
  machineRunGuest(machine->machine(), 0, [done](MachineVcpu& vcpu) {
    std::optional<GuestCamera> camera = guestCameraOpen(vcpu);
    // A distinct value ends the wait at once and fails the comparison with slot 0 below.
    if (!camera) return done->set_value(-2);
    guestCameraSetFormat(vcpu, *camera, 640, 480, false);
    guestCameraStart(vcpu, *camera);
    guestCameraQueue(vcpu, *camera, 0);
    const int slot = guestCameraWaitFrame(vcpu, *camera, 5000);
    guestCameraStop(vcpu, *camera);
    guestCameraClose(vcpu, *camera);
    done->set_value(slot);
  });
  // Polls with a zero wait while pumping events; blocking in get() would stop the main thread from
  // delivering the notice.
  ASSERT_TRUE(camtest::pumpUntil([&] { return frame.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 20000));
  EXPECT_EQ(frame.get(), 0) << "the guest got its picture";
  // The frame and the hint arrive independently, so the hint gets a wait of its own.
  ASSERT_TRUE(camtest::pumpUntil([&] { return window->hints == 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(offMainThread);
  EXPECT_TRUE(log.contains(XLOG_I, "plrShowMultipleCameraAttachedInfo: Current package: com.example.cam, Size: 2, "
                                   "CameraInfo: , SupportedResolutions: 720,720, SelectedRes: 480"))
      << ::testing::PrintToString(log.at(XLOG_I));
  EXPECT_EQ(statsLines(), 1);
  camEndCapture();
  // Streaming should have ended before the machine goes, as camLibInit was given its raw pointer.
  camtest::pumpUntil([] { return !camIsStreaming(); });
  machine.reset();
  unsetenv("LKV_CAMERA_SYNTHETIC");
}

}  // namespace

#include "test_plr_camera.moc"
