// The guest's sound card: the PCI device "lkvaudio" and the playback and capture engines behind it.
//
// The guest's driver writes a command record into the shared area and rings a doorbell; a command
// thread of the device carries the command out. PCM data moves through two rings of the shared area;
// the device reports each played or captured period through a completion counter and an interrupt.
// The engines reach the host's sound through a small wave layer (AudWaveBackend) with two back ends:
// Qt Multimedia for real devices and a Null back end that paces buffers by their length in time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class VmmgrMachine;

// ---- Device layout -------------------------------------------------------------------------------

inline constexpr uint32_t kAudPciId = 0x100DB574;  // vendor 0xB574, device 0x100D
inline constexpr uint64_t kAudRegWindowSize = 64;
inline constexpr uint64_t kAudSharedAreaSize = 0x41000;

enum : int64_t {
  AUD_REG_DOORBELL = 0x00,
  AUD_REG_IRQ_ACK = 0x08,
  AUD_REG_SHMEM_ADDR = 0x20,
};

enum : uint32_t {
  AUD_SHM_IRQ_CAUSE = 0x000,
  AUD_SHM_COMMAND = 0x400,
  AUD_SHM_CAPTURE_COUNTER = 0x800,
  AUD_SHM_PLAYBACK_COUNTER = 0xC00,
  AUD_SHM_CAPTURE_RING = 0x1000,
  AUD_SHM_PLAYBACK_RING = 0x21000,
};
inline constexpr uint32_t kAudRingSize = 0x20000;
inline constexpr uint32_t kAudCommandHeaderSize = 12;  // command, unused word, parameter length

enum AudCommand : uint32_t {
  AUD_CMD_PLAYBACK_INIT = 1,
  AUD_CMD_PLAYBACK_CONFIG = 3,
  AUD_CMD_PLAYBACK_START = 4,
  AUD_CMD_PLAYBACK_STOP = 5,
  AUD_CMD_PLAYBACK_STREAM = 6,
  AUD_CMD_CAPTURE_INIT = 8,
  AUD_CMD_CAPTURE_CONFIG = 10,
  AUD_CMD_CAPTURE_START = 11,
  AUD_CMD_CAPTURE_STOP = 12,
};

enum : uint32_t { AUD_IRQ_PLAYBACK = 7, AUD_IRQ_CAPTURE = 13 };

// Engine states.
enum AudState : int { AUD_STATE_STOPPED = 0, AUD_STATE_STOPPING = 1, AUD_STATE_STARTED = 2 };

// How long a stop waits for the host device to give its buffers back before it resets the device.
inline constexpr int64_t kAudStopTimeoutUs = 2000000;

// ---- Device --------------------------------------------------------------------------------------

// Sets up the allocator and the command queue, starts the command thread and appends the device to
// the machine. Throws VmmgrMachineDeviceInitFailed when the set-up fails.
void audLibInit(VmmgrMachine* machine);
// Register window: reads are refused (XERR_INVAL); writes return 0.
int audPciRead(int64_t offset, void* value, uint32_t size);
int audPciWrite(int64_t offset, const void* value, uint32_t size);
// Releases the guest-memory mapping of the shared area.
void audPciReset();

void* audAllocShmemCaptureBuffer(uint32_t size);
void* audAllocShmemPlaybackBuffer(uint32_t size);
// Writes the cause into the shared area and raises the line, after the guest acknowledged the
// previous interrupt (at most one is outstanding).
void audRaiseInterrupt(uint32_t cause);

// The small-block allocator: 128 blocks of 64 bytes for command records and buffer headers.
inline constexpr uint32_t kAudSlabBlockSize = 64;
inline constexpr uint32_t kAudSlabBlockCount = 128;
void* audSlabAlloc(int size);
void audSlabFree(void* block);
uint32_t audSlabFreeCount();

// Commands handled by the command thread so far (lets tests and diagnostics wait for the queue).
uint64_t audGetHandledCommandCount();

// ---- Playback and capture ------------------------------------------------------------------------
// Each returns 0 or an Xerr code; the command thread drops the result.

int audPlaybackInit();
int audPlaybackConfig(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t bufferSize, uint32_t periodSize,
                      uint32_t bps, uint32_t salign);
int audPlaybackStart();
// Also called by the player's stop sequence. Returns XERR_TIMEDOUT when the device kept buffers past
// kAudStopTimeoutUs (the engine is stopped all the same).
int audPlaybackStop();
int audPlaybackStream(uint32_t size, uint32_t offset);
int audCaptureInit();
int audCaptureConfig(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t bufferSize, uint32_t periodSize,
                     uint32_t bps, uint32_t salign);
int audCaptureStart();
int audCaptureStop();

// The device the user picked (-1: the system's default).
void audPlaybackSetDeviceId(int deviceId);
void audCaptureSetDeviceId(int deviceId);
int audPlaybackGetDeviceId();
int audCaptureGetDeviceId();
int audPlaybackGetState();
int audCaptureGetState();

// ---- Wave layer ----------------------------------------------------------------------------------

// Results of the wave calls, in the host audio API's numbering.
enum AudWaveResult : int {
  AUD_WAVE_OK = 0,
  AUD_WAVE_ERROR = 1,
  AUD_WAVE_BADDEVICEID = 2,
  AUD_WAVE_ALLOCATED = 4,
  AUD_WAVE_INVALHANDLE = 5,
  AUD_WAVE_NODRIVER = 6,
  AUD_WAVE_NOMEM = 7,
  AUD_WAVE_BADFORMAT = 32,
  AUD_WAVE_STILLPLAYING = 33,
  AUD_WAVE_UNPREPARED = 34,
  AUD_WAVE_SYNC = 35,
};
// The Xerr code of a wave result (any result not in the table gives 2).
int audWaveResultToXerr(int result);

enum class AudWaveDir { Output, Input };
inline constexpr int kAudWaveDefaultDevice = -1;

struct AudWaveFormat {
  uint16_t formatTag = 1;  // PCM
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};
AudWaveFormat audWaveMakeFormat(uint32_t rate, uint32_t bits, uint32_t channels);

// One buffer handed to a device; lives in a block of the small-block allocator.
struct AudWaveHeader {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t recorded = 0;  // input: bytes filled
  uintptr_t user = 0;
  uint32_t flags = 0;
  uint32_t reserved = 0;
  AudWaveHeader* next = nullptr;  // the back end's queue link
};
static_assert(sizeof(AudWaveHeader) <= 48);
enum : uint32_t { AUD_WAVE_HDR_PREPARED = 1, AUD_WAVE_HDR_DONE = 2, AUD_WAVE_HDR_QUEUED = 4 };

// Called on a back-end thread for every finished buffer (played, filled, or given back by reset or
// close). It must not call back into the stream.
using AudWaveDoneFn = void (*)(void* user, AudWaveHeader* header);

struct AudWaveStream;

class AudWaveBackend {
 public:
  virtual ~AudWaveBackend() = default;
  virtual const char* name() = 0;
  virtual int deviceCount(AudWaveDir dir) = 0;
  // deviceId is a device number or kAudWaveDefaultDevice.
  virtual int open(AudWaveDir dir, int deviceId, const AudWaveFormat& format, AudWaveDoneFn done, void* user,
                   AudWaveStream** stream) = 0;
  virtual int prepare(AudWaveStream* stream, AudWaveHeader* header) = 0;
  virtual int write(AudWaveStream* stream, AudWaveHeader* header) = 0;      // output
  virtual int addBuffer(AudWaveStream* stream, AudWaveHeader* header) = 0;  // input
  virtual int start(AudWaveStream* stream) = 0;                             // input
  // Gives every queued buffer back through the done callback; the stream stays open.
  virtual int reset(AudWaveStream* stream) = 0;
  // Resets and closes; no callback comes after it returns.
  virtual int close(AudWaveStream* stream) = 0;
  // Low word left channel, high word right channel, 0xFFFF full.
  virtual int setVolume(AudWaveStream* stream, uint32_t volume) = 0;
  virtual int getVolume(AudWaveStream* stream, uint32_t* volume) = 0;
};

// The back end the engines use. Until one is set, the first use picks Qt Multimedia when the process
// has a Qt application and Qt lists an output device, else the Null back end.
void audWaveSetBackend(std::shared_ptr<AudWaveBackend> backend);
std::shared_ptr<AudWaveBackend> audWaveGetBackend();
std::shared_ptr<AudWaveBackend> audWaveCreateQtBackend();

// The Null back end: `outputs` and `inputs` numbered devices plus the default; an output finishes a
// buffer once its length in time has passed on the xtime clock, an input fills each buffer with a
// 440 Hz tone at the same pace. Faults can be injected per device for tests and diagnostics.
struct AudNullFault {
  int openResult = 0;       // non-zero: open fails with it
  int writeResult = 0;      // output: write / input: addBuffer fail with it
  int startResult = 0;      // input start fails with it
  int volumeResult = 0;     // setVolume fails with it
  bool holdBuffers = false; // the device never gives buffers back, not even on reset
};
struct AudNullStats {
  int openStreams = 0;          // open and not yet closed
  int opens = 0;                // successful opens so far
  int lastOpenedDevice = -2;    // device number of the last successful open
  int pending = 0;              // buffers queued in open streams
  std::vector<uint32_t> marks;  // output: the first word of every played buffer, in order
};
class AudNullBackend : public AudWaveBackend {
 public:
  virtual void setFault(AudWaveDir dir, int deviceId, const AudNullFault& fault) = 0;
  virtual AudNullStats stats(AudWaveDir dir) = 0;
};
std::shared_ptr<AudNullBackend> audWaveCreateNullBackend(int outputs = 1, int inputs = 1);
