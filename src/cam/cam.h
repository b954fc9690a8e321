// Camera device "lkvcamera": gives the guest a camera. The guest's driver programs a small register
// window and receives pictures in guest memory: two frame slots of packed YUYV 4:2:2, each announced
// by a status word in a control page and by the device interrupt.
//
// On the host the pictures come from a host camera behind a small layer (CamHost): the Qt Multimedia
// cameras of the computer, or a synthetic camera with deterministic pictures for tests and machines
// without one. Camera objects live on the application's main thread: the register handlers run on
// the VM engine's threads and post every camera operation there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QVideoFrame;
class QImage;
class VmmgrMachine;

// ---- Device facts --------------------------------------------------------------------------------

inline constexpr uint32_t kCamPciId = 0xB5741002;  // vendor id 0x1002 (low half), device id 0xB574
inline constexpr uint64_t kCamRegWindowSize = 64;
inline constexpr uint64_t kCamControlPageSize = 4096;
inline constexpr uint64_t kCamFrameBufferSize = 0x384000;  // two 1280x720 YUYV slots
inline constexpr uint32_t kCamMaxPixels = 921600;          // width x height of one slot at most
inline constexpr int kCamFramesPerSecond = 30;
// How long a register read waits for the main thread to answer a camera query.
inline constexpr int kCamMainThreadWaitMs = 2000;

enum : int64_t {
  CAM_REG_CONTROL = 0x00,
  CAM_REG_INT_STATUS = 0x08,
  CAM_REG_WIDTH = 0x10,
  CAM_REG_HEIGHT = 0x18,
  CAM_REG_ENQUEUE = 0x20,
  CAM_REG_CONTROL_PAGE = 0x28,
  CAM_REG_FRAME_BUFFER = 0x30,  // write: frame-buffer address; read: the default camera's widest width
  CAM_REG_MIRROR = 0x38,
};

enum : uint32_t {
  CAM_CONTROL_IRQ_ENABLE = 1u << 0,
  CAM_CONTROL_STREAMING = 1u << 1,
  CAM_INT_FRAME_DONE = 1u << 0,
};

// Slot status words in the control page.
enum : uint32_t { CAM_SLOT_QUEUED = 0, CAM_SLOT_DONE = 1 };

// The multimedia library's pixel-format numbers the device cares about.
enum : int { CAM_PIXEL_ARGB32 = 1, CAM_PIXEL_RGB32 = 3, CAM_PIXEL_BGR24 = 11 };

// Bytes of one frame slot: width x height x 2 rounded up to whole pages; 0 for a capture size whose
// two slots would not fit in the frame buffer (or an empty one).
uint32_t camSlotSize(uint32_t width, uint32_t height);

// ---- Host-camera layer ---------------------------------------------------------------------------

struct CamHostDevice {
  std::string deviceName;   // stable id, matched against the instance property "camera_device"
  std::string description;  // human-readable name
};

struct CamSize {
  int width = 0;
  int height = 0;
  bool operator==(const CamSize&) const = default;
};

// One viewfinder setting. In a filter, zero fields match anything.
struct CamViewfinderSetting {
  CamSize resolution;
  double minFrameRate = 0;
  double maxFrameRate = 0;
  int pixelFormat = 0;
};

// A camera's image capture (still pictures into a buffer).
class CamHostImageCapture {
 public:
  virtual ~CamHostImageCapture() = default;
  virtual std::vector<CamSize> supportedResolutions() = 0;
  virtual bool isCaptureToBufferSupported() = 0;
  // Sets the buffer as destination; pictures arrive on the main thread through onImage.
  virtual void setCaptureToBuffer(std::function<void(int id, const QVideoFrame& frame)> onImage,
                                  std::function<void(const std::string& error)> onError) = 0;
  virtual void setBufferFormatYuyv() = 0;
  virtual void capture() = 0;
};

// One camera object. Created, used and destroyed on the main thread only.
class CamHostCamera {
 public:
  virtual ~CamHostCamera() = default;
  virtual void setErrorHandler(std::function<void(const std::string& error)> onError) = 0;
  virtual void load() = 0;
  virtual void unload() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual std::vector<CamSize> supportedViewfinderResolutions() = 0;
  virtual std::vector<CamViewfinderSetting> supportedViewfinderSettings(const CamViewfinderSetting& filter) = 0;
  virtual void setViewfinderSettings(const CamViewfinderSetting& setting) = 0;
  virtual bool isStillCaptureSupported() = 0;
  virtual void setStillCaptureMode() = 0;
  virtual std::unique_ptr<CamHostImageCapture> createImageCapture() = 0;
};

// The host's cameras. availableCameras and defaultCamera may be called on any thread.
class CamHost {
 public:
  virtual ~CamHost() = default;
  virtual std::vector<CamHostDevice> availableCameras() = 0;
  // The host's default camera; an empty device name when there is none.
  virtual CamHostDevice defaultCamera() = 0;
  virtual std::unique_ptr<CamHostCamera> createCamera(const CamHostDevice& device) = 0;
};

// The computer's cameras through Qt Multimedia.
std::unique_ptr<CamHost> camCreateQtHost();

// Synthetic cameras: deterministic pictures without hardware.
enum class CamSyntheticPattern {
  ColourBars,  // eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black
  Solid,       // one colour per picture, taken in turn from `colours`
};

struct CamSyntheticCamera {
  CamHostDevice device;
  std::vector<CamViewfinderSetting> viewfinderSettings;  // default: 640x480 and 1280x720 at 5..30 fps, RGB32
  std::vector<CamSize> captureResolutions;               // default: the viewfinder resolutions
  bool stillCaptureSupported = true;
  bool captureToBufferSupported = true;
  CamSyntheticPattern pattern = CamSyntheticPattern::ColourBars;
  std::vector<uint32_t> colours;  // 0xAARRGGBB, for the solid pattern
  CamSize frameSize;              // size of the pictures; zero: the selected viewfinder resolution
  int framePixelFormat = CAM_PIXEL_ARGB32;
};

struct CamSyntheticSetup {
  std::vector<CamSyntheticCamera> cameras;  // the first is the default camera
};

// A setup of `count` colour-bar cameras named "synthetic0", "synthetic1", ...
CamSyntheticSetup camSyntheticDefaultSetup(int count);
std::unique_ptr<CamHost> camCreateSyntheticHost(const CamSyntheticSetup& setup);
// Camera objects the synthetic hosts of this process made, and how many of them were made on a
// thread other than the application's main thread (which must never happen).
int camSyntheticCamerasCreated();
int camSyntheticCamerasCreatedOffMainThread();

// ---- Module --------------------------------------------------------------------------------------

// Called on the main thread each time capture starts: (description of the chosen camera, number of
// host cameras, an empty text, every camera's largest viewfinder height joined by ",", the requested
// height as decimal text).
using CamCaptureStartFn = std::function<void(const std::string& description, int cameraCount,
                                             const std::string& info, const std::string& maxHeights,
                                             const std::string& requestedHeight)>;

// The host-camera layer the device uses. Set before camLibInit to choose one; when none is set,
// camLibInit takes the synthetic cameras if the environment variable LKV_CAMERA_SYNTHETIC holds a
// count above 0, else the Qt Multimedia cameras.
void camSetHost(std::unique_ptr<CamHost> host);
// Where the guest display's orientation comes from (0 natural, 1 to 3 turned). The player core hands
// its orientation getter here; without one the display counts as natural.
void camSetOrientationFn(std::function<int()> getOrientation);

// Appends the device to the machine, reads "camera_device" of the instance and keeps the callback.
void camLibInit(VmmgrMachine* machine, CamCaptureStartFn onCaptureStart);
// Main thread: stores the camera's device name; while streaming restarts capture with it.
void camSetDeviceName(const std::string& deviceName);

// -1 when the host has no camera; else posts the start to the main thread and returns 0.
int camBeginCapture(int width, int height, int fps);
void camEndCapture();
void camEnqueueBuffer(uint8_t* frame, uint32_t slotSize, uint32_t* status, uint32_t slot);
// Main thread, with the camera object made: 0, or -1 when no viewfinder setting fits.
int camStartCamera(int width, int height, int fps);
void camStopCamera();
// Main thread: the camera's widest viewfinder resolution (0x0 when it has none).
CamSize camGetMaxResolution(const CamHostDevice& camera);
bool camIsCaptureResolutionSupported(const CamHostDevice& camera, int width, int height);
// Main thread: one captured picture.
void camOnImageAvailable(int id, const QVideoFrame& frame);

// The descriptor's callbacks: 0, or XERR_INVAL for a refused access.
int camPciRead(int64_t offset, void* value, uint32_t size);
int camPciWrite(int64_t offset, const void* value, uint32_t size);
void camPciReset();

// State queries for diagnostics and tests.
bool camIsStreaming();
int camGetDeviceIndex();
size_t camGetQueuedRequestCount();

// Converts a 32-bit B,G,R,A image of width x height (rows `stride` bytes apart) into YUYV rows of
// width x 2 bytes (BT.601, limited range). With `flipRows` the image's first row becomes the last.
// An odd last pixel is written as its Y and the U of its own colour.
void camConvertToYuyv(const uint8_t* image, int width, int height, int stride, uint8_t* out, bool flipRows);
// The picture the device writes for a frame of the host: fitted to width x height, mirrored when
// asked, and for a turned display the centre portrait region turned and stretched back. The result
// is a 32-bit image of exactly width x height (a null image for an empty size).
QImage camPrepareImage(const QImage& frame, int width, int height, bool mirror, int orientation);
