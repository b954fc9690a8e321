// The camera device: register window, frame slots and the capture sequence on the main thread.
#include "cam/cam.h"

#include <QCoreApplication>
#include <QImage>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "conf/conf.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

// Emulates a camera device: guest register writes set the capture size, switch streaming and queue
// frame slots, and host pictures fill the queued slots in order. A start is posted to the main
// thread, where camStartSequence builds the camera, its image capture and a timer. Timer ticks
// request pictures; camOnImageAvailable converts each one to YUYV, marks the slot done and raises
// the interrupt. The VM threads and the main thread share one CamContext under its mutex. The
// guest must set the size and turn streaming on before it queues slots, since slots offered
// earlier are ignored.
static constexpr int kLogTag = XLOG_TAG_CAM;

namespace {

// One slot waiting for a picture. The pointers lead into the mapped frame buffer and control page
// and are not owned, so a request must not outlive those mappings.
struct CamCaptureRequest {
  uint8_t* frame = nullptr;
  uint32_t slotSize = 0;
  uint32_t* status = nullptr;
  uint32_t slot = 0;
};

// The mutex is recursive because functions that hold it call others that lock it again, such as
// camOnImageAvailable calling camStopCamera.
struct CamContext {
  int deviceIndex = -1;
  std::deque<CamCaptureRequest> queue;
  std::recursive_mutex mutex;
  std::string deviceName;
  std::unique_ptr<CamHostCamera> camera;
  std::unique_ptr<CamHostImageCapture> imageCapture;
  std::unique_ptr<QTimer> timer;
  // True once the main thread has finished the start sequence. The streaming bit in control is
  // what the guest asked for, so the two can differ while a start or stop is still posted.
  bool streaming = false;
  int pixelFormat = 0;
  uint32_t control = 0;
  uint32_t intStatus = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Host addresses. The back end stores the shared regions' addresses here directly; a register
  // write replaces them with a guest-memory aperture, which the flags remember so that only
  // apertures are ever released.
  uint64_t controlPage = 0;
  uint64_t frameBuffer = 0;
  bool controlPageIsAperture = false;
  bool frameBufferIsAperture = false;
  uint32_t mirror = 0;
  VmmgrMachine* machine = nullptr;
  CamCaptureStartFn onCaptureStart;
  std::unique_ptr<CamHost> host;
  std::function<int()> orientation;
};

// Made before main and never freed: camera objects and the timer must not be torn down by static
// destruction after the application object is gone.
CamContext& camCtx() {
  static CamContext* ctx = new CamContext;
  return *ctx;
}
[[maybe_unused]] CamContext& g_camCtxAtStart = camCtx();

using Lock = std::lock_guard<std::recursive_mutex>;

// False also when there is no application object, so early callers are treated as being on another
// thread.
bool camOnMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Posts camera work to the application's main thread; tasks run in the order they were posted.
bool camPostToMain(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    XLOG_E("No application object: camera work cannot run");
    return false;
  }
  // The queued connection defers the task even when the caller is already on the main thread. A
  // caller may therefore hold the device mutex while it posts work that takes the same mutex.
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  return true;
}

// Runs a query on the main thread and waits for it at most timeoutMs. A VM thread must never make
// camera objects itself, and must not hang the guest when the main thread is busy.
bool camQueryOnMain(const std::function<void()>& task, int timeoutMs) {
  // Runs directly, because a main thread that waited for its own queue would block the task until
  // the timeout.
  if (camOnMainThread()) {
    task();
    return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The task may outlive a waiter that timed out, so it owns what it writes.
  if (!camPostToMain([task, done] {
        task();
        // The flag is set under the same mutex the waiter uses, so the wake-up cannot fall between
        // its check and its sleep.
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cond.notify_all();
      }))
    return false;
  std::unique_lock<std::mutex> lock(done->mutex);
  // The predicate also covers a task that finished before the wait began. The result is false if
  // the time runs out first.
  return done->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done->done; });
}

// Makes the host on first use and keeps ownership. The returned pointer goes stale when camSetHost
// replaces the host, so callers fetch it anew instead of storing it.
CamHost* camHost() {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  if (!c.host) {
    const char* synthetic = std::getenv("LKV_CAMERA_SYNTHETIC");
    // Unset, zero or non-numeric text gives a count of 0 and so selects the Qt cameras.
    const int count = synthetic ? std::atoi(synthetic) : 0;
    if (count > 0) {
      XLOG_I("Using %d synthetic cameras", count);
      c.host = camCreateSyntheticHost(camSyntheticDefaultSetup(count));
    } else {
      c.host = camCreateQtHost();
    }
  }
  return c.host.get();
}

// Computes the line level afresh from both registers: control 3 with status 1 gives level 1, and
// clearing the status gives level 0. Without an attached machine nothing is signalled.
void camUpdateInterruptLine(CamContext& c) {
  const int level = (c.control & CAM_CONTROL_IRQ_ENABLE) && (c.intStatus & CAM_INT_FRAME_DONE) ? 1 : 0;
  if (c.machine && c.deviceIndex >= 0) c.machine->raiseInterrupt(static_cast<uint64_t>(c.deviceIndex), level);
}

// Release order makes the picture bytes written earlier visible to a guest that sees the new
// status through an acquiring read.
void camStoreStatusWord(uint32_t* status, uint32_t value) { __atomic_store_n(status, value, __ATOMIC_RELEASE); }

void camDestroyObjects(CamContext& c) {
  // The timer goes first so that no tick can ask for a picture during teardown, and the image
  // capture goes before the camera that made it.
  c.timer.reset();
  c.imageCapture.reset();
  c.camera.reset();
}

void camCompleteCapture(CamContext& c, const CamCaptureRequest& request) {
  XLOG_D("%s: Completing I/O for capture slot %d", "camCompleteCapture", static_cast<int>(request.slot));
  // The status word is stored before the interrupt is raised, so the guest's handler already finds
  // the slot done.
  camStoreStatusWord(request.status, CAM_SLOT_DONE);
  c.intStatus |= CAM_INT_FRAME_DONE;
  camUpdateInterruptLine(c);
}

// The start sequence, on the main thread.
void camStartSequence(int width, int height, int fps) {
  CamContext& c = camCtx();
  // Held through the whole start, so register accesses that need the mutex wait until the camera
  // is set up or has failed.
  Lock lock(c.mutex);
  CamHost* host = camHost();
  // A start while objects still exist replaces them rather than leaving a second timer running.
  camDestroyObjects(c);
  // Stays false on every early return below, which makes camOnImageAvailable ignore pictures from
  // an incomplete start.
  c.streaming = false;

  const std::vector<CamHostDevice> cameras = host->availableCameras();
  CamHostDevice candidate = host->defaultCamera();
  // A configured name that matches no present camera leaves the host's default as the candidate.
  for (const CamHostDevice& camera : cameras)
    if (camera.deviceName == c.deviceName) candidate = camera;
  // If the candidate cannot capture the exact size, the first other camera that can takes its
  // place. If none can, the candidate stays and camStartCamera decides whether it is usable.
  if (!camIsCaptureResolutionSupported(candidate, width, height)) {
    for (const CamHostDevice& camera : cameras) {
      if (camera.deviceName != candidate.deviceName && camIsCaptureResolutionSupported(camera, width, height)) {
        candidate = camera;
        break;
      }
    }
  }

  // Runs with the device mutex held and before the camera object exists, so it also reports starts
  // that fail later. Cameras without a resolution are left out of the heights but still counted:
  // 720, none and 1080 give "720,1080" with a count of 3.
  if (c.onCaptureStart) {
    std::string heights;
    for (const CamHostDevice& camera : cameras) {
      const int h = camGetMaxResolution(camera).height;
      if (h == 0) continue;
      if (!heights.empty()) heights += ",";
      heights += std::to_string(h);
    }
    XLOG_D("All camera max supportedResolutions = %s", heights.c_str());
    c.onCaptureStart(candidate.description, static_cast<int>(cameras.size()), std::string(), heights,
                     std::to_string(height));
  }

  c.camera = host->createCamera(candidate);
  if (!c.camera) {
    XLOG_E("Cannot create camera %s", candidate.deviceName.c_str());
    return;
  }
  c.camera->setErrorHandler([](const std::string& error) {
    Lock errorLock(camCtx().mutex);
    XLOG_E("Camera error %s", error.c_str());
  });
  if (!c.camera->isStillCaptureSupported()) {
    XLOG_E("Capture mode is not supported!");
    camDestroyObjects(c);
    return;
  }
  c.camera->setStillCaptureMode();
  c.imageCapture = c.camera->createImageCapture();
  if (!c.imageCapture || !c.imageCapture->isCaptureToBufferSupported()) {
    XLOG_E("Camera captureToBuffer is not supported!");
    camDestroyObjects(c);
    return;
  }
  c.imageCapture->setCaptureToBuffer(&camOnImageAvailable, [](const std::string& error) {
    Lock errorLock(camCtx().mutex);
    XLOG_E("Image capture failed error %s", error.c_str());
  });
  // Needs c.camera to be set, as it starts that object and picks its viewfinder setting. On
  // failure the objects are removed, so no half-made capture remains.
  if (camStartCamera(width, height, fps) != 0) {
    camDestroyObjects(c);
    return;
  }
  // Made on the main thread so that its ticks run in that thread's event loop, where camera
  // objects may be used.
  c.timer = std::make_unique<QTimer>();
  QObject::connect(c.timer.get(), &QTimer::timeout, [] {
    CamContext& t = camCtx();
    Lock tickLock(t.mutex);
    if (!t.imageCapture) return;
    t.imageCapture->setBufferFormatYuyv();
    t.imageCapture->capture();
  });
  // 30 frames per second give 1000 / 30 = 33 ms by integer division. The lower bound of 1 keeps a
  // zero rate out of the divisor.
  c.timer->start(1000 / std::max(fps, 1));
  c.streaming = true;
}

// Acts only on a change of the streaming bit: 0 to 3 starts capture, 3 to 1 stops it, and 2 to 3
// merely stores the value. The caller holds the mutex. Width and height are read at the start, so
// the guest has to write them first.
void camUpdateControlRegister(CamContext& c, uint32_t value) {
  XLOG_D("%s: %d: value %u\n", "camUpdateControlRegister", __LINE__, value);
  if (c.control & CAM_CONTROL_STREAMING) {
    if (!(value & CAM_CONTROL_STREAMING)) {
      XLOG_I("Camera has stopped streaming");
      camEndCapture();
    }
    c.control = value;
    return;
  }
  if (!(value & CAM_CONTROL_STREAMING)) {
    c.control = value;
    return;
  }
  XLOG_I("Camera has started streaming");
  // Success means that a camera exists and the start was posted, not that pictures are flowing
  // yet. On failure the streaming bit is dropped, so a guest that wrote 3 reads back 1.
  if (camBeginCapture(static_cast<int>(c.width), static_cast<int>(c.height), kCamFramesPerSecond) == 0)
    c.control = value;
  else
    c.control = value & ~CAM_CONTROL_STREAMING;
}

int camEnqueueBufferBySlot(CamContext& c, int slot) {
  XLOG_D("%s -> %d", "camEnqueueBufferBySlot", slot);
  if (slot != 0 && slot != 1) {
    XLOG_E("Invalid capture buffer slot %d", slot);
    XLOG_W("Cannot enqueue capture buffer: %d", -1);
    return XERR_INVAL;
  }
  // Returns success without queueing or touching the status word. The test uses the register bit
  // rather than c.streaming, so the guest may queue slots while the main thread is still starting
  // the camera.
  if (!(c.control & CAM_CONTROL_STREAMING)) return 0;
  if (!c.controlPage || !c.frameBuffer) {
    XLOG_W("Cannot enqueue capture buffer %d: control page or frame buffer not mapped", slot);
    return XERR_INVAL;
  }
  const uint32_t slotSize = camSlotSize(c.width, c.height);
  if (slotSize == 0) {
    XLOG_W("Cannot enqueue capture buffer %d: capture size %ux%u does not fit the frame buffer", slot, c.width,
           c.height);
    return XERR_INVAL;
  }
  // Slot 1 has its status word 4 bytes into the control page and its picture one slot size into
  // the frame buffer. At 640x480 that is byte 614400.
  uint32_t* status = reinterpret_cast<uint32_t*>(c.controlPage) + slot;
  camStoreStatusWord(status, CAM_SLOT_QUEUED);
  camEnqueueBuffer(reinterpret_cast<uint8_t*>(c.frameBuffer) + static_cast<uint64_t>(slot) * slotSize, slotSize,
                   status, static_cast<uint32_t>(slot));
  return 0;
}

// Registers 0x28 and 0x30: the guest names guest memory for the control page or the frame buffer.
void camMapGuestMemory(CamContext& c, uint64_t address, uint64_t size, uint64_t* pointer, bool* isAperture) {
  // Without a machine this yields null and takes the same path as a refused mapping.
  void* host = c.machine ? c.machine->createGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), address, size)
                         : nullptr;
  if (host) {
    *pointer = reinterpret_cast<uint64_t>(host);
    *isAperture = true;
    return;
  }
  // A region the back end mapped stays usable; an older aperture may name memory the guest has
  // since reused, so frames must no longer go there.
  XLOG_W("Cannot map %llu bytes of guest memory at 0x%llx", static_cast<unsigned long long>(size),
         static_cast<unsigned long long>(address));
  if (*isAperture) {
    *pointer = 0;
    *isAperture = false;
  }
}

}  // namespace

// The product is computed in 64 bits, since 65536 x 65536 would wrap to 0 in 32. 640x480 needs
// 614400 bytes, exactly 150 pages; 642x480 needs 616320 and is rounded up to 151 pages, 618496
// bytes. The largest slot, 1280x720, takes 1843200 bytes, and two of them fill the frame buffer
// exactly.
uint32_t camSlotSize(uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels == 0 || pixels > kCamMaxPixels) return 0;
  const uint64_t size = (pixels * 2 + 4095) / 4096 * 4096;
  if (size * 2 > kCamFrameBufferSize) return 0;
  return static_cast<uint32_t>(size);
}

void camSetHost(std::unique_ptr<CamHost> host) {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  c.host = std::move(host);
}

// The function is called for pictures on the main thread with the device mutex held, so it must be
// quick and must not wait for a thread that needs that mutex.
void camSetOrientationFn(std::function<int()> getOrientation) {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  c.orientation = std::move(getOrientation);
}

void camLibInit(VmmgrMachine* machine, CamCaptureStartFn onCaptureStart) {
  CamContext& c = camCtx();
  if (!machine) {
    XLOG_E("No machine to attach the camera device to");
    return;
  }
  Lock lock(c.mutex);
  // Settles the choice of host now, unless camSetHost has already made it.
  camHost();
  // A new machine's device starts from power-on state.
  c.queue.clear();
  c.control = c.intStatus = c.width = c.height = c.mirror = 0;
  c.controlPage = c.frameBuffer = 0;
  c.controlPageIsAperture = c.frameBufferIsAperture = false;

  VmmgrDevice device;
  device.kind = VMMGR_DEVICE_KIND_PCI;
  device.name = "lkvcamera";
  device.description = "Larkvale Camera Device";
  device.pciConfig[0] = kCamPciId;
  device.regions.push_back({0, VMMGR_REGION_KIND_TRAPPED, kCamRegWindowSize, nullptr, {}});
  // The back end is given the addresses of these two fields to fill in. They stay valid because
  // the context is never freed or moved.
  device.regions.push_back({1, VMMGR_REGION_KIND_SHARED, kCamControlPageSize, &c.controlPage, {}});
  device.regions.push_back({2, VMMGR_REGION_KIND_SHARED, kCamFrameBufferSize, &c.frameBuffer, {}});
  device.pciRead = &camPciRead;
  device.pciWrite = &camPciWrite;
  device.reset = &camPciReset;
  machine->devices.push_back(std::move(device));
  // The position in the machine's device list serves as the device's id for interrupts and
  // apertures, so entries before it must not be removed or reordered.
  c.deviceIndex = static_cast<int>(machine->devices.size() - 1);
  c.machine = machine;
  c.deviceName = confGetInstanceString("camera_device");
  c.onCaptureStart = std::move(onCaptureStart);
  XLOG_I("Camera device attached at index %d, camera \"%s\"", c.deviceIndex, c.deviceName.c_str());
}

// The stop and the start are both posted, and posted tasks keep their order, so the old camera is
// gone before the new one is made. If a start is still pending, no restart is needed:
// camStartSequence reads the name when it runs.
void camSetDeviceName(const std::string& deviceName) {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  c.deviceName = deviceName;
  if (c.streaming) {
    camEndCapture();
    camBeginCapture(static_cast<int>(c.width), static_cast<int>(c.height), kCamFramesPerSecond);
  }
}

int camBeginCapture(int width, int height, int fps) {
  XLOG_D("%s called with width %d height %d", "camBeginCapture", width, height);
  // Checked at once on the calling thread, so that a register write can refuse streaming without
  // waiting for the main thread.
  if (camHost()->availableCameras().empty()) return -1;
  if (!camPostToMain([width, height, fps] { camStartSequence(width, height, fps); })) return -1;
  return 0;
}

void camEndCapture() {
  XLOG_D("%s called", "camEndCapture");
  camPostToMain([] {
    CamContext& c = camCtx();
    Lock lock(c.mutex);
    // Tested when the task runs, not when it is posted. A stop posted right after a start
    // therefore sees that start's outcome, and a second stop does nothing.
    if (!c.streaming) return;
    camDestroyObjects(c);
    c.streaming = false;
  });
}

void camEnqueueBuffer(uint8_t* frame, uint32_t slotSize, uint32_t* status, uint32_t slot) {
  CamContext& c = camCtx();
  XLOG_D("Enqueue buffer for slot %d", static_cast<int>(slot));
  Lock lock(c.mutex);
  // Slots are filled in the order they were queued. Duplicates are not filtered, so a slot queued
  // twice takes two pictures.
  c.queue.push_back({frame, slotSize, status, slot});
}

int camStartCamera(int width, int height, int fps) {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  if (!c.camera) return -1;
  // Started before the query, because Qt lists viewfinder settings only for a loaded camera.
  c.camera->start();
  CamViewfinderSetting wanted;
  wanted.resolution = {width, height};
  std::vector<CamViewfinderSetting> list = c.camera->supportedViewfinderSettings(wanted);
  int fastFormat = 0;
  for (const CamViewfinderSetting& s : list) {
    XLOG_I("This cammera device Max frame rate: %d, Min frame rate: %d, Pixel format: %d",
           static_cast<int>(s.maxFrameRate), static_cast<int>(s.minFrameRate), s.pixelFormat);
    // The last setting that reaches the rate wins. The cast drops fractions, so a maximum of 29.97
    // counts as 29 and does not reach 30.
    if (static_cast<int>(s.maxFrameRate) >= fps) fastFormat = s.pixelFormat;
  }
  // A format is pinned only when the first setting is too slow and the last is fast enough. For
  // maxima of 10 and 30 at 30 fps, the second query is narrowed to the format of the fast one.
  // Otherwise the format stays 0, which matches any.
  if (!list.empty() && static_cast<int>(list.back().maxFrameRate) >= fps &&
      static_cast<int>(list.front().maxFrameRate) < fps) {
    wanted.pixelFormat = fastFormat;
    XLOG_I("Set Pixel Format %d", fastFormat);
  }
  list = c.camera->supportedViewfinderSettings(wanted);
  if (!list.empty()) {
    const CamViewfinderSetting& s = list.front();
    XLOG_I("Selected camera Setting: Max frame rate %d, Min frame rate %d, Pixel format %d",
           static_cast<int>(s.maxFrameRate), static_cast<int>(s.minFrameRate), s.pixelFormat);
    // Kept because camOnImageAvailable decides from it whether the rows must be flipped.
    c.pixelFormat = s.pixelFormat;
    c.camera->setViewfinderSettings(s);
    return 0;
  }
  XLOG_E("No supported camera settings available for fps %d, resolution %d x %d", fps, width, height);
  // This query only feeds the log; the start fails whatever it finds.
  CamViewfinderSetting byResolution;
  byResolution.resolution = {width, height};
  list = c.camera->supportedViewfinderSettings(byResolution);
  if (list.empty()) {
    XLOG_E("No camera viewfinder supports resolution of 640*480!");
  } else {
    XLOG_I("Supported view finder settings with resolution of 640*480 ->");
    for (const CamViewfinderSetting& s : list)
      XLOG_I("Max frame rate: %d, Min frame rate: %d, Pixel format: %d", static_cast<int>(s.maxFrameRate),
             static_cast<int>(s.minFrameRate), s.pixelFormat);
  }
  return -1;
}

// Stops the timer and the camera but leaves the objects and c.streaming alone, so a later
// camEndCapture still tears them down.
void camStopCamera() {
  CamContext& c = camCtx();
  XLOG_D("%s called", "camStopCamera");
  Lock lock(c.mutex);
  if (c.timer) c.timer->stop();
  if (c.camera) c.camera->stop();
}

CamSize camGetMaxResolution(const CamHostDevice& camera) {
  CamSize best;
  std::unique_ptr<CamHostCamera> object = camHost()->createCamera(camera);
  if (!object) return best;
  object->load();
  // Only widths are compared, and the first of equal widths is kept: 1280x720 followed by 1280x960
  // gives 720 as the height.
  for (const CamSize& size : object->supportedViewfinderResolutions())
    if (size.width > best.width) best = size;
  XLOG_D("get camera max width %d and height = %d", best.width, best.height);
  object->unload();
  return best;
}

// Requires an exact match of width and height; a camera that offers just larger sizes does not
// count. A camera without an image capture has an empty list and gives false.
bool camIsCaptureResolutionSupported(const CamHostDevice& camera, int width, int height) {
  std::unique_ptr<CamHostCamera> object = camHost()->createCamera(camera);
  if (!object) return false;
  std::unique_ptr<CamHostImageCapture> capture = object->createImageCapture();
  object->load();
  std::vector<CamSize> sizes = capture ? capture->supportedResolutions() : std::vector<CamSize>{};
  object->unload();
  capture.reset();
  return std::find(sizes.begin(), sizes.end(), CamSize{width, height}) != sizes.end();
}

void camOnImageAvailable(int, const QVideoFrame& frame) {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  if (!c.streaming) return;
  XLOG_D("%s: frame height %d width %d format %d", "camOnImageAvailable", frame.height(), frame.width(),
         static_cast<int>(frame.pixelFormat()));
  const int format = static_cast<int>(frame.pixelFormat());
  if (format != CAM_PIXEL_ARGB32 && format != CAM_PIXEL_RGB32) {
    XLOG_E("Unsupported camera format %d, stopping camera", format);
    // Stopping the timer as well keeps the same error from repeating on every tick.
    camStopCamera();
    return;
  }
  // A picture that finds no waiting slot is dropped, so the guest gets the next picture after it
  // queues one.
  if (c.queue.empty()) return;
  const CamCaptureRequest request = c.queue.front();
  // The request is used up here even if a later check refuses the picture. Its status word then
  // stays CAM_SLOT_QUEUED and no interrupt is raised.
  c.queue.pop_front();

  QVideoFrame mapped(frame);
  if (!mapped.map(QAbstractVideoBuffer::ReadOnly)) {
    XLOG_W("Cannot map camera frame, slot %d dropped", static_cast<int>(request.slot));
    return;
  }
  const int frameWidth = mapped.width(), frameHeight = mapped.height(), stride = mapped.bytesPerLine();
  // Each pixel takes 4 bytes, so a 640-pixel row needs a stride of at least 2560, and the mapping
  // must hold all rows. Otherwise the image below would read past its end.
  const bool wellFormed = frameWidth > 0 && frameHeight > 0 && stride >= frameWidth * 4 &&
                          static_cast<int64_t>(mapped.mappedBytes()) >= static_cast<int64_t>(stride) * frameHeight;
  const uint32_t width = c.width, height = c.height;
  const uint64_t bytes = static_cast<uint64_t>(width) * height * 2;
  // The guest may have changed the size after queueing. A slot queued at 640x480 has 614400 bytes,
  // so a picture for 1280x720, at 1843200 bytes, is refused instead of running over its end.
  if (!wellFormed || camSlotSize(width, height) == 0 || bytes > request.slotSize) {
    XLOG_W("Camera frame %dx%d cannot fill slot %d of %u bytes at capture size %ux%u", frameWidth, frameHeight,
           static_cast<int>(request.slot), request.slotSize, width, height);
    mapped.unmap();
    return;
  }
  // The image wraps the mapped bytes without copying them, so the frame has to stay mapped until
  // the conversion is finished.
  const QImage image(mapped.bits(), frameWidth, frameHeight, stride, QImage::Format_ARGB32);
  const int orientation = c.orientation ? c.orientation() : 0;
  const QImage picture = camPrepareImage(image, static_cast<int>(width), static_cast<int>(height), c.mirror != 0,
                                         orientation);
  if (picture.isNull()) {
    mapped.unmap();
    return;
  }
  // The flip depends on the viewfinder format chosen at the start, not on the format of this
  // frame.
  camConvertToYuyv(picture.constBits(), picture.width(), picture.height(), picture.bytesPerLine(), request.frame,
                   c.pixelFormat == CAM_PIXEL_BGR24);
  camCompleteCapture(c, request);
  mapped.unmap();
}

int camPciRead(int64_t offset, void* value, uint32_t size) {
  CamContext& c = camCtx();
  // Only 4-byte reads are accepted. On any refused read the output is left untouched.
  if (size != 4 || !value) {
    XLOG_W("%s: Cannot read %d bytes at iomem offset %ld", "camPciRead", static_cast<int>(size),
           static_cast<long>(offset));
    return XERR_INVAL;
  }
  uint32_t result = 0;
  switch (offset) {
    case CAM_REG_CONTROL: {
      Lock lock(c.mutex);
      result = c.control;
      break;
    }
    case CAM_REG_INT_STATUS: {
      Lock lock(c.mutex);
      result = c.intStatus;
      break;
    }
    case CAM_REG_FRAME_BUFFER: {
      // Camera objects are made on the main thread only; the device mutex is not held meanwhile, since
      // the main thread's camera work takes it.
      const CamHostDevice camera = camHost()->defaultCamera();
      // Without a camera the read succeeds and reports width 0, the same answer as a query that
      // times out.
      if (camera.deviceName.empty()) break;
      // Shared with the posted task, which may still write the width after this function has given
      // up waiting.
      auto width = std::make_shared<int>(0);
      if (!camQueryOnMain([camera, width] { *width = camGetMaxResolution(camera).width; }, kCamMainThreadWaitMs)) {
        XLOG_W("Camera resolution query timed out, reporting width 0");
        break;
      }
      result = static_cast<uint32_t>(*width);
      break;
    }
    default:
      XLOG_W("Cannot read iomem offset %ld", static_cast<long>(offset));
      return XERR_INVAL;
  }
  std::memcpy(value, &result, 4);
  return 0;
}

int camPciWrite(int64_t offset, const void* value, uint32_t size) {
  CamContext& c = camCtx();
  // The access size is not checked; a short write supplies only the bytes it has.
  uint64_t whole = 0;
  if (value) std::memcpy(&whole, value, std::min<uint32_t>(size, 8));
  // Most registers use the low 32 bits. The two address registers take the full 64-bit value, so
  // guest memory above 4 GB can be named.
  const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(whole));
  // The register helpers called below rely on this lock and do not take it themselves.
  Lock lock(c.mutex);
  switch (offset) {
    case CAM_REG_CONTROL:
      camUpdateControlRegister(c, static_cast<uint32_t>(v));
      return 0;
    case CAM_REG_INT_STATUS:
      // The written value replaces the status instead of clearing the bits it names, so the guest
      // acknowledges a frame by writing 0, which also lowers the interrupt line.
      c.intStatus = static_cast<uint32_t>(v);
      camUpdateInterruptLine(c);
      return 0;
    case CAM_REG_WIDTH:
      // Stored unchecked; camSlotSize refuses an unusable size when a slot is queued or filled. A
      // running camera keeps its viewfinder setting until the next start.
      c.width = static_cast<uint32_t>(v);
      XLOG_W("Capture width set as %u", c.width);
      return 0;
    case CAM_REG_HEIGHT:
      c.height = static_cast<uint32_t>(v);
      XLOG_W("Capture Height set as %u", c.height);
      return 0;
    case CAM_REG_ENQUEUE:
      return camEnqueueBufferBySlot(c, v);
    case CAM_REG_CONTROL_PAGE:
      camMapGuestMemory(c, whole, kCamControlPageSize, &c.controlPage, &c.controlPageIsAperture);
      return 0;
    case CAM_REG_FRAME_BUFFER:
      camMapGuestMemory(c, whole, kCamFrameBufferSize, &c.frameBuffer, &c.frameBufferIsAperture);
      return 0;
    case CAM_REG_MIRROR:
      c.mirror = static_cast<uint32_t>(v);
      return 0;
    default:
      XLOG_E("Cannot write IOMEM offset %ld", static_cast<long>(offset));
      return XERR_INVAL;
  }
}

void camPciReset() {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  // Apertures are released before their addresses are cleared below. Addresses that the back end
  // stored are not apertures and stay in place across the reset.
  if (c.machine) {
    if (c.controlPageIsAperture)
      c.machine->destroyGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), reinterpret_cast<void*>(c.controlPage));
    if (c.frameBufferIsAperture)
      c.machine->destroyGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), reinterpret_cast<void*>(c.frameBuffer));
  }
  if (c.controlPageIsAperture) c.controlPage = 0;
  if (c.frameBufferIsAperture) c.frameBuffer = 0;
  c.controlPageIsAperture = c.frameBufferIsAperture = false;
  // Queued slots point into the memory just released; completing one later would write into it.
  if (!c.queue.empty()) XLOG_I("Dropping %zu queued capture buffers at reset", c.queue.size());
  c.queue.clear();
}

// May still be false just after the guest has turned streaming on, until the posted start
// completes.
bool camIsStreaming() {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  return c.streaming;
}

// Gives -1 until camLibInit has attached the device.
int camGetDeviceIndex() {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  return c.deviceIndex;
}

size_t camGetQueuedRequestCount() {
  CamContext& c = camCtx();
  Lock lock(c.mutex);
  return c.queue.size();
}
