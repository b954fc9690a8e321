// Synthetic cameras: the host-camera layer without hardware. Pictures are deterministic (colour bars
// or solid colours in turn) and arrive on the main thread after capture() returns, as a real image
// capture delivers them.
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QObject>
#include <QThread>
#include <QVideoFrame>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cam/cam.h"
#include "xpl/xpl.h"

// Plays the part of real cameras from in-memory descriptions. The host holds a list of them and
// gives each opened camera its own copy, from which the camera answers questions about sizes and
// settings. An image capture reads its camera's description, active flag and chosen size through a
// plain pointer, draws a frame and posts it to the Qt event queue. So the camera must outlive its
// captures, start() must come before capture(), and an event loop must run on the thread where the
// capture was made.
static constexpr int kLogTag = XLOG_TAG_CAM;

namespace {

// Atomic because createCamera() may run on any thread. Both counters only grow, so they are totals
// for the whole process, not per host.
std::atomic<int> g_camerasCreated{0};
std::atomic<int> g_camerasCreatedOffMain{0};

// Zero fields in the filter match anything. Frame rates are compared for equality, not as a range:
// a 5 to 30 setting passes a filter with maximum 30 but not one with maximum 15.
bool camSyntheticMatches(const CamViewfinderSetting& s, const CamViewfinderSetting& filter) {
  if (filter.resolution.width > 0 && !(s.resolution == filter.resolution)) return false;
  if (filter.pixelFormat != 0 && s.pixelFormat != filter.pixelFormat) return false;
  if (filter.minFrameRate > 0 && s.minFrameRate != filter.minFrameRate) return false;
  if (filter.maxFrameRate > 0 && s.maxFrameRate != filter.maxFrameRate) return false;
  return true;
}

QVideoFrame camSyntheticFrame(const CamSyntheticCamera& setup, CamSize size, uint64_t index) {
  // One unusable side replaces both, so 1280x0 also becomes 640x480.
  if (size.width <= 0 || size.height <= 0) size = {640, 480};
  if (setup.framePixelFormat != CAM_PIXEL_ARGB32 && setup.framePixelFormat != CAM_PIXEL_RGB32) {
    // A format the device does not take: plain bytes tagged with that format.
    const int stride = size.width * 2;
    QVideoFrame frame(stride * size.height, QSize(size.width, size.height), stride,
                      static_cast<QVideoFrame::PixelFormat>(setup.framePixelFormat));
    return frame;
  }
  QImage image(size.width, size.height,
               setup.framePixelFormat == CAM_PIXEL_RGB32 ? QImage::Format_RGB32 : QImage::Format_ARGB32);
  if (setup.pattern == CamSyntheticPattern::Solid) {
    // With three colours, pictures 0, 1, 2, 3 take colours 0, 1, 2, 0. The check for an empty list
    // also keeps the modulo from dividing by zero.
    const uint32_t colour = setup.colours.empty() ? 0xFF808080u : setup.colours[index % setup.colours.size()];
    image.fill(QColor::fromRgba(colour));
  } else {
    static constexpr uint32_t kBars[8] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00,
                                          0xFFFF00FF, 0xFFFF0000, 0xFF0000FF, 0xFF000000};
    for (int y = 0; y < size.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
      // As x stays below the width, the index stays within 0 to 7. At width 640 each bar is 80
      // pixels: x = 79 gives 632 / 640 = 0, x = 80 gives 1, x = 639 gives 7.
      for (int x = 0; x < size.width; ++x) row[x] = kBars[static_cast<int64_t>(x) * 8 / size.width];
    }
  }
  return QVideoFrame(image);
}

// Named early because capture and camera refer to each other; capture methods that look into the
// camera are defined after its class.
class CamSyntheticObject;

class CamSyntheticImageCapture : public CamHostImageCapture {
 public:
  explicit CamSyntheticImageCapture(CamSyntheticObject* camera) : camera_(camera) {}
  std::vector<CamSize> supportedResolutions() override;
  bool isCaptureToBufferSupported() override;
  void setCaptureToBuffer(std::function<void(int, const QVideoFrame&)> onImage,
                          std::function<void(const std::string&)> onError) override {
    onImage_ = std::move(onImage);
    onError_ = std::move(onError);
  }
  // Frames keep the pixel format of the camera's description, whatever is requested here.
  void setBufferFormatYuyv() override {}
  void capture() override;

 private:
  CamSyntheticObject* camera_;
  std::function<void(int, const QVideoFrame&)> onImage_;
  std::function<void(const std::string&)> onError_;
  int nextId_ = 1;
  // Advances only when a picture is made, unlike nextId_, so a refused capture uses up an id but
  // no colour.
  uint64_t pictures_ = 0;
  // Deliveries are posted to this object, so the ones still pending die with the capture.
  QObject receiver_;
};

class CamSyntheticObject : public CamHostCamera {
 public:
  explicit CamSyntheticObject(CamSyntheticCamera setup) : setup_(std::move(setup)) {}
  void setErrorHandler(std::function<void(const std::string&)> onError) override { onError_ = std::move(onError); }
  void load() override { loaded_ = true; }
  void unload() override { loaded_ = false; }
  void start() override { active_ = true; }
  void stop() override { active_ = false; }
  std::vector<CamSize> supportedViewfinderResolutions() override {
    std::vector<CamSize> out;
    // A size offered with several rates or formats is listed once, at its first position.
    for (const CamViewfinderSetting& s : setup_.viewfinderSettings)
      if (std::find(out.begin(), out.end(), s.resolution) == out.end()) out.push_back(s.resolution);
    return out;
  }
  std::vector<CamViewfinderSetting> supportedViewfinderSettings(const CamViewfinderSetting& filter) override {
    std::vector<CamViewfinderSetting> out;
    for (const CamViewfinderSetting& s : setup_.viewfinderSettings)
      if (camSyntheticMatches(s, filter)) out.push_back(s);
    return out;
  }
  void setViewfinderSettings(const CamViewfinderSetting& setting) override { selected_ = setting; }
  bool isStillCaptureSupported() override { return setup_.stillCaptureSupported; }
  void setStillCaptureMode() override {}
  std::unique_ptr<CamHostImageCapture> createImageCapture() override {
    return std::make_unique<CamSyntheticImageCapture>(this);
  }

  const CamSyntheticCamera& setup() const { return setup_; }
  bool active() const { return active_; }
  // A frame size in the description overrides the selected one, so a camera can deliver another
  // size than it was asked for. If neither is usable, camSyntheticFrame falls back to its default.
  CamSize pictureSize() const {
    return setup_.frameSize.width > 0 ? setup_.frameSize : selected_.resolution;
  }

 private:
  CamSyntheticCamera setup_;
  std::function<void(const std::string&)> onError_;
  CamViewfinderSetting selected_;
  bool loaded_ = false;
  bool active_ = false;
};

std::vector<CamSize> CamSyntheticImageCapture::supportedResolutions() {
  const CamSyntheticCamera& setup = camera_->setup();
  if (!setup.captureResolutions.empty()) return setup.captureResolutions;
  return camera_->supportedViewfinderResolutions();
}

bool CamSyntheticImageCapture::isCaptureToBufferSupported() { return camera_->setup().captureToBufferSupported; }

void CamSyntheticImageCapture::capture() {
  const int id = nextId_++;
  if (!camera_->active()) {
    // Unlike a picture, this error reaches the handler before capture() returns.
    if (onError_) onError_("camera not started");
    return;
  }
  // The picture is drawn now, so a stop() or a new size before delivery does not change it.
  QVideoFrame frame = camSyntheticFrame(camera_->setup(), camera_->pictureSize(), pictures_++);
  // The queued call holds its own copy of the handler, so replacing the handler later affects only
  // later captures.
  auto onImage = onImage_;
  // Queued explicitly: the default connection type would run the handler inside capture() when
  // both are on the same thread.
  QMetaObject::invokeMethod(&receiver_, [onImage, id, frame] {
    if (onImage) onImage(id, frame);
  }, Qt::QueuedConnection);
}

class CamSyntheticHost : public CamHost {
 public:
  explicit CamSyntheticHost(CamSyntheticSetup setup) : setup_(std::move(setup)) {}
  std::vector<CamHostDevice> availableCameras() override {
    std::vector<CamHostDevice> out;
    for (const CamSyntheticCamera& c : setup_.cameras) out.push_back(c.device);
    return out;
  }
  CamHostDevice defaultCamera() override { return setup_.cameras.empty() ? CamHostDevice{} : setup_.cameras[0].device; }
  std::unique_ptr<CamHostCamera> createCamera(const CamHostDevice& device) override {
    QCoreApplication* app = QCoreApplication::instance();
    // Counted before the lookup, so a request for an unknown name counts too.
    ++g_camerasCreated;
    // Without an application object there is no main thread to compare with, which counts as off
    // it. The camera is still created.
    if (!app || QThread::currentThread() != app->thread()) {
      ++g_camerasCreatedOffMain;
      XLOG_E("Camera object for %s made off the main thread", device.deviceName.c_str());
    }
    for (const CamSyntheticCamera& c : setup_.cameras)
      if (c.device.deviceName == device.deviceName) return std::make_unique<CamSyntheticObject>(c);
    XLOG_W("No host camera named \"%s\"", device.deviceName.c_str());
    return nullptr;
  }

 private:
  const CamSyntheticSetup setup_;  // fixed after construction, so any thread may read it
};

}  // namespace

// Names run from synthetic0 upwards, and a count of zero or less gives no cameras. Viewfinder
// settings are left for camCreateSyntheticHost to fill in.
CamSyntheticSetup camSyntheticDefaultSetup(int count) {
  CamSyntheticSetup setup;
  for (int i = 0; i < count; ++i) {
    CamSyntheticCamera c;
    c.device = {"synthetic" + std::to_string(i), "Synthetic Camera " + std::to_string(i)};
    setup.cameras.push_back(std::move(c));
  }
  return setup;
}

std::unique_ptr<CamHost> camCreateSyntheticHost(const CamSyntheticSetup& setup) {
  // Works on a copy, leaving the caller's setup as it was. Cameras that bring their own settings
  // keep exactly those.
  CamSyntheticSetup filled = setup;
  for (CamSyntheticCamera& c : filled.cameras) {
    if (c.viewfinderSettings.empty()) {
      c.viewfinderSettings.push_back({{640, 480}, 5, 30, CAM_PIXEL_RGB32});
      c.viewfinderSettings.push_back({{1280, 720}, 5, 30, CAM_PIXEL_RGB32});
    }
  }
  return std::make_unique<CamSyntheticHost>(std::move(filled));
}

int camSyntheticCamerasCreated() { return g_camerasCreated.load(); }
int camSyntheticCamerasCreatedOffMainThread() { return g_camerasCreatedOffMain.load(); }
