// Messaging with the Android guest and with sibling processes: the call message encoding shared by
// every channel (argument lists, guest call headers, local-socket packet headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// ---------------------------------------------------------------------------------------------------
// Call message encoding
//
// A call is a fixed header followed by its arguments, packed one after the other, little-endian, no
// padding and no type tags: the receiver knows the layout from the opcode. Argument kinds:
//   int32  4 bytes, two's complement
//   bool   4 bytes, 1 or 0 in the first byte and three zero bytes (readers look at the first byte)
//   double 8 bytes, IEEE 754
//   string u32 L (text bytes + 1), then the text and its NUL
// Fields after a string are generally unaligned, so everything is copied byte-wise.

// The first 8 bytes of every call exchanged with the guest over the messaging device.
struct GuestCallHeader {
  uint32_t opcode = 0;
  uint32_t length = 0;  // whole message, header included
};
inline constexpr uint32_t kGuestCallHeaderSize = 8;

// The first 12 bytes of every packet sent over a local socket.
struct IpcPacketHeader {
  uint32_t opcode = 0;
  uint32_t packetLen = 0;  // whole packet, header included; the server frames packets by it
  uint32_t outLen = 0;     // raw reply bytes the sender reads back, 0 for none
};
inline constexpr uint32_t kIpcPacketHeaderSize = 12;

// Cursor over the arguments of one message, used both to write (encoders) and to read (decoders).
// Every access is checked against size first; a refused access leaves pos unchanged and sets failed,
// which stays set, so a caller may check once after a run of accesses.
struct RpcArgs {
  uint8_t* data = nullptr;  // start of the argument area (or of the whole message)
  uint32_t size = 0;        // bytes that may be read or written from data
  uint32_t pos = 0;         // cursor
  bool failed = false;
};

// Cursor over a message that is only read (the bytes are never written through it).
RpcArgs vmsgRpcReader(const uint8_t* data, uint32_t size, uint32_t pos = 0);
RpcArgs vmsgRpcWriter(uint8_t* data, uint32_t size, uint32_t pos = 0);

// Wire size of a string argument: 4 + its bytes up to the first NUL + 1.
uint64_t vmsgRpcStringSize(const char* text);

bool vmsgRpcPutI32(RpcArgs& args, int32_t value);
bool vmsgRpcPutBool(RpcArgs& args, bool value);
bool vmsgRpcPutDouble(RpcArgs& args, double value);
bool vmsgRpcPutString(RpcArgs& args, const char* text);  // null is written as the empty string

bool vmsgRpcGetI32(RpcArgs& args, int32_t* value);
bool vmsgRpcGetBool(RpcArgs& args, bool* value);
bool vmsgRpcGetDouble(RpcArgs& args, double* value);
// The text is used in place: *text points into the message at a NUL-terminated run of *length bytes
// (NUL counted). Refused when L is 0, runs past the end, or its last byte is not a NUL.
bool vmsgRpcGetString(RpcArgs& args, const char** text, uint32_t* length);

// Table-driven form. A signature names the arguments in wire order, one letter each:
// 'i' int32, 'b' bool, 'd' double, 's' string. Values are passed and returned in RpcValue slots.
struct RpcValue {
  int32_t i = 0;            // int32; bool as 0 or 1
  double d = 0;             // double
  const char* s = nullptr;  // string: text (encoders measure it up to its first NUL)
  uint32_t len = 0;         // string: L as read by a decoder (bytes with the NUL)
};

// Size of the arguments alone. Signatures are constants of the program: an unknown letter is a fatal stop.
uint64_t vmsgRpcArgsSize(const char* signature, const RpcValue* values);
bool vmsgRpcPutArgs(RpcArgs& args, const char* signature, const RpcValue* values);
bool vmsgRpcGetArgs(RpcArgs& args, const char* signature, RpcValue* values);

// Whole messages. The size functions give the full length with the header (64-bit, so a caller can
// refuse what does not fit its buffer); the encoders write header and arguments into buffer and return
// the length written, or 0 when it does not fit.
uint64_t vmsgGuestCallSize(const char* signature, const RpcValue* values);
uint64_t vmsgIpcPacketSize(const char* signature, const RpcValue* values);
uint32_t vmsgEncodeGuestCall(uint8_t* buffer, uint32_t bufferSize, uint32_t opcode, const char* signature,
                             const RpcValue* values);
uint32_t vmsgEncodeIpcPacket(uint8_t* buffer, uint32_t bufferSize, uint32_t opcode, uint32_t outLen,
                             const char* signature, const RpcValue* values);

void vmsgPutGuestCallHeader(uint8_t* buffer, const GuestCallHeader& header);
void vmsgPutIpcPacketHeader(uint8_t* buffer, const IpcPacketHeader& header);
// Read a header; false when the message is shorter than the header.
bool vmsgGetGuestCallHeader(const uint8_t* message, uint32_t length, GuestCallHeader* header);
bool vmsgGetIpcPacketHeader(const uint8_t* message, uint32_t length, IpcPacketHeader* header);

// Decode a whole message: the header, then the arguments of the signature from just after it.
// False (with a W line) when the message is shorter than its header or an argument runs past its end.
bool vmsgDecodeGuestCall(const uint8_t* message, uint32_t length, const char* signature,
                         GuestCallHeader* header, RpcValue* values);
bool vmsgDecodeIpcPacket(const uint8_t* message, uint32_t length, const char* signature,
                         IpcPacketHeader* header, RpcValue* values);

// ---------------------------------------------------------------------------------------------------
// Messaging device "lkvvmsg"
//
// A PCI device with a 64-byte register window and one shared area of guest memory. Services register
// by tag, each with a fixed number of channels (cids, given out in registration order); a channel has
// a request buffer (guest to host) and a reply buffer (the reply, or a host-to-guest message) in the
// shared area, and a 12-byte status entry. At most one device interrupt is outstanding at a time.

class VmmgrMachine;

// Status of a guest request, stored in its channel's status entry.
enum VmsgStatus : int { VMSG_STATUS_DONE = 0, VMSG_STATUS_PENDING = 1, VMSG_STATUS_FAILED = 2 };

// Register window offsets (8-byte slots).
enum : int64_t {
  VMSG_REG_SHMEM_SIZE = 0,
  VMSG_REG_SHMEM_ADDR = 8,
  VMSG_REG_CHANNEL_COUNT = 16,
  VMSG_REG_CONNECT = 24,
  VMSG_REG_DISCONNECT = 32,
  VMSG_REG_IRQ_ACK = 40,
  VMSG_REG_REQUEST = 48,
  VMSG_REG_RELEASE = 56,
};
inline constexpr uint32_t kVmsgRegWindowSize = 64;
inline constexpr uint64_t kVmsgMaxSharedAreaSize = 0x2000000;
inline constexpr uint32_t kVmsgPciId = 0x1000B574;
inline constexpr uint32_t kVmsgIrqNone = 0xFFFFFFFF;

// Four ASCII characters, the first in the lowest byte ("inp" has a zero fourth byte).
constexpr uint32_t vmsgTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) | static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
constexpr uint32_t vmsgTag(const char (&text)[4]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) | static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16;
}

// Called on the VM engine's thread when the guest has connected the cid.
using VmsgConnectFn = void (*)(int cid);
// Called on the VM engine's thread with the device mutex held: returns a VmsgStatus. A callback may
// write its reply into `reply` and its length into *replyLength; it must not complete a request,
// raise the interrupt or send a host message (each takes the device mutex).
using VmsgRequestFn = int (*)(int cid, uint8_t* request, uint32_t requestLength, uint8_t* reply, uint32_t* replyLength);
// Called when the device is reset or the machine stops, after every channel was freed: the service
// forgets what it kept of the guest's session (a posted request, its buffer). No device mutex held.
using VmsgResetFn = void (*)();

struct VmsgService {
  uint32_t tag = 0;
  uint32_t channelCount = 0;
  uint32_t requestSize = 0;
  uint32_t replySize = 0;
  VmsgConnectFn onConnect = nullptr;
  VmsgRequestFn onRequest = nullptr;  // null: the service takes no requests
  VmsgResetFn onReset = nullptr;
};

// One cid's status entry in the shared area, at 4096 + 12 x cid. Words are little-endian; the guest and
// the host both write them, so the device reads and writes them whole.
struct VmsgStatusEntry {
  uint32_t status;         // VmsgStatus of the last request: the host's after the callback or a completion
  uint32_t requestLength;  // written by the guest before it rings register 48
  uint32_t replyLength;    // handed to the request callback, which may store its reply's length
};
static_assert(sizeof(VmsgStatusEntry) == 12 && offsetof(VmsgStatusEntry, requestLength) == 4 &&
              offsetof(VmsgStatusEntry, replyLength) == 8);

// Where one channel's parts lie in the shared area.
struct VmsgChannelLayout {
  uint32_t requestOffset = 0;
  uint32_t replyOffset = 0;
  uint32_t statusOffset = 0;  // of its VmsgStatusEntry
  uint32_t requestBytes = 0;  // rounded buffer sizes
  uint32_t replyBytes = 0;
};

void vmsgRegisterService(uint32_t tag, uint32_t channelCount, uint32_t requestSize, uint32_t replySize,
                         VmsgConnectFn onConnect, VmsgRequestFn onRequest, VmsgResetFn onReset = nullptr);
void vmsgSetMachine(VmmgrMachine* machine);
// Lays the shared area out, builds the channel table and appends the device to the machine.
void vmsgInitRegisteredServices();

int vmsgPciRead(int64_t offset, void* value, uint32_t size);
int vmsgPciWrite(int64_t offset, const void* value, uint32_t size);
// Releases the shared-area mapping, frees the interrupt, every channel and its busy flag, fails every
// waiting sender at once and calls each service's reset callback: a guest that comes back connects
// afresh and finds its channels free.
void vmsgPciReset();
// The same for a machine that has stopped: nobody is left to release a buffer or acknowledge an
// interrupt, so no sender may wait for it.
void vmsgOnMachineStopped();

// Waits for the guest are bounded in steady time: a guest that stops acknowledging interrupts or
// releasing buffers fails its senders instead of holding their threads. The first time-out of a stall
// logs an E line, the first send after it a W line. Guest input senders run under the input-mapping
// lock and wait far less.
inline constexpr int kVmsgWaitMs = 5000;
inline constexpr int kVmsgInputWaitMs = 50;

// Stores the final status (done or failed) of a pending request and raises the interrupt for the cid,
// both once the interrupt is free. 0, or XERR_TIMEDOUT when the guest did not acknowledge the previous
// interrupt in time and XERR_CONNRESET when the device was reset meanwhile: the request then stays
// pending and nothing is raised. XERR_INVAL for an unknown cid.
int vmsgCompleteRequest(int cid, int status);
// The channel's reply buffer for a host-to-guest message of `length` bytes, once the guest has
// released the previous one; null for a negative or unknown cid, a channel not connected, a message
// larger than the buffer, a release that did not come within waitMs, or a reset meanwhile. `error`, when
// given, tells which: XERR_TIMEDOUT for the release that did not come in time, -1 for the others; a
// caller that asks for it sends the message again on a time-out, so the late release is logged as a
// warning for it, and as an error (the message is lost) for a caller that does not.
uint8_t* vmsgGetSendBuffer(int cid, uint32_t length, int waitMs = kVmsgWaitMs, int* error = nullptr);
// Hands the filled reply buffer to the guest (vmsgRaiseInterrupt). On failure the message is dropped
// and the buffer is free for the next sender.
int vmsgSendBuffer(int cid, int waitMs = kVmsgWaitMs);
// Raises the interrupt for the cid once the guest has acknowledged the previous one: 0, XERR_TIMEDOUT
// after waitMs, XERR_CONNRESET when the device was reset meanwhile.
int vmsgRaiseInterrupt(int cid, int waitMs = kVmsgWaitMs);
std::string vmsgTagToString(uint32_t tag);

// Layout queries (after vmsgInitRegisteredServices).
uint64_t vmsgGetSharedAreaSize();
int vmsgGetChannelCount();
bool vmsgGetChannelLayout(int cid, VmsgChannelLayout* layout);

// What the device needs of its machine. vmsgSetMachine fills these from the VmmgrMachine; tests and
// stand-in back ends may set them directly.
struct VmsgMachineOps {
  std::function<void(uint64_t deviceIndex, int level)> raiseInterrupt;
  std::function<void*(uint64_t deviceIndex, uint64_t guestPhysicalAddress, uint64_t size)> createGuestMemoryAperture;
  std::function<void(uint64_t deviceIndex, void* hostAddress)> destroyGuestMemoryAperture;
};
void vmsgSetMachineOps(VmsgMachineOps ops);
// Where a back end that maps the shared region itself stores its host address (region 1).
uint64_t* vmsgGetSharedAreaHostSlot();
