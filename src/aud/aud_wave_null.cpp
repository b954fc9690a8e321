// The Null wave back end: devices without sound hardware. An output finishes each buffer once the
// buffer's length in time has passed on the xtime clock; an input fills each buffer with a tone at
// the same pace. Faults injected per device let the engines' recovery paths run without hardware.
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "aud/aud_internal.h"
#include "xpl/xpl.h"

// Simulates sound devices with timers. Opening a stream validates the format, copies the fault set
// for that device and starts one worker thread per stream. Headers pass through the stream's deque
// to that worker, which waits until the front buffer's playing time has elapsed, marks it done and
// calls the engine's done callback. Outputs run from open; inputs hold their buffers until start.
// Counters and faults are shared by the streams of a back end under its own mutex, apart from the
// per-stream mutex that guards the queue.
static constexpr int kLogTag = XLOG_TAG_AUD;

namespace {

// Bounds the recorded marks, so a long run can't grow the vector without limit; later marks are
// dropped.
constexpr size_t kMaxMarks = 4096;

class NullBackend;

// The mutex guards the queue, the flags and the two times, which the worker shares with the
// engine's calls. The fault is a copy made at open, and the phase belongs to the worker.
struct NullStream : AudWaveStream {
  NullBackend* owner = nullptr;
  int device = kAudWaveDefaultDevice;
  AudWaveFormat format;
  AudWaveDoneFn done = nullptr;
  void* user = nullptr;
  AudNullFault fault;
  uint32_t volume = 0xFFFFFFFFu;

  std::mutex mutex;
  std::condition_variable cond;
  std::deque<AudWaveHeader*> queue;
  bool started = false;
  bool quit = false;
  int64_t headDueUs = -1;  // when the buffer at the head of the queue is finished
  int64_t lastEndUs = 0;
  double phase = 0;
  std::thread worker;
};

class NullBackend : public AudWaveQueueing<AudNullBackend> {
 public:
  NullBackend(int outputs, int inputs) : outputs_(outputs), inputs_(inputs) {}

  const char* name() override { return "null"; }
  int deviceCount(AudWaveDir dir) override { return dir == AudWaveDir::Output ? outputs_ : inputs_; }

  int open(AudWaveDir dir, int deviceId, const AudWaveFormat& format, AudWaveDoneFn done, void* user,
           AudWaveStream** stream) override {
    int count = deviceCount(dir);
    // The separate test for zero devices refuses the default id too, which the range test alone
    // would let through.
    if (deviceId < kAudWaveDefaultDevice || deviceId >= count || count == 0) return AUD_WAVE_BADDEVICEID;
    // The worker divides by the byte rate and the tone writer works in whole bytes per sample, so
    // a zero rate or a width such as 12 bits must be refused here.
    if (format.formatTag != 1 || format.channels == 0 || format.channels > 8 || format.samplesPerSec == 0 ||
        format.samplesPerSec > 384000 || format.bitsPerSample == 0 || format.bitsPerSample % 8 != 0 ||
        format.bitsPerSample > 32 || format.avgBytesPerSec == 0) {
      return AUD_WAVE_BADFORMAT;
    }
    AudNullFault fault = faultOf(dir, deviceId);
    if (fault.openResult != 0) return fault.openResult;
    auto* s = new NullStream;
    s->owner = this;
    s->dir = dir;
    s->device = deviceId;
    s->format = format;
    s->done = done;
    s->user = user;
    s->fault = fault;
    s->started = dir == AudWaveDir::Output;
    s->lastEndUs = xtimeSteadyUs();
    // Started after the fields above are set, because the worker reads them without further
    // handshake.
    s->worker = std::thread([this, s] { xthrSetName("aud-null"); run(s); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Stats& st = stats_[index(dir)];
      ++st.openStreams;
      ++st.opens;
      st.lastOpenedDevice = deviceId;
    }
    *stream = s;
    return 0;
  }

  int start(AudWaveStream* stream) override {
    auto* s = static_cast<NullStream*>(stream);
    if (!s) return AUD_WAVE_INVALHANDLE;
    if (s->fault.startResult != 0) return s->fault.startResult;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->started = true;
      s->lastEndUs = xtimeSteadyUs();
    }
    s->cond.notify_all();
    return 0;
  }

  int reset(AudWaveStream* stream) override {
    auto* s = static_cast<NullStream*>(stream);
    if (!s) return AUD_WAVE_INVALHANDLE;
    std::deque<AudWaveHeader*> back;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->fault.holdBuffers) return 0;  // a lost device gives nothing back
      // Taking the whole queue under the lock means a header goes back either from here or from
      // the worker, not from both. The callbacks then run with no lock held.
      back.swap(s->queue);
      // Otherwise the next buffer queued would inherit the due time of one already given back.
      s->headDueUs = -1;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stats_[index(s->dir)].pending -= static_cast<int>(back.size());
    }
    for (AudWaveHeader* h : back) {
      audWaveMarkDone(h);
      s->done(s->user, h);
    }
    return 0;
  }

  int close(AudWaveStream* stream) override {
    auto* s = static_cast<NullStream*>(stream);
    if (!s) return AUD_WAVE_INVALHANDLE;
    // Buffers go back before the worker is told to quit, since it leaves its loop without
    // finishing what is still queued. The join below means close must not be called from a done
    // callback running on that worker.
    reset(s);
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->quit = true;
    }
    s->cond.notify_all();
    s->worker.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --stats_[index(s->dir)].openStreams;
    }
    delete s;
    return 0;
  }

  int setVolume(AudWaveStream* stream, uint32_t volume) override {
    auto* s = static_cast<NullStream*>(stream);
    if (!s) return AUD_WAVE_INVALHANDLE;
    if (s->fault.volumeResult != 0) return s->fault.volumeResult;
    s->volume = volume;
    return 0;
  }

  int getVolume(AudWaveStream* stream, uint32_t* volume) override {
    auto* s = static_cast<NullStream*>(stream);
    if (!s || !volume) return AUD_WAVE_INVALHANDLE;
    *volume = s->volume;
    return 0;
  }

  // Affects streams opened afterwards; those already open keep their copy.
  void setFault(AudWaveDir dir, int deviceId, const AudNullFault& fault) override {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[{index(dir), deviceId}] = fault;
  }

  AudNullStats stats(AudWaveDir dir) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats& st = stats_[index(dir)];
    AudNullStats out;
    out.openStreams = st.openStreams;
    out.opens = st.opens;
    out.lastOpenedDevice = st.lastOpenedDevice;
    out.pending = st.pending;
    out.marks = st.marks;
    return out;
  }

 private:
  struct Stats {
    int openStreams = 0;
    int opens = 0;
    int lastOpenedDevice = -2;
    int pending = 0;
    std::vector<uint32_t> marks;
  };
  static int index(AudWaveDir dir) { return dir == AudWaveDir::Output ? 0 : 1; }

  AudNullFault faultOf(AudWaveDir dir, int deviceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find({index(dir), deviceId});
    return it == faults_.end() ? AudNullFault{} : it->second;
  }

  int queue(AudWaveStream* stream, AudWaveHeader* header) override {
    auto* s = static_cast<NullStream*>(stream);
    if (s->fault.writeResult != 0) return s->fault.writeResult;
    // Marked before the push, because the worker may finish the header as soon as it is in the
    // queue.
    audWaveMarkQueued(header);
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->queue.push_back(header);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_[index(s->dir)].pending;
    }
    s->cond.notify_all();
    return 0;
  }

  // A 440 Hz tone at a quarter of full scale, the same on every channel.
  static void fillTone(NullStream* s, AudWaveHeader* h) {
    const AudWaveFormat& f = s->format;
    uint32_t frames = f.blockAlign ? h->length / f.blockAlign : 0;
    uint32_t bytes = f.bitsPerSample / 8;
    const double step = 2 * M_PI * 440.0 / f.samplesPerSec;
    for (uint32_t i = 0; i < frames; ++i) {
      double v = 0.25 * std::sin(s->phase);
      // The phase carries over from buffer to buffer, so the tone has no jump at their borders,
      // and wrapping keeps it small.
      s->phase = std::fmod(s->phase + step, 2 * M_PI);
      for (uint32_t c = 0; c < f.channels; ++c) {
        uint8_t* p = h->data + i * f.blockAlign + c * bytes;
        if (bytes == 1) {
          // Eight-bit samples are unsigned with silence at 128, so the tone swings between 96 and
          // 159.
          p[0] = static_cast<uint8_t>(128 + v * 127);
        } else {
          // Little-endian sample of `bytes` bytes: the top 16 bits carry the tone.
          int32_t sample = static_cast<int32_t>(v * 32767);
          std::memset(p, 0, bytes);
          // The peak is 8191, or 0x1FFF: a 24-bit sample becomes the bytes 00 FF 1F.
          p[bytes - 2] = static_cast<uint8_t>(sample & 0xFF);
          p[bytes - 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
        }
      }
    }
    // Clears a tail too short for a frame: 1003 bytes at 4 per frame give 250 frames and 3 zeroed
    // bytes.
    std::memset(h->data + frames * f.blockAlign, 0, h->length - frames * f.blockAlign);
    h->recorded = h->length;
  }

  // Holds the stream's mutex except while waiting and while reporting a finished buffer.
  void run(NullStream* s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->quit) {
      if (s->queue.empty() || !s->started || s->fault.holdBuffers) {
        s->cond.wait(lock);
        continue;
      }
      int64_t now = xtimeSteadyUs();
      if (s->headDueUs < 0) {
        uint64_t length = s->queue.front()->length;
        // 3840 bytes at 192000 bytes per second last 20000 us. The 64-bit product keeps large
        // lengths from overflowing.
        int64_t durationUs = static_cast<int64_t>(length * 1000000ull / s->format.avgBytesPerSec);
        s->headDueUs = std::max(now, s->lastEndUs) + durationUs;
      }
      if (now < s->headDueUs) {
        xtimeWaitUntil(s->cond, lock, s->headDueUs);
        // Goes round again instead of finishing the buffer, as a reset or close may have emptied
        // the queue during the wait.
        continue;
      }
      AudWaveHeader* h = s->queue.front();
      s->queue.pop_front();
      s->lastEndUs = s->headDueUs;
      s->headDueUs = -1;
      if (s->dir == AudWaveDir::Input) fillTone(s, h);
      audWaveMarkDone(h);
      // Released so that the done callback can queue another buffer on this stream without
      // deadlock.
      lock.unlock();
      {
        std::lock_guard<std::mutex> g(mutex_);
        Stats& st = stats_[index(s->dir)];
        --st.pending;
        // The first four bytes identify the played buffer in the statistics. They are read before
        // the callback, which may free the header.
        if (s->dir == AudWaveDir::Output && st.marks.size() < kMaxMarks && h->length >= 4) {
          uint32_t mark;
          std::memcpy(&mark, h->data, 4);
          st.marks.push_back(mark);
        }
      }
      s->done(s->user, h);
      lock.lock();
    }
  }

  const int outputs_;
  const int inputs_;
  // Guards the faults and statistics, and is not taken while a stream's mutex is held, so the two
  // can't deadlock.
  std::mutex mutex_;
  std::map<std::pair<int, int>, AudNullFault> faults_;
  Stats stats_[2];
};

}  // namespace

std::shared_ptr<AudNullBackend> audWaveCreateNullBackend(int outputs, int inputs) {
  return std::make_shared<NullBackend>(outputs, inputs);
}
