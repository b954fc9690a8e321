// Fuzz entry point of the guest-call decoder: the input is one request buffer as the guest left it.
// Every handler is replaced by a check of what the decoder promises it: its strings are copies that
// fit the request, its booleans 0 or 1, and its out-regions lie inside the reply, one after the other
// from the start. A refused request leaves the reply as the guest wrote
// it; an accepted one writes its result only inside the reply. The calls handed to the worker run
// before the next input.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hcall/hcall.h"
#include "xpl/xpl.h"

namespace {

constexpr uint8_t kFill = 0xAB;
uint8_t* gReply = nullptr;
uint32_t gReplySize = 0;

// Formats every line, so the arguments the decoder logs (escaped guest text among them) are walked,
// and writes none.
int formatOnly(int, int, const char*, const char*, int, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return n;
}

int check(HcallCall& call) {
  const char* sig = hcallGetSignature(call.opcode);
  if (!sig || !call.name) __builtin_trap();
  uint64_t nextOut = 0;
  int outIndex = 0;
  for (int k = 0; sig[k]; ++k) {
    if (sig[k] == 's' && call.s[k].size() >= kHcallBufferSize) __builtin_trap();
    if (sig[k] == 'b' && call.i[k] != 0 && call.i[k] != 1) __builtin_trap();
    if (sig[k] != 'o' || !hcallIsImmediate(call.opcode)) continue;
    // An immediate call's regions: in the reply, in order, within its size.
    const uint8_t* out = call.out[outIndex];
    if (out != gReply + nextOut || nextOut + call.outSize[outIndex] > gReplySize) __builtin_trap();
    std::memset(call.out[outIndex], 0x5A, call.outSize[outIndex]);  // the handler may fill it whole
    nextOut += call.outSize[outIndex++];
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogSetHooks(xlogGetLogger(), {[](int, int) { return 1; }, &formatOnly});
  for (uint32_t op = kHcallFirstOpcode; op <= kHcallLastOpcode; ++op) {
    // The two calls that answer through out-regions keep their own handlers (they write the time and
    // zone into the guest's regions), checked after the fact by the address sanitizer.
    if (op == HCALL_GET_TIME_INFO) continue;
    hcallSetHandler(op, check);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kHcallBufferSize) return 0;
  // Exact-size copies, so that the address sanitizer sees any access past either buffer.
  std::unique_ptr<uint8_t[]> request(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(request.get(), data, size);
  // The reply: as large as the channel's, or, when the top byte of the header's length word (which
  // the decoder does not read) is set, as large as its low 14 bits say, so that out-regions meet the
  // reply's end at every size.
  const uint32_t replySize = size >= 8 && data[7] ? (data[4] | data[5] << 8) & 0x3FFF : kHcallBufferSize;
  std::unique_ptr<uint8_t[]> reply(new uint8_t[replySize ? replySize : 1]);
  std::memset(reply.get(), kFill, replySize);
  gReply = reply.get();
  gReplySize = replySize;
  const bool ok = hcallDecode(request.get(), static_cast<uint32_t>(size), reply.get(), replySize);
  if (!ok)
    for (uint32_t k = 0; k < replySize; ++k)
      if (reply[k] != kFill) __builtin_trap();
  hcallWaitForTasks();
  gReply = nullptr;
  return 0;
}
