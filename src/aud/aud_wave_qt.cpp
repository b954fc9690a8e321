// The Qt Multimedia wave back end: the host's real sound devices. Each stream feeds (or is fed by) a
// QIODevice that walks the queued wave buffers in place, so a buffer is finished exactly when the
// audio system has taken (or filled) all of its bytes. Qt's audio objects live on one thread of the
// back end with its own event loop; the engines' threads reach them through blocking calls.
#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioInput>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QIODevice>
#include <QThread>

#include <cstring>
#include <deque>
#include <functional>

#include "aud/aud_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_AUD;

namespace {

// Walks the queued buffers: the output reads from them, the input writes into them.
class QtBufferDevice : public QIODevice {
 public:
  QtBufferDevice(AudWaveDoneFn done, void* user) : done_(done), user_(user) {}

  bool isSequential() const override { return true; }

  void push(AudWaveHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(header);
  }

  // Gives every queued buffer back through the done callback.
  void flush() {
    std::deque<AudWaveHeader*> back;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      back.swap(queue_);
      offset_ = 0;
    }
    for (AudWaveHeader* h : back) finish(h);
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    qint64 copied = transfer(data, nullptr, maxSize);
    // An empty queue plays silence, so the stream keeps running between the guest's periods.
    if (copied < maxSize) std::memset(data + copied, 0, static_cast<size_t>(maxSize - copied));
    return maxSize;
  }

  qint64 writeData(const char* data, qint64 size) override {
    transfer(nullptr, data, size);
    return size;  // samples without a buffer to take them are dropped, as on a device with none queued
  }

 private:
  // Moves up to `size` bytes between the queued buffers and the audio system, in queue order: out of
  // the buffers into `played` (output), or from `recorded` into them (input). Each buffer emptied or
  // filled is finished after the lock is left. Returns the bytes moved.
  qint64 transfer(char* played, const char* recorded, qint64 size) {
    std::vector<AudWaveHeader*> finished;
    qint64 moved = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (moved < size && !queue_.empty()) {
        AudWaveHeader* h = queue_.front();
        qint64 n = std::min<qint64>(size - moved, h->length - offset_);
        if (played) {
          std::memcpy(played + moved, h->data + offset_, static_cast<size_t>(n));
        } else {
          std::memcpy(h->data + offset_, recorded + moved, static_cast<size_t>(n));
        }
        moved += n;
        offset_ += static_cast<uint32_t>(n);
        if (offset_ == h->length) {
          if (recorded) h->recorded = h->length;
          queue_.pop_front();
          offset_ = 0;
          finished.push_back(h);
        }
      }
    }
    for (AudWaveHeader* h : finished) finish(h);
    return moved;
  }

  void finish(AudWaveHeader* h) {
    audWaveMarkDone(h);
    done_(user_, h);
  }

  AudWaveDoneFn done_;
  void* user_;
  std::mutex mutex_;
  std::deque<AudWaveHeader*> queue_;
  uint32_t offset_ = 0;
};

struct QtStream : AudWaveStream {
  QAudioOutput* output = nullptr;
  QAudioInput* input = nullptr;
  QtBufferDevice* io = nullptr;
  std::atomic<bool> failed{false};  // the device went away (unplugged, server gone)
};

class QtBackend : public AudWaveQueueing<AudWaveBackend> {
 public:
  QtBackend() {
    thread_.setObjectName("lkv-audio-qt");
    context_.moveToThread(&thread_);
    thread_.start();
  }
  ~QtBackend() override {
    thread_.quit();
    thread_.wait();
  }

  const char* name() override { return "qt"; }

  int deviceCount(AudWaveDir dir) override { return static_cast<int>(QAudioDeviceInfo::availableDevices(mode(dir)).size()); }

  int open(AudWaveDir dir, int deviceId, const AudWaveFormat& format, AudWaveDoneFn done, void* user,
           AudWaveStream** stream) override {
    QList<QAudioDeviceInfo> devices = QAudioDeviceInfo::availableDevices(mode(dir));
    if (deviceId < kAudWaveDefaultDevice || deviceId >= devices.size()) return AUD_WAVE_BADDEVICEID;
    QAudioDeviceInfo info = deviceId == kAudWaveDefaultDevice
                                ? (dir == AudWaveDir::Output ? QAudioDeviceInfo::defaultOutputDevice()
                                                             : QAudioDeviceInfo::defaultInputDevice())
                                : devices.at(deviceId);
    if (info.isNull()) return AUD_WAVE_NODRIVER;
    if (format.formatTag != 1 || format.channels == 0 || format.bitsPerSample == 0 || format.samplesPerSec == 0) {
      return AUD_WAVE_BADFORMAT;
    }
    QAudioFormat f;
    f.setSampleRate(static_cast<int>(format.samplesPerSec));
    f.setChannelCount(format.channels);
    f.setSampleSize(format.bitsPerSample);
    f.setCodec("audio/pcm");
    f.setByteOrder(QAudioFormat::LittleEndian);
    f.setSampleType(format.bitsPerSample == 8 ? QAudioFormat::UnSignedInt : QAudioFormat::SignedInt);
    if (!info.isFormatSupported(f)) return AUD_WAVE_BADFORMAT;

    auto* s = new QtStream;
    s->dir = dir;
    int result = 0;
    call([&] {
      s->io = new QtBufferDevice(done, user);
      s->io->open(dir == AudWaveDir::Output ? QIODevice::ReadOnly : QIODevice::WriteOnly);
      if (dir == AudWaveDir::Output) {
        s->output = new QAudioOutput(info, f);
        QObject::connect(s->output, &QAudioOutput::stateChanged, [s](QAudio::State) {
          if (s->output->error() == QAudio::OpenError || s->output->error() == QAudio::FatalError) s->failed = true;
        });
        s->output->start(s->io);
        if (s->output->error() != QAudio::NoError) result = AUD_WAVE_NODRIVER;
      } else {
        s->input = new QAudioInput(info, f);
        QObject::connect(s->input, &QAudioInput::stateChanged, [s](QAudio::State) {
          if (s->input->error() == QAudio::OpenError || s->input->error() == QAudio::FatalError) s->failed = true;
        });
      }
    });
    if (result != 0) {
      close(s);
      return result;
    }
    *stream = s;
    return 0;
  }

  int start(AudWaveStream* stream) override {
    auto* s = static_cast<QtStream*>(stream);
    if (!s || !s->input) return AUD_WAVE_INVALHANDLE;
    int result = 0;
    call([&] {
      s->input->start(s->io);
      if (s->input->error() != QAudio::NoError) result = AUD_WAVE_NODRIVER;
    });
    return result;
  }

  int reset(AudWaveStream* stream) override {
    auto* s = static_cast<QtStream*>(stream);
    if (!s) return AUD_WAVE_INVALHANDLE;
    s->io->flush();
    return 0;
  }

  int close(AudWaveStream* stream) override {
    auto* s = static_cast<QtStream*>(stream);
    if (!s) return AUD_WAVE_INVALHANDLE;
    call([&] {
      if (s->output) s->output->stop();
      if (s->input) s->input->stop();
      delete s->output;
      delete s->input;
    });
    s->io->flush();
    call([&] { delete s->io; });
    delete s;
    return 0;
  }

  int setVolume(AudWaveStream* stream, uint32_t volume) override {
    auto* s = static_cast<QtStream*>(stream);
    if (!s || !s->output) return AUD_WAVE_INVALHANDLE;
    // One volume for both channels: the louder of the two.
    qreal v = std::max(volume & 0xFFFF, volume >> 16) / 65535.0;
    call([&] { s->output->setVolume(v); });
    return 0;
  }

  int getVolume(AudWaveStream* stream, uint32_t* volume) override {
    auto* s = static_cast<QtStream*>(stream);
    if (!s || !s->output || !volume) return AUD_WAVE_INVALHANDLE;
    qreal v = 0;
    call([&] { v = s->output->volume(); });
    uint32_t w = static_cast<uint32_t>(v * 65535.0 + 0.5);
    *volume = w | (w << 16);
    return 0;
  }

 private:
  static QAudio::Mode mode(AudWaveDir dir) { return dir == AudWaveDir::Output ? QAudio::AudioOutput : QAudio::AudioInput; }

  int queue(AudWaveStream* stream, AudWaveHeader* header) override {
    auto* s = static_cast<QtStream*>(stream);
    if (s->failed) return AUD_WAVE_NODRIVER;
    audWaveMarkQueued(header);
    s->io->push(header);
    return 0;
  }

  // Runs `fn` on the back end's thread and waits for it.
  void call(const std::function<void()>& fn) {
    if (QThread::currentThread() == &thread_) {
      fn();
      return;
    }
    QMetaObject::invokeMethod(&context_, fn, Qt::BlockingQueuedConnection);
  }

  QThread thread_;
  QObject context_;
};

}  // namespace

std::shared_ptr<AudWaveBackend> audWaveCreateQtBackend() {
  if (!QCoreApplication::instance()) {
    XLOG_W("%s: no Qt application, Qt audio is not available", "audWaveCreateQtBackend");
    return nullptr;
  }
  return std::make_shared<QtBackend>();
}
