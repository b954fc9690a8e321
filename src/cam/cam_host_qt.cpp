// The computer's cameras through Qt Multimedia.
#include <QCamera>
#include <QCameraImageCapture>
#include <QCameraInfo>
#include <QCameraViewfinderSettings>
#include <QVideoFrame>

#include "cam/cam.h"
#include "xpl/xpl.h"

// Puts Qt Multimedia's camera classes behind the CamHost interfaces, translating sizes and
// settings between the two. Control runs from the host, which lists devices and opens one by
// device name, to a camera object that owns the QCamera, and on to an image capture built on that
// same QCamera. Pictures and errors travel back as Qt signals that call the handlers the caller
// supplied. Because a capture works on its camera's QCamera, it has to be destroyed before that
// camera.
static constexpr int kLogTag = XLOG_TAG_CAM;

namespace {

std::vector<CamSize> camSizesFromQt(const QList<QSize>& sizes) {
  std::vector<CamSize> out;
  out.reserve(static_cast<size_t>(sizes.size()));
  for (const QSize& s : sizes) out.push_back({s.width(), s.height()});
  return out;
}

// Fields at zero stay unset in the Qt object, which Qt takes as no constraint in a filter and as
// its own choice when applied. A setting of 640x480 with only a maximum rate of 30 fixes the size
// and the upper rate, nothing else.
QCameraViewfinderSettings camSettingToQt(const CamViewfinderSetting& setting) {
  QCameraViewfinderSettings s;
  if (setting.resolution.width > 0 && setting.resolution.height > 0)
    s.setResolution(setting.resolution.width, setting.resolution.height);
  if (setting.minFrameRate > 0) s.setMinimumFrameRate(setting.minFrameRate);
  if (setting.maxFrameRate > 0) s.setMaximumFrameRate(setting.maxFrameRate);
  if (setting.pixelFormat != 0) s.setPixelFormat(static_cast<QVideoFrame::PixelFormat>(setting.pixelFormat));
  return s;
}

// Fields Qt has not set come out as zero or negative, which camSettingToQt skips again, so a
// setting read here can be handed back with the same meaning.
CamViewfinderSetting camSettingFromQt(const QCameraViewfinderSettings& s) {
  CamViewfinderSetting out;
  out.resolution = {s.resolution().width(), s.resolution().height()};
  out.minFrameRate = s.minimumFrameRate();
  out.maxFrameRate = s.maximumFrameRate();
  out.pixelFormat = static_cast<int>(s.pixelFormat());
  return out;
}

class CamQtImageCapture : public CamHostImageCapture {
 public:
  explicit CamQtImageCapture(QCamera* camera) : capture_(camera) {}
  std::vector<CamSize> supportedResolutions() override { return camSizesFromQt(capture_.supportedResolutions()); }
  bool isCaptureToBufferSupported() override {
    return capture_.isCaptureDestinationSupported(QCameraImageCapture::CaptureToBuffer);
  }
  // The handlers are copied into the connections and live as long as those do. No receiver object
  // is given, so they run directly on the thread that emits the signal. Each call adds
  // connections: after a second one both sets of handlers would fire.
  void setCaptureToBuffer(std::function<void(int, const QVideoFrame&)> onImage,
                          std::function<void(const std::string&)> onError) override {
    capture_.setCaptureDestination(QCameraImageCapture::CaptureToBuffer);
    QObject::connect(&capture_, &QCameraImageCapture::imageAvailable,
                     [onImage](int id, const QVideoFrame& frame) { onImage(id, frame); });
    // In Qt, error is both a getter and this signal, so the overload has to be spelled out.
    QObject::connect(&capture_, QOverload<int, QCameraImageCapture::Error, const QString&>::of(&QCameraImageCapture::error),
                     [onError](int, QCameraImageCapture::Error, const QString& text) { onError(text.toStdString()); });
  }
  void setBufferFormatYuyv() override { capture_.setBufferFormat(QVideoFrame::Format_YUYV); }
  void capture() override { capture_.capture(); }

 private:
  QCameraImageCapture capture_;
};

class CamQtCamera : public CamHostCamera {
 public:
  explicit CamQtCamera(const QCameraInfo& info) : camera_(info) {}
  void setErrorHandler(std::function<void(const std::string&)> onError) override {
    // The lambda may hold this because camera_ is a member and its connections end with it.
    QObject::connect(&camera_, &QCamera::errorOccurred,
                     [this, onError](QCamera::Error) { onError(camera_.errorString().toStdString()); });
  }
  void load() override { camera_.load(); }
  void unload() override { camera_.unload(); }
  void start() override { camera_.start(); }
  void stop() override { camera_.stop(); }
  std::vector<CamSize> supportedViewfinderResolutions() override {
    return camSizesFromQt(camera_.supportedViewfinderResolutions());
  }
  std::vector<CamViewfinderSetting> supportedViewfinderSettings(const CamViewfinderSetting& filter) override {
    std::vector<CamViewfinderSetting> out;
    for (const QCameraViewfinderSettings& s : camera_.supportedViewfinderSettings(camSettingToQt(filter)))
      out.push_back(camSettingFromQt(s));
    return out;
  }
  void setViewfinderSettings(const CamViewfinderSetting& setting) override {
    camera_.setViewfinderSettings(camSettingToQt(setting));
  }
  bool isStillCaptureSupported() override { return camera_.isCaptureModeSupported(QCamera::CaptureStillImage); }
  void setStillCaptureMode() override { camera_.setCaptureMode(QCamera::CaptureStillImage); }
  std::unique_ptr<CamHostImageCapture> createImageCapture() override {
    return std::make_unique<CamQtImageCapture>(&camera_);
  }

 private:
  QCamera camera_;
};

class CamQtHost : public CamHost {
 public:
  std::vector<CamHostDevice> availableCameras() override {
    std::vector<CamHostDevice> out;
    for (const QCameraInfo& info : QCameraInfo::availableCameras())
      out.push_back({info.deviceName().toStdString(), info.description().toStdString()});
    return out;
  }
  CamHostDevice defaultCamera() override {
    const QCameraInfo info = QCameraInfo::defaultCamera();
    if (info.isNull()) return {};
    return {info.deviceName().toStdString(), info.description().toStdString()};
  }
  // Lists the cameras afresh, so one unplugged since availableCameras() yields null. The match is
  // on the device name, as two cameras of one model can share a description.
  std::unique_ptr<CamHostCamera> createCamera(const CamHostDevice& device) override {
    for (const QCameraInfo& info : QCameraInfo::availableCameras())
      if (info.deviceName().toStdString() == device.deviceName) return std::make_unique<CamQtCamera>(info);
    XLOG_W("No host camera named \"%s\"", device.deviceName.c_str());
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<CamHost> camCreateQtHost() { return std::make_unique<CamQtHost>(); }
