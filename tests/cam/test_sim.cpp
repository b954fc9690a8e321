// The camera device on the simulated machine: a guest program on a vCPU thread drives it with the
// guest kit's camera driver while the application's main thread (the test's) runs the camera. Both
// ways of reaching memory are covered: guest RAM named through registers, and the device's shared
// BARs mapped by the back end.
#include <future>

#include "cam_test_util.h"
#include "guest/guest.h"
#include "guest/guest_camera.h"

namespace {

using namespace camtest;

// What the guest saw, for the test to check.
struct GuestView {
  bool found = false;
  uint32_t maxWidth = 0;
  uint32_t control = 0;
  std::vector<int> completed;
  std::vector<int> waits;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> afterSlots;  // the bytes past both slots' pictures, to the end of the buffer
};

class CamSim : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app();
    setCameraSetting("");
    machine = std::make_unique<SimMachine>(GetParam());
  }
  void TearDown() override {
    camEndCapture();
    pumpUntil([] { return !camIsStreaming(); });
    machine.reset();  // stops the vCPUs and resets the device
    camSetOrientationFn({});
  }

  void attach(CamSyntheticSetup setup) {
    camSetHost(camCreateSyntheticHost(setup));
    camLibInit(machine.get(), {});
    machine->start();
  }

  // Runs `program` as the guest and runs the main thread's events until it has finished.
  GuestView runGuest(std::function<void(MachineVcpu&, GuestView&)> program) {
    auto view = std::make_shared<GuestView>();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    machineRunGuest(machine->machine(), 0, [program, view, done](MachineVcpu& vcpu) {
      program(vcpu, *view);
      done->set_value();
    });
    EXPECT_TRUE(pumpUntil([&] { return finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          20000));
    return *view;
  }

  // Opens the camera, streams at width x height, queues both completed and takes `frames` pictures,
  // re-queueing each slot after reading it.
  GuestView capture(uint32_t width, uint32_t height, int frames, bool fillSentinel = false) {
    return runGuest([=](MachineVcpu& vcpu, GuestView& view) {
      std::optional<GuestCamera> camera = guestCameraOpen(vcpu);
      if (!camera) return;
      view.found = true;
      if (fillSentinel) {
        std::vector<uint8_t> sentinel(kGuestCameraFrameBufferSize, 0x5A);
        guestWriteMemory(vcpu, camera->frameBuffer, sentinel.data(), sentinel.size());
      }
      view.maxWidth = guestCameraMaxWidth(vcpu, *camera);
      guestCameraSetFormat(vcpu, *camera, width, height, false);
      view.control = guestCameraStart(vcpu, *camera);
      guestCameraQueue(vcpu, *camera, 0);
      guestCameraQueue(vcpu, *camera, 1);
      for (int i = 0; i < frames; ++i) {
        int waited = 0;
        const int slot = guestCameraWaitFrame(vcpu, *camera, 5000, &waited);
        view.waits.push_back(waited);
        view.completed.push_back(slot);
        if (slot < 0) break;
        view.frames.push_back(guestCameraReadFrame(vcpu, *camera, slot));
        if (fillSentinel && slot == 0) {
          // Past both slots' pictures: slot 1 is queued, and the device may be writing it meanwhile.
          const uint64_t picture = static_cast<uint64_t>(width) * height * 2;
          view.afterSlots.resize(kGuestCameraFrameBufferSize - 2 * picture);
          guestReadMemory(vcpu, camera->frameBuffer + 2 * picture, view.afterSlots.data(), view.afterSlots.size());
        }
      }
      guestCameraClose(vcpu, *camera);
    });
  }

  std::unique_ptr<SimMachine> machine;
};

TEST_P(CamSim, TwoFramesArriveAsWhiteThenBlack) {
  attach(solidCameras(1, {0xFFFFFFFF, 0xFF000000}));
  const GuestView view = capture(640, 480, 2);
  ASSERT_TRUE(view.found);
  EXPECT_EQ(view.maxWidth, 1280u);
  EXPECT_EQ(view.control, 3u);
  ASSERT_EQ(view.completed, (std::vector<int>{0, 1}));
  ASSERT_EQ(view.frames.size(), 2u);
  ASSERT_EQ(view.frames[0].size(), 614400u);
  EXPECT_TRUE(isSolid(view.frames[0].data(), view.frames[0].size(), kWhite));
  EXPECT_TRUE(isSolid(view.frames[1].data(), view.frames[1].size(), kBlack));
  EXPECT_EQ(camSyntheticCamerasCreatedOffMainThread(), 0);
}

TEST_P(CamSim, PortraitDisplayGetsTheTurnedCentre) {
  CamSyntheticSetup setup = camSyntheticDefaultSetup(1);  // colour bars
  attach(setup);
  camSetOrientationFn([] { return 1; });
  const GuestView view = capture(640, 480, 1);
  ASSERT_EQ(view.frames.size(), 1u);
  EXPECT_EQ(portraitBarsMismatch(view.frames[0]), -1);
}

TEST_P(CamSim, HostFrameLargerThanTheSlotStaysInsideIt) {
  CamSyntheticSetup setup = solidCameras(1, {0xFFFFFFFF});
  setup.cameras[0].frameSize = {1920, 1080};
  attach(setup);
  const GuestView view = capture(640, 480, 1, true);
  ASSERT_EQ(view.frames.size(), 1u);
  EXPECT_TRUE(isSolid(view.frames[0].data(), view.frames[0].size(), kWhite));
  ASSERT_EQ(view.afterSlots.size(), 3686400u - 2 * 614400u);
  // Slot 1 was queued too, so it may hold the second picture; nothing is written past the two slots.
  for (size_t i = 0; i < view.afterSlots.size(); ++i) ASSERT_EQ(view.afterSlots[i], 0x5A) << i;
}

TEST_P(CamSim, HostWithoutCameraDoesNotStream) {
  attach(CamSyntheticSetup{});
  const GuestView view = runGuest([](MachineVcpu& vcpu, GuestView& v) {
    std::optional<GuestCamera> camera = guestCameraOpen(vcpu);
    if (!camera) return;
    v.found = true;
    v.maxWidth = guestCameraMaxWidth(vcpu, *camera);
    guestCameraSetFormat(vcpu, *camera, 640, 480, false);
    v.control = guestCameraStart(vcpu, *camera);
    int waited = 0;
    guestCameraQueue(vcpu, *camera, 0);
    v.completed.push_back(guestCameraWaitFrame(vcpu, *camera, 100, &waited));
    v.waits.push_back(waited);
  });
  ASSERT_TRUE(view.found);
  EXPECT_EQ(view.maxWidth, 0u);
  EXPECT_EQ(view.control, 1u);
  EXPECT_EQ(view.completed, std::vector<int>{-1});
  EXPECT_EQ(view.waits, std::vector<int>{XERR_TIMEDOUT});
}

INSTANTIATE_TEST_SUITE_P(Memory, CamSim, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SharedBars" : "GuestRam";
                         });

}  // namespace
