// Call message encoding: argument lists and the two message headers.
#include "vmsg/vmsg.h"

#include <cstring>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMSG;

namespace {

// Stored byte by byte, so neither the host's byte order nor the alignment of p matters: 0x12345678
// becomes 78 56 34 12.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t would otherwise promote to int, and a top
  // byte of 0x80 or more shifted by 24 would reach its sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Room for n more bytes at the cursor. Computed in 64 bits so that a length near 4 GiB from the
// guest cannot wrap around and pass the check.
bool rpcHasRoom(const RpcArgs& args, uint64_t n) {
  // pos is compared with size before the subtraction, which would otherwise wrap to a huge value
  // for a cursor that starts past the end. With size 20 and pos 16, n = 4 fits and n = 8 does not.
  return !args.failed && args.pos <= args.size && n <= static_cast<uint64_t>(args.size) - args.pos;
}

// Returns false so that callers can refuse in one statement. Only the first refusal is logged:
// once failed is set, rpcHasRoom turns down later accesses on the same cursor and they end here
// silently.
bool rpcRefuse(RpcArgs& args, const char* what, uint64_t n) {
  if (!args.failed)
    XLOG_W("%s of %llu bytes at offset %u runs past the end of the %u-byte message", what,
           static_cast<unsigned long long>(n), args.pos, args.size);
  args.failed = true;
  return false;
}

bool rpcPutU32(RpcArgs& args, uint32_t v, const char* what) {
  if (!rpcHasRoom(args, 4)) return rpcRefuse(args, what, 4);
  putU32(args.data + args.pos, v);
  args.pos += 4;
  return true;
}

bool rpcGetU32(RpcArgs& args, uint32_t* v, const char* what) {
  if (!rpcHasRoom(args, 4)) return rpcRefuse(args, what, 4);
  *v = getU32(args.data + args.pos);
  args.pos += 4;
  return true;
}

}  // namespace

// pos is taken unchecked; a start beyond size shows up as a refusal of the first access.
RpcArgs vmsgRpcReader(const uint8_t* data, uint32_t size, uint32_t pos) {
  // The cursor type is shared with writers; readers never write through it.
  return RpcArgs{const_cast<uint8_t*>(data), size, pos, false};
}

RpcArgs vmsgRpcWriter(uint8_t* data, uint32_t size, uint32_t pos) { return RpcArgs{data, size, pos, false}; }

// The length field on the wire is this result minus 4. "abc" gives 4 + 3 + 1 = 8; null gives 5,
// the same as empty text.
uint64_t vmsgRpcStringSize(const char* text) { return 4 + (text ? std::strlen(text) : 0) + 1; }

bool vmsgRpcPutI32(RpcArgs& args, int32_t value) { return rpcPutU32(args, static_cast<uint32_t>(value), "int32"); }

bool vmsgRpcPutBool(RpcArgs& args, bool value) { return rpcPutU32(args, value ? 1u : 0u, "bool"); }

bool vmsgRpcPutDouble(RpcArgs& args, double value) {
  if (!rpcHasRoom(args, 8)) return rpcRefuse(args, "double", 8);
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  putU32(args.data + args.pos, static_cast<uint32_t>(bits));
  putU32(args.data + args.pos + 4, static_cast<uint32_t>(bits >> 32));
  args.pos += 8;
  return true;
}

bool vmsgRpcPutString(RpcArgs& args, const char* text) {
  const uint64_t total = vmsgRpcStringSize(text);
  if (!rpcHasRoom(args, total)) return rpcRefuse(args, "string", total);
  // The room check has bounded total by the 32-bit size, so the casts here lose nothing. For "abc"
  // total is 8 and the length is 4, giving 04 00 00 00, the three letters and a zero byte.
  const uint32_t length = static_cast<uint32_t>(total - 4);
  putU32(args.data + args.pos, length);
  // Null and empty text both have length 1. Skipping the copy keeps a null pointer away from
  // memcpy, and the line below still writes the NUL.
  if (length > 1) std::memcpy(args.data + args.pos + 4, text, length - 1);
  args.data[args.pos + 4 + length - 1] = 0;
  args.pos += static_cast<uint32_t>(total);
  return true;
}

bool vmsgRpcGetI32(RpcArgs& args, int32_t* value) {
  uint32_t v = 0;
  if (!rpcGetU32(args, &v, "int32")) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool vmsgRpcGetBool(RpcArgs& args, bool* value) {
  if (!rpcHasRoom(args, 4)) return rpcRefuse(args, "bool", 4);
  // Only the first byte carries the value; senders leave garbage in the rest now and then.
  *value = args.data[args.pos] != 0;
  args.pos += 4;
  return true;
}

bool vmsgRpcGetDouble(RpcArgs& args, double* value) {
  if (!rpcHasRoom(args, 8)) return rpcRefuse(args, "double", 8);
  // The high half is widened before it is shifted by 32, as a shift that wide is undefined on a
  // 32-bit value.
  const uint64_t bits = getU32(args.data + args.pos) | static_cast<uint64_t>(getU32(args.data + args.pos + 4)) << 32;
  std::memcpy(value, &bits, 8);
  args.pos += 8;
  return true;
}

bool vmsgRpcGetString(RpcArgs& args, const char** text, uint32_t* length) {
  if (!rpcHasRoom(args, 4)) return rpcRefuse(args, "string length", 4);
  const uint32_t l = getU32(args.data + args.pos);
  // The first check covered only the length field. The sum is formed in 64 bits because a length
  // of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and pass.
  if (!rpcHasRoom(args, 4 + static_cast<uint64_t>(l))) return rpcRefuse(args, "string", 4 + static_cast<uint64_t>(l));
  // The handlers use the text in place as NUL-terminated: without its NUL they would read on past
  // the message.
  const uint8_t* start = args.data + args.pos + 4;
  // Zero has to be tested first, since l - 1 would wrap and index far outside the text. Only the
  // last byte is examined: a NUL inside the text is accepted, so strlen of the result may be less
  // than l - 1.
  if (l == 0 || start[l - 1] != 0) {
    if (!args.failed) XLOG_W("string of %u bytes at offset %u has no terminating NUL", l, args.pos);
    args.failed = true;
    return false;
  }
  *text = reinterpret_cast<const char*>(start);
  *length = l;
  args.pos += 4 + l;
  return true;
}

// Mirrors vmsgRpcPutArgs letter by letter; a new argument kind has to be added to both and to
// vmsgRpcGetArgs. For "isb" with the text "abc" the sum is 4 + 8 + 4 = 16.
uint64_t vmsgRpcArgsSize(const char* signature, const RpcValue* values) {
  uint64_t total = 0;
  for (size_t k = 0; signature[k]; ++k) {
    switch (signature[k]) {
      case 'i':
      case 'b': total += 4; break;
      case 'd': total += 8; break;
      case 's': total += vmsgRpcStringSize(values[k].s); break;
      default: XPL_FATAL();
    }
  }
  return total;
}

// Stops at the first argument that does not fit. Those before it stay in the buffer and pos stands
// just after them.
bool vmsgRpcPutArgs(RpcArgs& args, const char* signature, const RpcValue* values) {
  for (size_t k = 0; signature[k]; ++k) {
    bool ok = false;
    switch (signature[k]) {
      case 'i': ok = vmsgRpcPutI32(args, values[k].i); break;
      case 'b': ok = vmsgRpcPutBool(args, values[k].i != 0); break;
      case 'd': ok = vmsgRpcPutDouble(args, values[k].d); break;
      case 's': ok = vmsgRpcPutString(args, values[k].s); break;
      default: XPL_FATAL();
    }
    if (!ok) return false;
  }
  return true;
}

// Slot k belongs to letter k. On failure the slots before the refused argument are already filled,
// so callers must go by the result. String slots point into the message and are valid only as long
// as its bytes are.
bool vmsgRpcGetArgs(RpcArgs& args, const char* signature, RpcValue* values) {
  for (size_t k = 0; signature[k]; ++k) {
    RpcValue& v = values[k];
    bool ok = false;
    switch (signature[k]) {
      case 'i': ok = vmsgRpcGetI32(args, &v.i); break;
      case 'b': {
        bool b = false;
        ok = vmsgRpcGetBool(args, &b);
        v.i = b ? 1 : 0;
        break;
      }
      case 'd': ok = vmsgRpcGetDouble(args, &v.d); break;
      case 's': ok = vmsgRpcGetString(args, &v.s, &v.len); break;
      default: XPL_FATAL();
    }
    if (!ok) return false;
  }
  return true;
}

uint64_t vmsgGuestCallSize(const char* signature, const RpcValue* values) {
  return kGuestCallHeaderSize + vmsgRpcArgsSize(signature, values);
}

uint64_t vmsgIpcPacketSize(const char* signature, const RpcValue* values) {
  return kIpcPacketHeaderSize + vmsgRpcArgsSize(signature, values);
}

// Makes no bounds check: the buffer must have room for the full header, 8 bytes here and 12 for
// the packet form below.
void vmsgPutGuestCallHeader(uint8_t* buffer, const GuestCallHeader& header) {
  putU32(buffer, header.opcode);
  putU32(buffer + 4, header.length);
}

void vmsgPutIpcPacketHeader(uint8_t* buffer, const IpcPacketHeader& header) {
  putU32(buffer, header.opcode);
  putU32(buffer + 4, header.packetLen);
  putU32(buffer + 8, header.outLen);
}

// A message that is too short leaves *header untouched. The length field is handed over as
// received, without comparing it with the length argument.
bool vmsgGetGuestCallHeader(const uint8_t* message, uint32_t length, GuestCallHeader* header) {
  if (length < kGuestCallHeaderSize) return false;
  header->opcode = getU32(message);
  header->length = getU32(message + 4);
  return true;
}

bool vmsgGetIpcPacketHeader(const uint8_t* message, uint32_t length, IpcPacketHeader* header) {
  if (length < kIpcPacketHeaderSize) return false;
  header->opcode = getU32(message);
  header->packetLen = getU32(message + 4);
  header->outLen = getU32(message + 8);
  return true;
}

// The size is worked out before the first write, so a call that does not fit leaves the buffer as
// it was. An int32 and the text "abc" need 8 + 4 + 8 = 20 bytes.
uint32_t vmsgEncodeGuestCall(uint8_t* buffer, uint32_t bufferSize, uint32_t opcode, const char* signature,
                             const RpcValue* values) {
  const uint64_t total = vmsgGuestCallSize(signature, values);
  if (total > bufferSize) {
    XLOG_W("call %u needs %llu bytes, the buffer holds %u", opcode, static_cast<unsigned long long>(total), bufferSize);
    return 0;
  }
  vmsgPutGuestCallHeader(buffer, GuestCallHeader{opcode, static_cast<uint32_t>(total)});
  // The writer is limited to total, not to bufferSize, and its cursor counts from the start of the
  // message. That is why pos must equal total once the last argument is in.
  RpcArgs args = vmsgRpcWriter(buffer, static_cast<uint32_t>(total), kGuestCallHeaderSize);
  XPL_ASSERT(vmsgRpcPutArgs(args, signature, values) && args.pos == total);
  return static_cast<uint32_t>(total);
}

uint32_t vmsgEncodeIpcPacket(uint8_t* buffer, uint32_t bufferSize, uint32_t opcode, uint32_t outLen,
                             const char* signature, const RpcValue* values) {
  const uint64_t total = vmsgIpcPacketSize(signature, values);
  if (total > bufferSize) {
    XLOG_W("packet %u needs %llu bytes, the buffer holds %u", opcode, static_cast<unsigned long long>(total),
           bufferSize);
    return 0;
  }
  // outLen is only passed on to the receiver; it describes the reply and adds nothing to total.
  vmsgPutIpcPacketHeader(buffer, IpcPacketHeader{opcode, static_cast<uint32_t>(total), outLen});
  RpcArgs args = vmsgRpcWriter(buffer, static_cast<uint32_t>(total), kIpcPacketHeaderSize);
  XPL_ASSERT(vmsgRpcPutArgs(args, signature, values) && args.pos == total);
  return static_cast<uint32_t>(total);
}

bool vmsgDecodeGuestCall(const uint8_t* message, uint32_t length, const char* signature, GuestCallHeader* header,
                         RpcValue* values) {
  if (!vmsgGetGuestCallHeader(message, length, header)) {
    XLOG_W("message of %u bytes is shorter than its %u-byte header", length, kGuestCallHeaderSize);
    return false;
  }
  // Arguments are bounded by length, the bytes the caller holds, and not by the length field in
  // the header. Bytes left over after the last argument are not an error.
  RpcArgs args = vmsgRpcReader(message, length, kGuestCallHeaderSize);
  return vmsgRpcGetArgs(args, signature, values);
}

bool vmsgDecodeIpcPacket(const uint8_t* message, uint32_t length, const char* signature, IpcPacketHeader* header,
                         RpcValue* values) {
  if (!vmsgGetIpcPacketHeader(message, length, header)) {
    XLOG_W("packet of %u bytes is shorter than its %u-byte header", length, kIpcPacketHeaderSize);
    return false;
  }
  // As with guest calls, packetLen plays no part in the bounds. *header is already filled in when
  // an argument is refused.
  RpcArgs args = vmsgRpcReader(message, length, kIpcPacketHeaderSize);
  return vmsgRpcGetArgs(args, signature, values);
}
