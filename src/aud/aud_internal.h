// State shared by the audio device's sources; not part of the module's interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "aud/aud.h"

// A stream opened by a wave back end; each back end derives its own.
struct AudWaveStream {
  virtual ~AudWaveStream() = default;
  AudWaveDir dir = AudWaveDir::Output;
};

// The buffer calls every wave back end answers alike: prepare marks the header; write (output) and
// addBuffer (input) check that the stream goes that way and the header was prepared, then hand the
// buffer to the back end's queue. Base is AudWaveBackend or an interface derived from it.
template <typename Base>
class AudWaveQueueing : public Base {
 public:
  int prepare(AudWaveStream* stream, AudWaveHeader* header) override {
    if (!stream || !header) return AUD_WAVE_INVALHANDLE;
    header->flags = AUD_WAVE_HDR_PREPARED;
    return 0;
  }
  int write(AudWaveStream* stream, AudWaveHeader* header) override {
    return enqueue(stream, header, AudWaveDir::Output);
  }
  int addBuffer(AudWaveStream* stream, AudWaveHeader* header) override {
    return enqueue(stream, header, AudWaveDir::Input);
  }

 protected:
  // Takes a checked, prepared buffer into the stream's queue (marking it with audWaveMarkQueued), or
  // returns the result that refuses it.
  virtual int queue(AudWaveStream* stream, AudWaveHeader* header) = 0;

 private:
  int enqueue(AudWaveStream* stream, AudWaveHeader* header, AudWaveDir dir) {
    if (!stream || !header || stream->dir != dir) return AUD_WAVE_INVALHANDLE;
    if (!(header->flags & AUD_WAVE_HDR_PREPARED)) return AUD_WAVE_UNPREPARED;
    return queue(stream, header);
  }
};

// A buffer entering a back end's queue: queued, not done, nothing recorded yet.
inline void audWaveMarkQueued(AudWaveHeader* header) {
  header->flags = (header->flags & ~AUD_WAVE_HDR_DONE) | AUD_WAVE_HDR_QUEUED;
  header->recorded = 0;
}
// A buffer leaving it, finished or given back: done, no longer queued.
inline void audWaveMarkDone(AudWaveHeader* header) {
  header->flags = (header->flags | AUD_WAVE_HDR_DONE) & ~AUD_WAVE_HDR_QUEUED;
}

// The host address of the shared area, or null while it is not mapped.
uint8_t* audSharedArea();
// Plain 32-bit stores and loads in the shared area; ignored while it is not mapped.
void audSharedWrite32(uint32_t offset, uint32_t value);
uint32_t audSharedRead32(uint32_t offset);

// Puts the calling thread in the real-time class for audio; logs the W lines with `who` when the
// system refuses.
void audRaiseThreadPriority(const char* who);

// A wake flag with its mutex and condition, as the engines' threads wait on.
struct AudWake {
  std::mutex mutex;
  std::condition_variable cond;
  bool flag = false;
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      flag = true;
    }
    cond.notify_all();
  }
  void waitAndClear() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return flag; });
    flag = false;
  }
};

// Decrements an in-device buffer count without going below zero: a late buffer after a forced stop
// must not leave the count negative.
inline void audCountDown(std::atomic<int>& count) {
  int v = count.load();
  while (v > 0 && !count.compare_exchange_weak(v, v - 1)) {
  }
}

// The ring geometry the guest asked for is refused when it would divide by zero or leave the ring.
bool audGeometryValid(const char* who, uint32_t bufferSize, uint32_t periodSize);

// Raises the interrupt with its cause only while none is outstanding; false (nothing written) while
// the guest has not yet acknowledged the previous one. Never waits.
bool audTryRaiseInterrupt(uint32_t cause);
// Called after each acknowledge: the capture engine raises the interrupt it could not raise before.
void audCaptureOnAcknowledge();
