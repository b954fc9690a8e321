// Capture engine: hands periods of the capture ring to the host input, one wave buffer per period,
// and tells the guest about every filled period.
#include <thread>

#include "aud/aud_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_AUD;

namespace {

constexpr uint32_t kCaptureFlagIrq = 2;
constexpr int kCaptureBuffersInFlight = 2;

struct AudCapture {
  // Guards the input handle and the write position (command thread, capture thread, user interface).
  std::recursive_mutex inMutex;
  AudWaveStream* in = nullptr;
  std::shared_ptr<AudWaveBackend> backend;
  std::atomic<int> state{AUD_STATE_STOPPED};
  AudWake wake;
  uint32_t rate = 0, bits = 0, channels = 0;
  uint32_t bufferSize = 0, periodSize = 0, bps = 0, salign = 0, periods = 0;
  uint32_t writePos = 0;
  std::atomic<int> inDevice{0};
  std::atomic<int> deviceCount{0};
  std::atomic<int> selected{kAudWaveDefaultDevice};
  std::atomic<uint32_t> flags{0};
  // A period was filled since the last capture interrupt was raised.
  std::atomic<bool> irqOwed{false};
  bool threadStarted = false;
};

AudCapture& cap() {
  static AudCapture* c = new AudCapture;  // never freed: its thread runs for the life of the process
  return *c;
}

int queueCaptureBufferOnDevice();

void inputDone(void*, AudWaveHeader* header) {
  AudCapture& c = cap();
  audCountDown(c.inDevice);
  audSharedWrite32(AUD_SHM_CAPTURE_COUNTER, audSharedRead32(AUD_SHM_CAPTURE_COUNTER) + 1);
  c.irqOwed = true;
  c.wake.set();
  audSlabFree(header);
}

void audCaptureThreadEntry() {
  AudCapture& c = cap();
  audRaiseThreadPriority("audCaptureThreadEntry");
  for (;;) {
    // Woken by a filled period and by the guest's acknowledge.
    c.wake.waitAndClear();
    if (c.state != AUD_STATE_STARTED) {
      c.irqOwed = false;
      continue;
    }
    {
      // Several periods may have finished since the last wake-up, or none (an acknowledge): the
      // input is topped up to its buffers in flight, never beyond.
      std::lock_guard<std::recursive_mutex> lock(c.inMutex);
      while (c.state == AUD_STATE_STARTED && c.inDevice < kCaptureBuffersInFlight) {
        if (queueCaptureBufferOnDevice() != 0) break;
      }
    }
    // The interrupt is never waited for here: while the guest holds its acknowledge, the input is
    // still topped up, and the interrupt owed is raised on the wake-up that the acknowledge brings.
    if ((c.flags & kCaptureFlagIrq) && c.irqOwed.exchange(false) && !audTryRaiseInterrupt(AUD_IRQ_CAPTURE))
      c.irqOwed = true;
  }
}

void closeWaveInDevice() {
  AudCapture& c = cap();
  std::lock_guard<std::recursive_mutex> lock(c.inMutex);
  if (!c.in) return;
  if (c.state != AUD_STATE_STOPPED) {
    XLOG_W("%s: Got close in non-stopped state\n", "closeWaveInDevice");
    c.state = AUD_STATE_STOPPED;
    c.backend->reset(c.in);
  }
  int r = c.backend->close(c.in);
  if (r != 0) XLOG_E("waveInClose failed. Err = %d", r);
  c.in = nullptr;
  c.backend.reset();
}

// Opens device `deviceId` and makes it the input, closing the one it replaces. A wave result.
int openInput(int deviceId, uint32_t rate, uint32_t bits, uint32_t channels) {
  AudCapture& c = cap();
  c.rate = rate;
  c.bits = bits;
  c.channels = channels;
  std::shared_ptr<AudWaveBackend> backend = audWaveGetBackend();
  AudWaveStream* stream = nullptr;
  int r = backend->open(AudWaveDir::Input, deviceId, audWaveMakeFormat(rate, bits, channels), inputDone, nullptr,
                        &stream);
  if (r != 0) {
    XLOG_E("waveInOpen failed. MMErr = %d\n", r);
    return AUD_WAVE_NOMEM;
  }
  if (c.in) {
    int rc = c.backend->close(c.in);
    if (rc != 0) XLOG_E("waveInClose failed. Err = %d", rc);
  }
  c.in = stream;
  c.backend = std::move(backend);
  return 0;
}

int openAndStartDevice(uint32_t rate, uint32_t bits, uint32_t channels) {
  AudCapture& c = cap();
  std::lock_guard<std::recursive_mutex> lock(c.inMutex);
  int r = openInput(c.selected, rate, bits, channels);
  if (r != 0) return r;
  c.state = AUD_STATE_STOPPED;
  r = c.backend->start(c.in);
  if (r != 0) {
    XLOG_E("%s: waveInStart failed. Err = %d", "openAndStartDevice", r);
    closeWaveInDevice();
    return r;
  }
  return 0;
}

void captureRecover() {
  AudCapture& c = cap();
  std::lock_guard<std::recursive_mutex> lock(c.inMutex);
  if (!c.in || c.selected == kAudWaveDefaultDevice) return;
  if (openInput(kAudWaveDefaultDevice, 48000, 16, 2) == 0) {
    int r = c.backend->start(c.in);
    if (r != 0) {
      XLOG_E("waveInStart failed. Err = %d", r);
      closeWaveInDevice();
    }
  }
  c.selected = kAudWaveDefaultDevice;
  if (c.deviceCount > 0) audCaptureStart();
}

// Hands the period at the write position to the input; a wave result.
int queueCaptureBufferOnDevice() {
  AudCapture& c = cap();
  std::lock_guard<std::recursive_mutex> lock(c.inMutex);
  if (c.state != AUD_STATE_STARTED) return 0;
  if (c.bufferSize == 0) {
    XLOG_W("%s: capture started before a valid config", "queueCaptureBufferOnDevice");
    return AUD_WAVE_ERROR;
  }
  uint32_t pos = c.writePos;
  c.writePos = (c.writePos + c.periodSize) % c.bufferSize;
  if (!c.in) {
    XLOG_E("waveInAddBuffer failed. Err = %d", AUD_WAVE_INVALHANDLE);
    return AUD_WAVE_INVALHANDLE;
  }
  if (uint64_t{pos} + c.periodSize > kAudRingSize) {
    XLOG_W("%s: period at %u of %u bytes runs past the ring, not queued", "queueCaptureBufferOnDevice", pos,
           c.periodSize);
    return AUD_WAVE_ERROR;
  }
  uint8_t* ring = static_cast<uint8_t*>(audAllocShmemCaptureBuffer(kAudRingSize));
  if (!ring) return AUD_WAVE_ERROR;
  auto* header = static_cast<AudWaveHeader*>(audSlabAlloc(sizeof(AudWaveHeader)));
  if (!header) return AUD_WAVE_NOMEM;
  *header = AudWaveHeader{};
  header->data = ring + pos;
  header->length = c.periodSize;
  header->user = c.periodSize;
  ++c.inDevice;  // before the add: the input may fill it at once
  int r = c.backend->prepare(c.in, header);
  if (r == 0) r = c.backend->addBuffer(c.in, header);
  if (r != 0) {
    audCountDown(c.inDevice);
    audSlabFree(header);
    XLOG_E("waveInAddBuffer failed. Err = %d", r);
    captureRecover();
    return r;
  }
  return 0;
}

}  // namespace

int audCaptureInit() {
  AudCapture& c = cap();
  c.deviceCount = audWaveGetBackend()->deviceCount(AudWaveDir::Input);
  if (c.deviceCount == 0) {
    XLOG_W("No capture device present on the system\n");
    return XERR_NODEV;
  }
  audAllocShmemCaptureBuffer(kAudRingSize);
  audSharedWrite32(AUD_SHM_CAPTURE_COUNTER, 0);
  {
    std::lock_guard<std::recursive_mutex> lock(c.inMutex);
    if (!c.threadStarted) {
      std::thread(audCaptureThreadEntry).detach();
      c.threadStarted = true;
    }
  }
  if (openAndStartDevice(48000, 16, 2) != 0) XLOG_I("Failed to open capture device in init.");
  c.flags = kCaptureFlagIrq;
  return 0;
}

int audCaptureConfig(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t bufferSize, uint32_t periodSize,
                     uint32_t bps, uint32_t salign) {
  AudCapture& c = cap();
  if (c.deviceCount == 0) return XERR_NODEV;
  XLOG_I("%s: rate = %d bits = %d channels = %d pcm_buffer_size = %d pcm_period_size = %d pcm_bps = %d pcm_salign = "
         "%d\n",
         "audCaptureConfig", rate, bits, channels, bufferSize, periodSize, bps, salign);
  if (!audGeometryValid("audCaptureConfig", bufferSize, periodSize)) return XERR_INVAL;
  if (bufferSize / periodSize == 0) {
    XLOG_E("Failed to allocate/prepare audio capture buffers");
    return XERR_NOMEM;
  }
  audSharedWrite32(AUD_SHM_CAPTURE_COUNTER, 0);
  std::lock_guard<std::recursive_mutex> lock(c.inMutex);
  c.periodSize = periodSize;
  c.bps = bps;
  c.salign = salign;
  c.bufferSize = bufferSize;
  c.writePos = 0;
  c.periods = bufferSize / periodSize;
  if (c.in) {
    if (c.rate == rate && c.bits == bits && c.channels == channels) return 0;
    XLOG_I("Capture config changed - reopen device with new config\n");
    closeWaveInDevice();
  }
  return audWaveResultToXerr(openAndStartDevice(rate, bits, channels));
}

int audCaptureStart() {
  AudCapture& c = cap();
  if (c.deviceCount == 0) return XERR_NODEV;
  if (c.state != AUD_STATE_STOPPED) XLOG_W("%s: got start in non-stopped state", "audCaptureStart");
  c.state = AUD_STATE_STARTED;
  int r = queueCaptureBufferOnDevice();
  if (r == 0) r = queueCaptureBufferOnDevice();
  if (r == 0) {
    XLOG_I("CaptureStarted");
    return 0;
  }
  XLOG_E("audCaptureStart failed");
  return audWaveResultToXerr(r);
}

int audCaptureStop() {
  AudCapture& c = cap();
  if (c.deviceCount == 0) return XERR_NODEV;
  c.state = AUD_STATE_STOPPING;
  int result = 0;
  // As for playback: an input that keeps its buffers must not hold the command thread forever.
  int64_t deadline = xtimeSteadyUs() + kAudStopTimeoutUs;
  while (c.inDevice > 0) {
    if (xtimeSteadyUs() >= deadline) {
      XLOG_W("%s: %d buffers not returned by the input in time, resetting it", "audCaptureStop", c.inDevice.load());
      std::lock_guard<std::recursive_mutex> lock(c.inMutex);
      if (c.in) c.backend->reset(c.in);
      c.inDevice = 0;
      result = XERR_TIMEDOUT;
      break;
    }
    xtimeSleepUs(5000);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(c.inMutex);
    c.writePos = 0;
  }
  c.state = AUD_STATE_STOPPED;
  XLOG_I("CaptureStopped");
  return result;
}

void audCaptureSetDeviceId(int deviceId) {
  AudCapture& c = cap();
  std::lock_guard<std::recursive_mutex> lock(c.inMutex);
  if (c.in && deviceId != c.selected) {
    if (openInput(deviceId, 48000, 16, 2) == 0) {
      int r = c.backend->start(c.in);
      if (r != 0) {
        XLOG_E("waveInStart failed. Err = %d", r);
        closeWaveInDevice();
      }
    }
  }
  c.selected = deviceId;
}

void audCaptureOnAcknowledge() { cap().wake.set(); }

int audCaptureGetDeviceId() { return cap().selected; }
int audCaptureGetState() { return cap().state; }
