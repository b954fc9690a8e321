// Shared fixture pieces of the camera tests: the application object on the test's main thread, event
// pumping, log capture, a configuration with the instance's camera name, and a machine over the
// simulated machine core.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cam/cam.h"
#include "cam_frames.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "sim_vmmgr.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace camtest {

// The application object, made once on the test's main thread.
inline QCoreApplication* app() {
  static int argc = 1;
  static char name[] = "test_cam";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                   : new QCoreApplication(argc, argv);
  return instance;
}

// Runs the main thread's events until cond holds or timeoutMs passed.
inline bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
inline void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// The CAM lines logged while it lives.
struct LogCapture : lkvtest::LogCapture {
  LogCapture() : lkvtest::LogCapture(XLOG_TAG_CAM) {}
};

// A configuration with the instance "Pie64" whose camera is `deviceName`.
inline void setCameraSetting(const std::string& deviceName) {
  static bool ready = false;
  if (!ready) {
    const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(path, "");
    ASSERT_EQ(confInit(path, false, false), 0);
    confAddInstance("Pie64");
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    ready = true;
  }
  confSetInstanceString("camera_device", deviceName);
}

// Synthetic cameras that deliver solid pictures of the given colours in turn.
inline CamSyntheticSetup solidCameras(int count, std::vector<uint32_t> colours) {
  CamSyntheticSetup setup = camSyntheticDefaultSetup(count);
  for (CamSyntheticCamera& c : setup.cameras) {
    c.pattern = CamSyntheticPattern::Solid;
    c.colours = colours;
  }
  return setup;
}

// A back end over the simulated machine core, as the two simulated back ends build it: shared regions
// become shared BARs (engine-like) or are left out, so the guest names guest RAM through registers
// (device-host-like). Guest-memory apertures are granted on both paths.
class SimMachine : public lkvtest::SimVmmgrMachine {
 public:
  explicit SimMachine(bool sharedBars)
      : SimVmmgrMachine({.machine = {.name = "cam-test", .ramBytes = 32ull << 20}, .sharedBars = sharedBars}) {}
};

}  // namespace camtest
