// Graphics pipe: the PCI device "lkvpgaipc" that carries the guest's GL streams to the renderer
// library. Each of its 135 channels is a byte pipe between one guest client and the renderer; the data
// passes through the channel's aperture (a window of guest memory), and the two sides signal each other
// through the command register, a control page and the device interrupt. A channel whose client asks
// for it in its handshake runs the shared-page pipe on the same aperture instead: an 8 KiB header with
// a spin lock and status bytes, then a ring of 4 KiB pages.
//
// The renderer gets one HstSocketHost per open channel (through GrApi::registerSocketHost) and drives
// the pipe from its own threads with the thirteen operations below.
#pragma once

#include <cstdint>

class VmmgrMachine;

// ---- Channels and memory layout ------------------------------------------------------------------

inline constexpr int kHstChannelCount = 135;
inline constexpr int kHstSmallChannelCount = 127;  // cids 0..126; cids 127..134 are big
inline constexpr uint32_t kHstSmallApertureSize = 0x40000;
inline constexpr uint32_t kHstBigApertureSize = 0x400000;
inline constexpr uint32_t kHstControlPageSize = 4096;
// Region 1: the control page, then small apertures at 0x40000 x (cid + 1); region 2: the big apertures.
inline constexpr uint64_t kHstRegion1Size = 0x1FC1000;
inline constexpr uint64_t kHstRegion2Size = 0x2000000;
inline constexpr uint32_t kHstPciId = 0x10F01AF4;
inline constexpr uint32_t kHstRegWindowSize = 64;

inline constexpr uint32_t hstApertureSize(int cid) {
  return cid >= kHstSmallChannelCount ? kHstBigApertureSize : kHstSmallApertureSize;
}

// Register window (8-byte slots, write only).
enum : int64_t {
  HST_REG_COMMAND = 0,          // u32 cid: run the command in the cid's control entry
  HST_REG_CONTROL_ADDR = 8,     // u64 guest-physical address of the control page
  HST_REG_IRQ_ACK = 16,         // u32 cid: acknowledge the outstanding interrupt
  HST_REG_SMALL_APERTURE = 24,  // u64 address of the aperture of the small cid at control offset 0
  HST_REG_BIG_APERTURE = 32,    // the same for a big cid
};

// Control page: one 16-byte entry per cid at 16 x cid; offset 0 doubles as the cid argument of the
// aperture registers; offset 2160 names the cid of the outstanding interrupt.
struct HstControlEntry {
  uint32_t command;  // written by the guest before it writes the cid to the command register
  uint32_t length;   // guest: bytes it placed in the aperture; host: bytes it placed there, 0 = closed
  uint32_t result;   // host: 0 done, kHstResultRefused refused
  uint32_t unused;
};
static_assert(sizeof(HstControlEntry) == 16);
inline constexpr uint32_t kHstControlIrqCidOffset = 2160;
inline constexpr uint32_t kHstControlNone = 0xFFFFFFFF;
inline constexpr uint32_t kHstResultRefused = 0xFFFFFFFF;

enum : uint32_t {
  HST_CMD_OPEN = 1,
  HST_CMD_CLOSE = 2,
  HST_CMD_DATA = 3,  // 3, 4 and 6 all hand the guest's length to the channel and wake the host
  HST_CMD_DATA_4 = 4,
  HST_CMD_DATA_6 = 6,
};

// Shared-page pipe header, at the start of the aperture.
inline constexpr uint32_t kHppHeaderSize = 8192;
inline constexpr uint32_t kHppPageSize = 4096;
enum : uint32_t {
  HPP_OFF_LOCK = 0,         // u8: kHppLockFree or kHppLockHeld
  HPP_OFF_GUEST_STATUS = 1, // u8: 3 waits for host data, 2 waits for the host to take its data
  HPP_OFF_HOST_STATUS = 2,  // u8: 1 filling, 3 more runs follow, 0 last run / idle, 2 sleeping
  HPP_OFF_DATA_READY = 3,   // u8: 1 after each host run; the guest clears it
  HPP_OFF_READ_INDEX = 4,   // u32: pages the host has taken from the guest
  HPP_OFF_WRITE_INDEX = 8,  // u32: pages the guest wrote; for host data, the pages of the current run
  HPP_OFF_PAGE_LENGTHS = 12,  // u32 per page: bytes used in the page
};
inline constexpr uint8_t kHppLockFree = 0x55;
inline constexpr uint8_t kHppLockHeld = 0xAA;
enum : uint8_t {
  HPP_STATUS_IDLE = 0,
  HPP_STATUS_FILLING = 1,
  HPP_STATUS_GUEST_TAKE = 2,  // guest: waits for the host to take its pages; host: sleeps waiting
  HPP_STATUS_WAIT_DATA = 3,   // guest: waits for host data; host: another run follows
};
inline constexpr uint32_t hppPageCount(uint32_t apertureSize) { return (apertureSize - kHppHeaderSize) / kHppPageSize; }

// No limit for HstSocketHost::peekTimed.
inline constexpr uint64_t kHstNoTimeout = ~0ull;
// How long opening a channel waits for the renderer to become ready before it refuses the open.
inline constexpr int64_t kHstReadyTimeoutUs = 30000000;

// ---- The renderer's view of one channel ----------------------------------------------------------

// Operations return 0 or an Xerr: XERR_CONNRESET (104) once the guest closed the channel,
// XERR_TIMEDOUT (110) when a timed wait ran out. The renderer never calls two operations of one
// channel at the same time. close() ends the object.
class HstSocketHost {
 public:
  // Consumes length bytes of the guest's message; *data shows them.
  virtual int recv(int32_t length, void** data) = 0;
  // Waits until length bytes are available, without consuming them.
  virtual int peek(int32_t length, void** data) = 0;
  // peek with a limit on each wait, in microseconds (kHstNoTimeout: none).
  virtual int peekTimed(int32_t length, void** data, uint64_t timeoutUs) = 0;
  // alloc and copy: 0, or -1 when no space could be had.
  virtual int allocCopy(const void* data, uint64_t length) = 0;
  // recv and copy out.
  virtual int recvCopy(void* destination, uint64_t length) = 0;
  // Hands everything allocated since the last flush to the guest.
  virtual int flush() = 0;
  // Space for length bytes of an outgoing message; null when none could be had.
  virtual void* alloc(int32_t length) = 0;
  // The renderer is done with the channel; the object is gone afterwards.
  virtual void close() = 0;
  virtual void freeRecvBuffer() = 0;
  virtual void freeSendBuffer() = 0;
  // Reads the client's 256-byte self-description and chooses the pipe kind.
  virtual int handshake() = 0;
  // The self-description (NUL-terminated, at most 255 characters).
  virtual const char* info() = 0;
  // The device's bytes sent, bytes received and commands (the command count restarts when read);
  // each pointer may be null.
  virtual void stats(uint64_t* bytesSent, uint64_t* bytesReceived, uint64_t* commands) = 0;

 protected:
  ~HstSocketHost() = default;
};

// ---- Device side (the VM engine's threads) --------------------------------------------------------

// Appends the device descriptor to the machine (before it starts) and keeps the machine. Also starts
// the device state afresh. 0, or XERR_INVAL without a machine.
int hstLibInit(VmmgrMachine* machine);
// No register can be read: XERR_INVAL.
int hstPciRead(int64_t offset, void* value, uint32_t size);
// 0, or XERR_INVAL for a refused access or an open the renderer refused.
int hstPciWrite(int64_t offset, const void* value, uint32_t size);
// Releases the control page and the apertures and closes every open channel.
void hstPciReset();
// Mapped callback of regions 1 and 2: *hostAddress holds the region's host address.
void hstSetShmemAddress(int region, uint64_t* hostAddress);

// True while the guest has the cid open (its socket is in the table).
bool hstIsChannelOpen(int cid);
