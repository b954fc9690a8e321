// The camera device's registers, slots and capture sequence, driven directly through its callbacks
// on a recording machine, with synthetic host cameras and the application's main thread here.
#include <QVideoFrame>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "cam_test_util.h"

namespace {

using namespace camtest;

// Both addresses lie inside the 8 MiB of recorded guest memory and leave room for the largest
// frame buffer: 0x10000 + 3,686,400 = 3,751,936 bytes, below 8,388,608.
constexpr uint64_t kControlPageAddress = 0x1000;
constexpr uint64_t kFrameBufferAddress = 0x10000;

// A machine whose guest memory is a host buffer; it records the interrupt line and apertures.
class RecordingMachine : public VmmgrMachine {
 public:
  // The fill value 0x5A marks memory the device has not touched: a status word never written reads
  // 0x5A5A5A5A, and a stray write past a picture shows up as another byte.
  RecordingMachine() : ram(8u << 20, 0x5A) {}
  void start() override {}
  void stop() override {}
  void resume() override {}
  int waitForFinish() override { return 0; }
  // Keeps only the latest level and device index, so a test sees the present state of the line and
  // not how often it changed.
  int raiseInterrupt(uint64_t deviceIndex, int level) override {
    lastIndex = deviceIndex;
    line = level;
    return 0;
  }
  // Hands out a pointer straight into ram, so whatever the device writes through it is visible to
  // the tests without a copy. A range that ends past ram gets nullptr and is not counted.
  void* createGuestMemoryAperture(uint64_t, uint64_t address, uint64_t size) override {
    if (address + size > ram.size()) return nullptr;
    ++apertures;
    return ram.data() + address;
  }
  // Only notes the pointer, in order of release; the memory belongs to ram and stays readable, so
  // a test can still inspect it after a reset.
  void destroyGuestMemoryAperture(uint64_t, void* host) override { released.push_back(host); }

  std::vector<uint8_t> ram;
  std::atomic<int> line{0};
  std::atomic<uint64_t> lastIndex{0};
  int apertures = 0;
  std::vector<void*> released;
};

// One call of the capture-start callback. The count comes last here but second in the callback, so
// attach() reorders the arguments when it fills this.
struct CaptureStart {
  std::string description, info, heights, requested;
  int count = 0;
};

class CamDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before events can be pumped. Clearing the camera name
    // matters because the configuration is shared by all tests of the process.
    app();
    setCameraSetting("");
  }
  void TearDown() override {
    // The order matters: capture ends through the event loop, so the events are pumped until it
    // has stopped, and only then does the reset give the mappings back. All this happens while
    // machine, which owns the memory, still exists. The orientation function is cleared so that
    // the next test does not inherit it.
    write(CAM_REG_CONTROL, 0);
    pumpUntil([] { return !camIsStreaming(); });
    camPciReset();
    camSetOrientationFn({});
  }

  // Attaches the device after one other device, so its index is 1.
  void attach(CamSyntheticSetup setup) {
    camSetHost(camCreateSyntheticHost(setup));
    machine.devices.push_back(VmmgrDevice{});
    // The callback captures the fixture, so it must not be called after the fixture is gone;
    // TearDown ends capture before that.
    camLibInit(&machine, [this](const std::string& description, int count, const std::string& info,
                                const std::string& heights, const std::string& requested) {
      starts.push_back({description, info, heights, requested, count});
    });
  }
  // The value is held in 64 bits, and with size 4 the device is told to take only the first four
  // bytes at its address, which are the low half on a little-endian host.
  int write(int64_t offset, uint64_t value, uint32_t size = 4) { return camPciWrite(offset, &value, size); }
  uint32_t read(int64_t offset) {
    // Starts with all bits set, so a read that reports success without storing anything is not
    // taken for a register holding 0.
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(camPciRead(offset, &v, 4), 0);
    return v;
  }
  uint32_t statusWord(int slot) {
    uint32_t v;
    // Each slot has one 32-bit status word in the control page: slot 0 at 0x1000, slot 1 at
    // 0x1004.
    std::memcpy(&v, machine.ram.data() + kControlPageAddress + slot * 4, 4);
    return v;
  }
  const uint8_t* slotBytes(int slot, uint32_t slotSize) {
    // Slots lie back to back, so slotSize must be the size the device uses for the current capture
    // size. At 640 x 480, slot 1 starts at 65,536 + 614,400 = 679,936.
    return machine.ram.data() + kFrameBufferAddress + static_cast<uint64_t>(slot) * slotSize;
  }
  // Capture size, guest memory and streaming with the interrupt enabled (or not).
  void startStreaming(uint32_t width, uint32_t height, bool interruptEnable = true) {
    write(CAM_REG_WIDTH, width);
    write(CAM_REG_HEIGHT, height);
    write(CAM_REG_CONTROL_PAGE, kControlPageAddress, 8);
    write(CAM_REG_FRAME_BUFFER, kFrameBufferAddress, 8);
    // Written last, because setting the streaming bit starts capture with the size and addresses
    // already in the registers.
    write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING | (interruptEnable ? CAM_CONTROL_IRQ_ENABLE : 0u));
    // Capture starts only as events run, hence the wait. A failed ASSERT leaves just this helper;
    // the calling test is marked failed but goes on.
    ASSERT_TRUE(pumpUntil([] { return camIsStreaming(); }));
  }

  RecordingMachine machine;
  std::vector<CaptureStart> starts;
};

TEST_F(CamDevice, AttachAppendsTheDescriptor) {
  attach(camSyntheticDefaultSetup(1));
  ASSERT_EQ(machine.devices.size(), 2u);
  EXPECT_EQ(camGetDeviceIndex(), 1);
  const VmmgrDevice& d = machine.devices[1];
  EXPECT_EQ(d.kind, VMMGR_DEVICE_KIND_PCI);
  EXPECT_EQ(d.name, "lkvcamera");
  EXPECT_EQ(d.description, "Larkvale Camera Device");
  EXPECT_EQ(d.pciConfig[0], 0xB5741002u);
  ASSERT_EQ(d.regions.size(), 3u);
  EXPECT_EQ(d.regions[0].kind, VMMGR_REGION_KIND_TRAPPED);
  EXPECT_EQ(d.regions[0].size, 64u);
  EXPECT_EQ(d.regions[0].hostAddress, nullptr);
  EXPECT_EQ(d.regions[1].kind, VMMGR_REGION_KIND_SHARED);
  EXPECT_EQ(d.regions[1].size, 4096u);
  EXPECT_NE(d.regions[1].hostAddress, nullptr);
  EXPECT_EQ(d.regions[2].kind, VMMGR_REGION_KIND_SHARED);
  // Room for two slots of the largest capture size, 1280 x 720: 2 x 1,843,200 bytes.
  EXPECT_EQ(d.regions[2].size, 3686400u);
  EXPECT_NE(d.regions[2].hostAddress, nullptr);
  EXPECT_FALSE(d.regions[1].mapped);
  EXPECT_TRUE(d.pciRead && d.pciWrite && d.reset);
}

TEST_F(CamDevice, RefusedAccessesReturnInval) {
  attach(camSyntheticDefaultSetup(1));
  struct Case {
    int64_t offset;
    uint32_t size;
    const char* log;
  };
  // Covers a wrong access size and offsets that cannot be read. The messages give the offset in
  // decimal, so 0x18 appears as 24.
  const Case reads[] = {
      {0x00, 2, "camPciRead: Cannot read 2 bytes at iomem offset 0"},
      {0x08, 8, "camPciRead: Cannot read 8 bytes at iomem offset 8"},
      {0x10, 4, "Cannot read iomem offset 16"},
      {0x18, 4, "Cannot read iomem offset 24"},
      {0x20, 4, "Cannot read iomem offset 32"},
      {0x28, 4, "Cannot read iomem offset 40"},
      {0x38, 4, "Cannot read iomem offset 56"},
  };
  for (const Case& c : reads) {
    // A fresh capture for each case, so a message from an earlier case cannot satisfy this one.
    LogCapture log;
    uint64_t v = 0;
    EXPECT_EQ(camPciRead(c.offset, &v, c.size), XERR_INVAL) << c.offset;
    EXPECT_TRUE(log.contains(XLOG_W, c.log)) << c.log;
  }
  LogCapture log;
  // 0x40 is the first offset past the 64-byte register region; 0x0C below lies inside it but takes
  // no write either.
  EXPECT_EQ(write(0x40, 1), XERR_INVAL);
  EXPECT_TRUE(log.contains(XLOG_E, "Cannot write IOMEM offset 64"));
  EXPECT_EQ(write(0x0C, 1), XERR_INVAL);
}

TEST_F(CamDevice, InvalidSlotIsRefusedAndSlotWhileIdleDoesNothing) {
  attach(camSyntheticDefaultSetup(1));
  for (int64_t slot : {2, -1}) {
    LogCapture log;
    // Slot -1 travels as 0xFFFFFFFF and is logged as -1 again, so the device treats the register
    // as signed and has to check both ends of the range.
    EXPECT_EQ(write(CAM_REG_ENQUEUE, static_cast<uint32_t>(slot)), XERR_INVAL);
    EXPECT_TRUE(log.contains(XLOG_E, "Invalid capture buffer slot " + std::to_string(slot)));
    // The -1 in this message is the error result and not the slot: the same text is expected for
    // slot 2.
    EXPECT_TRUE(log.contains(XLOG_W, "Cannot enqueue capture buffer: -1"));
  }
  write(CAM_REG_CONTROL_PAGE, kControlPageAddress, 8);
  // A valid slot is accepted while idle, yet it is neither queued nor marked in the control page.
  EXPECT_EQ(write(CAM_REG_ENQUEUE, 0), 0);
  EXPECT_EQ(camGetQueuedRequestCount(), 0u);
  EXPECT_EQ(statusWord(0), 0x5A5A5A5Au);  // untouched
}

TEST_F(CamDevice, StreamingWithoutHostCameraReadsBackWithoutTheBit) {
  attach(CamSyntheticSetup{});
  write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING | CAM_CONTROL_IRQ_ENABLE | 0x100);
  // Only the streaming bit is dropped when there is no camera; the interrupt enable and the
  // otherwise unused 0x100 read back as written.
  EXPECT_EQ(read(CAM_REG_CONTROL), CAM_CONTROL_IRQ_ENABLE | 0x100u);
  // Reading this register gives the largest camera width, not the address written to it, and 0
  // tells the guest that there is no camera.
  EXPECT_EQ(read(CAM_REG_FRAME_BUFFER), 0u);
  // Gives a wrongly scheduled start the chance to run, so that the check below means something.
  pumpFor(50);
  EXPECT_FALSE(camIsStreaming());
}

TEST_F(CamDevice, TwoQueuedSlotsCompleteInOrderWithTheirPictures) {
  attach(solidCameras(2, {0xFFFFFFFF, 0xFF000000}));
  startStreaming(640, 480);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].description, "Synthetic Camera 0");
  EXPECT_EQ(starts[0].count, 2);
  EXPECT_EQ(starts[0].info, "");
  // One entry for each of the two cameras, while the requested height is the one the guest wrote.
  EXPECT_EQ(starts[0].heights, "720,720");
  EXPECT_EQ(starts[0].requested, "480");

  ASSERT_EQ(write(CAM_REG_ENQUEUE, 0), 0);
  ASSERT_EQ(write(CAM_REG_ENQUEUE, 1), 0);
  // Checked before any events are pumped, so that the queued state is seen before a picture can
  // complete the slot.
  EXPECT_EQ(statusWord(0), CAM_SLOT_QUEUED);
  EXPECT_EQ(statusWord(1), CAM_SLOT_QUEUED);
  ASSERT_TRUE(pumpUntil([&] { return statusWord(0) == CAM_SLOT_DONE && statusWord(1) == CAM_SLOT_DONE; }));
  EXPECT_EQ(machine.lastIndex.load(), 1u);
  EXPECT_EQ(machine.line.load(), 1);
  EXPECT_EQ(read(CAM_REG_INT_STATUS), CAM_INT_FRAME_DONE);

  // Slot 1 starts at byte 614,400; the first picture went to slot 0.
  EXPECT_TRUE(isSolid(slotBytes(0, 614400), 614400, kWhite));
  EXPECT_TRUE(isSolid(slotBytes(1, 614400), 614400, kBlack));
  EXPECT_EQ(slotBytes(1, 614400)[614400], 0x5A);  // nothing past slot 1

  // Acknowledging clears the status and lowers the line.
  write(CAM_REG_INT_STATUS, 0);
  EXPECT_EQ(machine.line.load(), 0);
  EXPECT_EQ(read(CAM_REG_INT_STATUS), 0u);

  // Pictures with no slot queued are dropped.
  std::memset(machine.ram.data() + kControlPageAddress, 0x77, 8);
  // Overwrites both status words with a pattern the device does not use, so a dropped picture that
  // still marked a slot would be noticed.
  pumpFor(120);
  EXPECT_EQ(statusWord(0), 0x77777777u);
  EXPECT_EQ(read(CAM_REG_INT_STATUS), 0u);
}

// The mirror register and a camera whose selected viewfinder format is BGR24 (its rows come bottom
// up) both reach the picture: colour bars mirrored start with black, and the turned bars of a
// portrait display come out upside down.
TEST_F(CamDevice, MirrorAndBottomUpFormatShapeThePicture) {
  const camtest::Yuv black = kBlack, white = kWhite, yellow{210, 16, 146}, blue{41, 240, 110};
  {
    attach(camSyntheticDefaultSetup(1));
    write(CAM_REG_MIRROR, 1);
    startStreaming(640, 480);
    write(CAM_REG_ENQUEUE, 0);
    ASSERT_TRUE(pumpUntil([&] { return statusWord(0) == CAM_SLOT_DONE; }));
    // A row is 640 x 2 = 1280 bytes and each of the eight bars is 80 pixels, that is 160 bytes,
    // wide.
    EXPECT_TRUE(isSolid(slotBytes(0, 614400), 160, black));               // first 80 pixels
    EXPECT_TRUE(isSolid(slotBytes(0, 614400) + 1280 - 160, 160, white));  // last 80 pixels
    // Called by hand to end the first capture and release its mappings before a second device is
    // attached; the framework calls it again at the end, so it has to work twice.
    TearDown();
  }
  CamSyntheticSetup setup = camSyntheticDefaultSetup(1);
  setup.cameras[0].viewfinderSettings = {{{640, 480}, 5, 30, CAM_PIXEL_BGR24}};
  attach(setup);
  camSetOrientationFn([] { return 3; });
  startStreaming(640, 480);
  // Queuing sets the status word back to queued. Without that, the wait below would end at once on
  // the DONE left by the first half.
  write(CAM_REG_ENQUEUE, 0);
  ASSERT_TRUE(pumpUntil([&] { return statusWord(0) == CAM_SLOT_DONE; }));
  // Upright, the turned bars have blue on top and yellow at the bottom; bottom-up rows swap the
  // two. The last row starts at 479 x 1280 = 613,120.
  EXPECT_TRUE(isSolid(slotBytes(0, 614400), 1280, yellow));               // first row
  EXPECT_TRUE(isSolid(slotBytes(0, 614400) + 479 * 1280, 1280, blue));    // last row
}

TEST_F(CamDevice, QtCamerasOfThisHostAnswerThroughTheSameRegisters) {
  // The build machine has no camera: the device must say so rather than stream.
  camSetHost(camCreateQtHost());
  machine.devices.push_back(VmmgrDevice{});
  camLibInit(&machine, {});
  write(CAM_REG_WIDTH, 640);
  write(CAM_REG_HEIGHT, 480);
  const uint32_t maxWidth = read(CAM_REG_FRAME_BUFFER);
  write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING | CAM_CONTROL_IRQ_ENABLE);
  // The registers are exercised before the skip, so a host with a camera still runs that part, and
  // TearDown ends any capture it started.
  if (!camCreateQtHost()->availableCameras().empty()) GTEST_SKIP() << "this host has a camera";
  EXPECT_EQ(maxWidth, 0u);
  EXPECT_EQ(read(CAM_REG_CONTROL), CAM_CONTROL_IRQ_ENABLE);
  pumpFor(50);
  EXPECT_FALSE(camIsStreaming());
}

TEST_F(CamDevice, InterruptEnableGatesTheLine) {
  attach(solidCameras(1, {0xFFFFFFFF}));
  startStreaming(640, 480, false);
  write(CAM_REG_ENQUEUE, 0);
  ASSERT_TRUE(pumpUntil([&] { return statusWord(0) == CAM_SLOT_DONE; }));
  // The enable bit affects only the line: a finished frame is still recorded in the status, so a
  // guest can poll for it.
  EXPECT_EQ(read(CAM_REG_INT_STATUS), CAM_INT_FRAME_DONE);
  EXPECT_EQ(machine.line.load(), 0);
  // Enabling the interrupt does not raise the line until the status is written.
  write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING | CAM_CONTROL_IRQ_ENABLE);
  EXPECT_EQ(machine.line.load(), 0);
  // A status write sets the line anew from the written value and the enable bit: nonzero raises it
  // here, while 0 acknowledges and lowers it.
  write(CAM_REG_INT_STATUS, CAM_INT_FRAME_DONE);
  EXPECT_EQ(machine.line.load(), 1);
}

TEST_F(CamDevice, HostFrameLargerThanTheSlotIsFittedIntoIt) {
  CamSyntheticSetup setup = solidCameras(1, {0xFFFFFFFF});
  // Unscaled, this frame would need 1920 x 1080 x 2 = 4,147,200 bytes, more than the whole frame
  // buffer.
  setup.cameras[0].frameSize = {1920, 1080};
  setup.cameras[0].viewfinderSettings = {{{320, 240}, 5, 30, CAM_PIXEL_RGB32}};
  attach(setup);
  startStreaming(320, 240);
  // The picture takes 153,600 bytes, which is 37.5 pages, so the slot is 38 pages or 155,648 bytes
  // and ends in 2,048 bytes of padding.
  const uint32_t slotSize = camSlotSize(320, 240);
  write(CAM_REG_ENQUEUE, 0);
  ASSERT_TRUE(pumpUntil([&] { return statusWord(0) == CAM_SLOT_DONE; }));
  EXPECT_TRUE(isSolid(slotBytes(0, slotSize), 320 * 240 * 2, kWhite));
  // Everything after the picture is untouched: the slot's padding, slot 1 and beyond.
  const uint8_t* after = slotBytes(0, slotSize) + 320 * 240 * 2;
  for (size_t i = 0; i < 3686400 - 320 * 240 * 2; ++i) ASSERT_EQ(after[i], 0x5A) << i;
}

TEST_F(CamDevice, CaptureSizesThatDoNotFitAreRefusedWithoutDividing) {
  attach(solidCameras(1, {0xFFFFFFFF}));
  // A portrait display makes the device work out a crop from the ratio of width to height, which
  // is where a zero size would matter.
  camSetOrientationFn([] { return 1; });
  for (auto [width, height] : {std::pair<uint32_t, uint32_t>{0, 480}, {640, 0}, {1920, 1080}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    write(CAM_REG_CONTROL_PAGE, kControlPageAddress, 8);
    write(CAM_REG_FRAME_BUFFER, kFrameBufferAddress, 8);
    write(CAM_REG_WIDTH, width);
    write(CAM_REG_HEIGHT, height);
    write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING);
    LogCapture log;
    // No events run between the control write and this one, so the refusal comes from the size in
    // the registers and does not depend on a running camera.
    EXPECT_EQ(write(CAM_REG_ENQUEUE, 0), XERR_INVAL);
    EXPECT_TRUE(log.contains(XLOG_W, "does not fit the frame buffer"));
    EXPECT_EQ(camGetQueuedRequestCount(), 0u);
    write(CAM_REG_CONTROL, 0);
    pumpUntil([] { return !camIsStreaming(); });
  }
  // A width changed to 0 after the slot was queued: the picture is dropped, nothing is written.
  startStreaming(640, 480);
  write(CAM_REG_ENQUEUE, 0);
  // Changed before events are pumped, so the size has to be checked again when a picture arrives
  // and not only when its slot is queued.
  write(CAM_REG_WIDTH, 0);
  pumpFor(150);
  EXPECT_EQ(statusWord(0), CAM_SLOT_QUEUED);
  EXPECT_EQ(slotBytes(0, 614400)[0], 0x5A);
}

TEST_F(CamDevice, UnsupportedPictureFormatStopsTheCamera) {
  CamSyntheticSetup setup = solidCameras(1, {0xFFFFFFFF});
  setup.cameras[0].framePixelFormat = QVideoFrame::Format_YUYV;
  attach(setup);
  LogCapture log;
  startStreaming(640, 480);
  write(CAM_REG_ENQUEUE, 0);
  ASSERT_TRUE(pumpUntil([&] { return log.contains(XLOG_E, "Unsupported camera format"); }));
  pumpFor(100);
  EXPECT_EQ(statusWord(0), CAM_SLOT_QUEUED);
  EXPECT_TRUE(camIsStreaming());  // stopped, but still streaming until capture is ended
  EXPECT_EQ(camGetQueuedRequestCount(), 1u);
}

TEST_F(CamDevice, PixelFormatIsChosenForTheFrameRate) {
  CamSyntheticSetup setup = solidCameras(1, {0xFFFFFFFF});
  // Both settings match the size, but the first reaches only 15 frames a second. The device asks
  // for 30, so the second one, with pixel format 3, has to win.
  setup.cameras[0].viewfinderSettings = {{{640, 480}, 5, 15, 5}, {{640, 480}, 5, 30, CAM_PIXEL_RGB32}};
  attach(setup);
  LogCapture log;
  startStreaming(640, 480);
  EXPECT_TRUE(log.contains(XLOG_I, "Set Pixel Format 3"));
  EXPECT_TRUE(log.contains(XLOG_I, "Selected camera Setting: Max frame rate 30, Min frame rate 5, Pixel format 3"));
}

TEST_F(CamDevice, NoViewfinderSettingAtTheSizeLeavesTheDeviceIdle) {
  attach(solidCameras(1, {0xFFFFFFFF}));
  LogCapture log;
  write(CAM_REG_WIDTH, 800);
  write(CAM_REG_HEIGHT, 600);
  write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING);
  ASSERT_TRUE(pumpUntil([&] { return log.contains(XLOG_E, "No camera viewfinder supports resolution"); }));
  EXPECT_TRUE(log.contains(XLOG_E, "No supported camera settings available for fps 30, resolution 800 x 600"));
  EXPECT_FALSE(camIsStreaming());
  // Unlike a host with no camera at all, where the bit is cleared: here a camera exists but has no
  // setting for 800 x 600.
  EXPECT_EQ(read(CAM_REG_CONTROL), CAM_CONTROL_STREAMING);  // the bit stays set
}

TEST_F(CamDevice, ConfiguredCameraIsChosenAndAChangeRestartsCapture) {
  setCameraSetting("synthetic1");
  attach(solidCameras(2, {0xFFFFFFFF}));
  startStreaming(640, 480);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].description, "Synthetic Camera 1");
  // No register is written here: the change of name alone has to end the running capture and start
  // one with the other camera, which shows as a second start callback.
  camSetDeviceName("synthetic0");
  ASSERT_TRUE(pumpUntil([&] { return starts.size() == 2; }));
  EXPECT_EQ(starts[1].description, "Synthetic Camera 0");
  ASSERT_TRUE(pumpUntil([] { return camIsStreaming(); }));
  setCameraSetting("");
}

TEST_F(CamDevice, EndOfCaptureKeepsQueuedSlotsAndResetDropsThem) {
  // Pictures in a format the device does not take never consume a slot.
  CamSyntheticSetup setup = solidCameras(1, {0xFFFFFFFF});
  setup.cameras[0].framePixelFormat = QVideoFrame::Format_YUYV;
  attach(setup);
  startStreaming(640, 480);
  write(CAM_REG_ENQUEUE, 0);
  write(CAM_REG_ENQUEUE, 1);
  write(CAM_REG_CONTROL, 0);
  ASSERT_TRUE(pumpUntil([] { return !camIsStreaming(); }));
  // Ending capture leaves the requests waiting; only the reset below empties the queue.
  EXPECT_EQ(camGetQueuedRequestCount(), 2u);

  camPciReset();
  EXPECT_EQ(camGetQueuedRequestCount(), 0u);
  ASSERT_EQ(machine.released.size(), 2u);
  EXPECT_EQ(machine.released[0], machine.ram.data() + kControlPageAddress);
  EXPECT_EQ(machine.released[1], machine.ram.data() + kFrameBufferAddress);
  EXPECT_EQ(read(CAM_REG_CONTROL), 0u);  // registers keep their values
  EXPECT_EQ(read(CAM_REG_INT_STATUS), 0u);
  // Without mappings a slot is refused.
  write(CAM_REG_CONTROL, CAM_CONTROL_STREAMING);
  // The capture size is still valid and the streaming bit is set, but the addresses were not
  // written again after the reset, so there is nowhere to put a picture.
  EXPECT_EQ(write(CAM_REG_ENQUEUE, 0), XERR_INVAL);
}

TEST_F(CamDevice, MaxWidthIsAskedOnTheMainThread) {
  attach(camSyntheticDefaultSetup(2));
  // The counter covers the whole process, so the test compares it with its value at the start.
  const int offMainBefore = camSyntheticCamerasCreatedOffMainThread();
  EXPECT_EQ(read(CAM_REG_FRAME_BUFFER), 1280u);  // on the main thread itself

  // From a VM thread: the query runs on the main thread while it pumps.
  std::promise<std::pair<int, uint32_t>> answer;
  std::thread vm([&] {
    uint32_t v = 0;
    const int rc = camPciRead(CAM_REG_FRAME_BUFFER, &v, 4);
    answer.set_value({rc, v});
  });
  auto result = answer.get_future();
  // Polls without blocking, because the reading thread waits for this thread to run its query.
  // Joining first would stop the pumping and make the read time out.
  ASSERT_TRUE(pumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  vm.join();
  EXPECT_EQ(result.get(), std::make_pair(0, 1280u));
  EXPECT_EQ(camSyntheticCamerasCreatedOffMainThread(), offMainBefore);
}

TEST_F(CamDevice, MaxWidthReadGivesUpWhenTheMainThreadIsBusy) {
  attach(camSyntheticDefaultSetup(1));
  const int createdBefore = camSyntheticCamerasCreated();
  LogCapture log;
  uint32_t v = 0xFFFFFFFF;
  int rc = -1;
  std::thread vm([&] { rc = camPciRead(CAM_REG_FRAME_BUFFER, &v, 4); });
  // Blocking here is the point of the test: the query cannot run, so the read has to return by
  // itself, with success and a width of 0, as if there were no camera.
  vm.join();  // the main thread does not pump meanwhile
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(log.contains(XLOG_W, "timed out"));
  // The late query still runs on the main thread, harmlessly.
  pumpFor(20);
  // The query runs after its reader has returned and still creates one camera, so it must not rely
  // on anything that lived on the reader's stack.
  EXPECT_EQ(camSyntheticCamerasCreated(), createdBefore + 1);
  // Compared with 0 and not with an earlier value, so a camera created off the main thread by an
  // earlier test in the same process fails this one too.
  EXPECT_EQ(camSyntheticCamerasCreatedOffMainThread(), 0);
}

}  // namespace
