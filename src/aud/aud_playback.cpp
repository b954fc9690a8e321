// Playback engine: hands the periods the guest writes into the playback ring to the host output, one
// wave buffer per period, and tells the guest about every played period.
#include <thread>

#include "aud/aud_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_AUD;

namespace {

struct AudPlayback {
  // Guards the output handle: the command thread, the player's stop sequence and the user
  // interface's device choice all use it, and a handle must never be closed under a writer.
  std::recursive_mutex outMutex;
  AudWaveStream* out = nullptr;
  std::shared_ptr<AudWaveBackend> backend;  // the back end that opened `out`
  std::atomic<int> state{AUD_STATE_STOPPED};
  AudWake wake;
  uint32_t rate = 0, bits = 0, channels = 0;
  uint32_t bufferSize = 0, periodSize = 0, bps = 0, salign = 0, periods = 0;
  std::mutex ringMutex;
  uint32_t writePos = 0, readPos = 0, queued = 0;
  std::atomic<int> inDevice{0};
  std::atomic<int> deviceCount{0};
  std::atomic<int> selected{kAudWaveDefaultDevice};
  bool threadStarted = false;
};

AudPlayback& pb() {
  static AudPlayback* p = new AudPlayback;  // never freed: its thread runs for the life of the process
  return *p;
}

void audPlaybackThreadEntry() {
  xthrSetName("aud-playback");
  AudPlayback& p = pb();
  audRaiseThreadPriority("audPlaybackThreadEntry");
  for (;;) {
    p.wake.waitAndClear();
    if (p.state == AUD_STATE_STARTED) audRaiseInterrupt(AUD_IRQ_PLAYBACK);
  }
}

void outputDone(void*, AudWaveHeader* header) {
  AudPlayback& p = pb();
  audCountDown(p.inDevice);
  audSharedWrite32(AUD_SHM_PLAYBACK_COUNTER, audSharedRead32(AUD_SHM_PLAYBACK_COUNTER) + 1);
  p.wake.set();
  audSlabFree(header);
}

// Steps 1-3 of playback init, also run by the recovery after a failed write.
int playbackInitSteps() {
  AudPlayback& p = pb();
  p.deviceCount = audWaveGetBackend()->deviceCount(AudWaveDir::Output);
  if (p.deviceCount == 0) {
    XLOG_W("No playback device present on the system\n");
    return XERR_NODEV;
  }
  audSharedWrite32(AUD_SHM_PLAYBACK_COUNTER, 0);
  // One thread serves every init: a second one would only compete for the same wake flag.
  std::lock_guard<std::recursive_mutex> lock(p.outMutex);
  if (!p.threadStarted) {
    std::thread(audPlaybackThreadEntry).detach();
    p.threadStarted = true;
  }
  return 0;
}

// Opens an output with the current format; the caller decides what becomes of the previous one.
int openWaveOutDevice(int deviceId, AudWaveStream** stream, std::shared_ptr<AudWaveBackend>* owner) {
  AudPlayback& p = pb();
  AudWaveFormat format = audWaveMakeFormat(p.rate, p.bits, p.channels);
  XLOG_D("Opening waveOut device");
  std::shared_ptr<AudWaveBackend> backend = audWaveGetBackend();
  int r = backend->open(AudWaveDir::Output, deviceId, format, outputDone, nullptr, stream);
  if (r != 0) {
    XLOG_E("waveOutOpen failed. Err = %d\n", r);
    return r;
  }
  XLOG_D("waveOut Opened");
  *owner = backend;
  int v = backend->setVolume(*stream, 0xFFFFFFFFu);
  if (v != 0) {
    XLOG_I("waveOutSetVolume failed. Err = %d", v);
    uint32_t volume = 0;
    v = backend->getVolume(*stream, &volume);
    if (v != 0) XLOG_I("waveOutGetVolume failed. Err = %d", v);
    else XLOG_E("Current WaveOut device volume = 0x%x", volume);
  }
  return 0;
}

// Makes `stream` the output and closes the one it replaces (caller holds outMutex).
void replaceOutput(AudWaveStream* stream, std::shared_ptr<AudWaveBackend> owner) {
  AudPlayback& p = pb();
  AudWaveStream* old = p.out;
  std::shared_ptr<AudWaveBackend> oldOwner = p.backend;
  p.out = stream;
  p.backend = std::move(owner);
  if (old) {
    int r = oldOwner->close(old);
    if (r != 0) XLOG_E("waveOutClose failed. Err = %d", r);
  }
}

void closeWaveOutDevice() {
  AudPlayback& p = pb();
  std::lock_guard<std::recursive_mutex> lock(p.outMutex);
  if (!p.out) return;
  if (p.state != AUD_STATE_STOPPED) {
    XLOG_W("%s: Got close in non-stopped state\n", "closeWaveOutDevice");
    p.state = AUD_STATE_STOPPED;
    p.backend->reset(p.out);
  }
  int r = p.backend->close(p.out);
  if (r != 0) XLOG_E("waveOutClose failed. Err = %d", r);
  p.out = nullptr;
  p.backend.reset();
}

void playbackRecover() {
  AudPlayback& p = pb();
  if (playbackInitSteps() != 0) return;
  std::lock_guard<std::recursive_mutex> lock(p.outMutex);
  if (p.out && p.selected != kAudWaveDefaultDevice) {
    AudWaveStream* stream = nullptr;
    std::shared_ptr<AudWaveBackend> owner;
    if (openWaveOutDevice(kAudWaveDefaultDevice, &stream, &owner) == 0) replaceOutput(stream, std::move(owner));
  }
  p.selected = kAudWaveDefaultDevice;
}

// Hands every queued period to the output; a wave result.
int writeDirtyBuffersToDevice() {
  AudPlayback& p = pb();
  std::lock_guard<std::recursive_mutex> lock(p.outMutex);
  int result = 0;
  for (;;) {
    uint32_t pos;
    {
      std::lock_guard<std::mutex> ring(p.ringMutex);
      if (p.state == AUD_STATE_STOPPED || p.queued == 0) return result;
      pos = p.readPos;
      p.readPos = (p.readPos + p.periodSize) % p.bufferSize;
      --p.queued;
    }
    if (p.state == AUD_STATE_STOPPING) return result;
    if (!p.out) {
      XLOG_D("no output open, period at %u not played", pos);
      continue;
    }
    if (uint64_t{pos} + p.periodSize > kAudRingSize) {
      XLOG_W("%s: period at %u of %u bytes runs past the ring, dropped", "writeDirtyBuffersToDevice", pos,
             p.periodSize);
      continue;
    }
    uint8_t* ring = static_cast<uint8_t*>(audAllocShmemPlaybackBuffer(kAudRingSize));
    if (!ring) return result;
    auto* header = static_cast<AudWaveHeader*>(audSlabAlloc(sizeof(AudWaveHeader)));
    if (!header) return AUD_WAVE_NOMEM;
    *header = AudWaveHeader{};
    header->data = ring + pos;
    header->length = p.periodSize;
    header->user = p.periodSize;
    // Counted before the write: the device may finish the buffer before write returns.
    ++p.inDevice;
    int r = p.backend->prepare(p.out, header);
    if (r == 0) r = p.backend->write(p.out, header);
    if (r != 0) {
      audCountDown(p.inDevice);
      audSlabFree(header);
      XLOG_E("waveOutWrite failed. Err = %d", r);
      playbackRecover();
      return r;
    }
  }
}

}  // namespace

int audPlaybackInit() { return playbackInitSteps(); }

int audPlaybackConfig(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t bufferSize, uint32_t periodSize,
                      uint32_t bps, uint32_t salign) {
  AudPlayback& p = pb();
  if (p.deviceCount == 0) return XERR_NODEV;
  XLOG_I("%s: rate = %d bits = %d channels = %d pcm_buffer_size = %d pcm_period_size = %d pcm_bps = %d pcm_salign = "
         "%d\n",
         "audPlaybackConfig", rate, bits, channels, bufferSize, periodSize, bps, salign);
  if (!audGeometryValid("audPlaybackConfig", bufferSize, periodSize)) return XERR_INVAL;
  if (periodSize > bufferSize) {
    XLOG_E("%s: pcm_period_size %u is larger than pcm_buffer_size %u", "audPlaybackConfig", periodSize, bufferSize);
    return XERR_INVAL;
  }
  audSharedWrite32(AUD_SHM_PLAYBACK_COUNTER, 0);
  std::lock_guard<std::recursive_mutex> lock(p.outMutex);
  {
    std::lock_guard<std::mutex> ring(p.ringMutex);
    p.bps = bps;
    p.salign = salign;
    p.bufferSize = bufferSize;
    p.periodSize = periodSize;
    p.periods = bufferSize / periodSize;
    // Positions of the old geometry mean nothing in the new one.
    p.readPos %= bufferSize;
    p.writePos %= bufferSize;
    if (p.queued > p.periods) p.queued = p.periods;
  }
  if (p.out) {
    if (p.rate == rate && p.bits == bits && p.channels == channels) return 0;
    XLOG_I("Playback config changed - reopen device with new config\n");
    closeWaveOutDevice();
  }
  p.rate = rate;
  p.bits = bits;
  p.channels = channels;
  AudWaveStream* stream = nullptr;
  std::shared_ptr<AudWaveBackend> owner;
  int r = openWaveOutDevice(p.selected, &stream, &owner);
  if (r == 0) replaceOutput(stream, std::move(owner));
  return audWaveResultToXerr(r);
}

int audPlaybackStart() {
  AudPlayback& p = pb();
  if (p.deviceCount == 0) return XERR_NODEV;
  if (p.state != AUD_STATE_STOPPED) XLOG_W("%s: got start in non-stopped state", "audPlaybackStart");
  p.state = AUD_STATE_STARTED;
  int r = p.bufferSize ? writeDirtyBuffersToDevice() : 0;
  XLOG_I("PlaybackStarted");
  return audWaveResultToXerr(r);
}

int audPlaybackStream(uint32_t size, uint32_t offset) {
  (void)offset;
  AudPlayback& p = pb();
  if (p.deviceCount == 0) return XERR_NODEV;
  {
    std::lock_guard<std::mutex> ring(p.ringMutex);
    if (p.bufferSize == 0) {
      XLOG_W("%s: stream before a valid config, ignored", "audPlaybackStream");
      return XERR_INVAL;
    }
    if (size != p.periodSize) {
      XLOG_I("%s: buffer size %d does not match pcm_period_size %d", "audPlaybackStream", size, p.periodSize);
    }
    if (p.queued == p.periods) {
      XLOG_I("Dropping playback data: offset %d, size %d\n", p.readPos, size);
      p.readPos = (p.readPos + size) % p.bufferSize;
      --p.queued;
    }
    p.writePos = (p.writePos + size) % p.bufferSize;
    ++p.queued;
  }
  return audWaveResultToXerr(writeDirtyBuffersToDevice());
}

int audPlaybackStop() {
  AudPlayback& p = pb();
  if (p.deviceCount == 0) return XERR_NODEV;
  p.state = AUD_STATE_STOPPING;
  int result = 0;
  // A device that lost its buffers must not hold the guest's command thread or the player's stop
  // sequence forever: after the time-out the device is reset and the buffers are given up.
  int64_t deadline = xtimeSteadyUs() + kAudStopTimeoutUs;
  while (p.inDevice > 0) {
    if (xtimeSteadyUs() >= deadline) {
      XLOG_W("%s: %d buffers not returned by the output in time, resetting it", "audPlaybackStop",
             p.inDevice.load());
      std::lock_guard<std::recursive_mutex> lock(p.outMutex);
      if (p.out) p.backend->reset(p.out);
      p.inDevice = 0;
      result = XERR_TIMEDOUT;
      break;
    }
    xtimeSleepUs(5000);
  }
  {
    std::lock_guard<std::mutex> ring(p.ringMutex);
    if (p.queued != 0) XLOG_W("DataBufQ should have been empty by this time\n");
    p.writePos = p.readPos = p.queued = 0;
  }
  p.state = AUD_STATE_STOPPED;
  XLOG_I("PlaybackStopped");
  return result;
}

void audPlaybackSetDeviceId(int deviceId) {
  AudPlayback& p = pb();
  std::lock_guard<std::recursive_mutex> lock(p.outMutex);
  if (p.out && deviceId != p.selected) {
    AudWaveStream* stream = nullptr;
    std::shared_ptr<AudWaveBackend> owner;
    if (openWaveOutDevice(deviceId, &stream, &owner) == 0) replaceOutput(stream, std::move(owner));
  }
  p.selected = deviceId;
}

int audPlaybackGetDeviceId() { return pb().selected; }
int audPlaybackGetState() { return pb().state; }
