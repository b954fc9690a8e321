// Fuzz entry point of the call decoders. Also linked into test_vmsg, which replays the seed corpus
// through it with the normal compiler.
//
// Input layout: byte 0 picks the header (bit 0: 0 guest call, 1 local-socket packet); byte 1 mod 9 is
// the number n of arguments; the next n bytes are their kinds (low two bits index "dibs", so the
// letters d, i, b and s stand for themselves); the rest is the message.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

namespace {

bool sameValues(const char* sig, const RpcValue* a, const RpcValue* b) {
  for (size_t k = 0; sig[k]; ++k) {
    switch (sig[k]) {
      case 'i':
      case 'b':
        if (a[k].i != b[k].i) return false;
        break;
      case 'd':
        if (std::memcmp(&a[k].d, &b[k].d, sizeof(double)) != 0) return false;
        break;
      case 's':
        if (std::strcmp(a[k].s, b[k].s) != 0) return false;
        break;
    }
  }
  return true;
}

}  // namespace

// Decodes one fuzz input and checks what a decoder promises: strings lie inside the message and end
// in their NUL, and a decoded call encodes and decodes again to the same values. False on a breach.
bool vmsgFuzzCheckOne(const uint8_t* data, size_t size) {
  if (size < 2) return true;
  const bool ipc = data[0] & 1;
  const size_t n = data[1] % 9;
  if (size < 2 + n) return true;
  char sig[9] = {};
  for (size_t k = 0; k < n; ++k) sig[k] = "dibs"[data[2 + k] & 3];
  const size_t len = size - 2 - n;
  if (len > UINT32_MAX) return true;
  // An exact-size copy, so that the address sanitizer sees any read past the message.
  std::unique_ptr<uint8_t[]> msg(new uint8_t[len]);
  if (len) std::memcpy(msg.get(), data + 2 + n, len);

  RpcValue values[8];
  uint32_t opcode;
  if (ipc) {
    IpcPacketHeader h;
    if (!vmsgDecodeIpcPacket(msg.get(), static_cast<uint32_t>(len), sig, &h, values)) return true;
    opcode = h.opcode;
  } else {
    GuestCallHeader h;
    if (!vmsgDecodeGuestCall(msg.get(), static_cast<uint32_t>(len), sig, &h, values)) return true;
    opcode = h.opcode;
  }
  for (size_t k = 0; k < n; ++k) {
    if (sig[k] != 's') continue;
    const auto* s = reinterpret_cast<const uint8_t*>(values[k].s);
    if (values[k].len == 0 || s < msg.get() || s + values[k].len > msg.get() + len || s[values[k].len - 1] != 0)
      return false;
  }

  // Re-encoding never needs more room than the message had (a string is cut at its first NUL).
  const uint64_t need = ipc ? vmsgIpcPacketSize(sig, values) : vmsgGuestCallSize(sig, values);
  if (need > len) return false;
  std::unique_ptr<uint8_t[]> again(new uint8_t[need]);
  const uint32_t written = ipc ? vmsgEncodeIpcPacket(again.get(), static_cast<uint32_t>(need), opcode, 0, sig, values)
                               : vmsgEncodeGuestCall(again.get(), static_cast<uint32_t>(need), opcode, sig, values);
  if (written != need) return false;
  RpcValue back[8];
  if (ipc) {
    IpcPacketHeader h;
    if (!vmsgDecodeIpcPacket(again.get(), written, sig, &h, back) || h.opcode != opcode || h.packetLen != written)
      return false;
  } else {
    GuestCallHeader h;
    if (!vmsgDecodeGuestCall(again.get(), written, sig, &h, back) || h.opcode != opcode || h.length != written)
      return false;
  }
  return sameValues(sig, values, back);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused inputs are the common case here; writing a W line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!vmsgFuzzCheckOne(data, size)) __builtin_trap();
  return 0;
}
