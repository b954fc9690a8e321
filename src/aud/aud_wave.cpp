// The wave layer's shared parts: result codes, formats and the choice of back end.
#include <QCoreApplication>

#include "aud/aud_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_AUD;

int audWaveResultToXerr(int result) {
  switch (result) {
    case AUD_WAVE_OK: return 0;
    case AUD_WAVE_BADDEVICEID: return XERR_NXIO;
    case AUD_WAVE_ALLOCATED: return XERR_BUSY;
    case AUD_WAVE_NODRIVER: return XERR_NODEV;
    case AUD_WAVE_NOMEM: return XERR_NOMEM;
    case AUD_WAVE_BADFORMAT:
    case AUD_WAVE_SYNC: return XERR_INVAL;
    default: return XERR_NOENT;
  }
}

AudWaveFormat audWaveMakeFormat(uint32_t rate, uint32_t bits, uint32_t channels) {
  AudWaveFormat f;
  f.formatTag = 1;
  f.channels = static_cast<uint16_t>(channels);
  f.samplesPerSec = rate;
  f.blockAlign = static_cast<uint16_t>(channels * (bits / 8));
  f.avgBytesPerSec = rate * f.blockAlign;
  f.bitsPerSample = static_cast<uint16_t>(bits);
  return f;
}

namespace {
std::mutex& backendMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<AudWaveBackend>& backendSlot() {
  static auto* slot = new std::shared_ptr<AudWaveBackend>;
  return *slot;
}
}  // namespace

void audWaveSetBackend(std::shared_ptr<AudWaveBackend> backend) {
  std::lock_guard<std::mutex> lock(backendMutex());
  backendSlot() = std::move(backend);
}

std::shared_ptr<AudWaveBackend> audWaveGetBackend() {
  std::lock_guard<std::mutex> lock(backendMutex());
  std::shared_ptr<AudWaveBackend>& slot = backendSlot();
  if (!slot) {
    // Qt's audio needs the application's event loop; without one, or without any sound device,
    // the machine still runs with the Null back end and the guest's audio keeps its pace.
    if (QCoreApplication::instance()) {
      std::shared_ptr<AudWaveBackend> qt = audWaveCreateQtBackend();
      if (qt && qt->deviceCount(AudWaveDir::Output) > 0) slot = qt;
    }
    if (!slot) slot = audWaveCreateNullBackend();
    XLOG_I("audio back end: %s", slot->name());
  }
  return slot;
}
