// Fuzz entry point of the server's packet framing and the player request decoder. Also linked into
// test_ipc, which replays the seed corpus through it with the normal compiler. The fuzz target itself
// goes on: every whole packet is handed to the player's own decoder and handler table
// (plr/core/plr_ipc.cpp), whose calls into the rest of the player land on fuzz_ipc_player.cpp.
//
// Input layout: byte 0 is the size of the pieces in which the rest arrives (0: all at once); the rest
// is the byte stream of one connection.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#ifdef LKV_FUZZ_MAIN
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#endif
#include "xpl/xpl.h"

namespace {

struct Seen {
  std::vector<std::vector<uint8_t>> packets;
  bool closed = false;
};

bool ipcFuzzCheckPacket(const uint8_t* p, uint32_t length, uint32_t outLen) {
  uint32_t packetLen;
  std::memcpy(&packetLen, p + 4, 4);
  if (length != packetLen || length < kIpcPacketHeaderSize || length > kIpcMaxPacketLen || outLen > kIpcMaxReplyLen)
    return false;
  // Exact-size copy so the address sanitizer sees any read past the packet.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
  std::memcpy(copy.get(), p, length);
  PlrRequest request;
  if (!plrDecodeRequest(copy.get(), length, &request)) return true;
  for (size_t k = 0; request.info->signature[k]; ++k) {
    if (request.info->signature[k] != 's') continue;
    const char* s = request.args[k].s;
    const uint32_t len = request.args[k].len;
    if (s < reinterpret_cast<const char*>(copy.get()) || s + len > reinterpret_cast<const char*>(copy.get()) + length ||
        len == 0 || s[len - 1] != '\0')
      return false;
  }
  return true;
}

Seen ipcFuzzFeed(const uint8_t* data, size_t size, size_t piece, bool* ok) {
  Seen seen;
  IpcFrameState state;
  const std::string name = "fuzz";
  size_t pos = 0;
  while (pos < size && !seen.closed) {
    const size_t n = piece ? std::min(piece, size - pos) : size - pos;
    const bool keep = ipcFrameFeed(state, data + pos, n, name, [&](const uint8_t* p, uint32_t len, uint32_t outLen) {
      if (!ipcFuzzCheckPacket(p, len, outLen)) *ok = false;
      seen.packets.emplace_back(p, p + len);
      return true;
    });
    if (!keep) seen.closed = true;
    pos += n;
  }
  return seen;
}

}  // namespace

// False when the framing or the decoder breaks a promise: packets are whole and bounded, they are
// the connection's bytes in order, the pieces they arrive in do not matter, decoded strings lie inside
// their packet and end in their NUL.
bool ipcFuzzCheckOne(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  bool ok = true;
  const Seen pieces = ipcFuzzFeed(data + 1, size - 1, data[0], &ok);
  const Seen whole = ipcFuzzFeed(data + 1, size - 1, 0, &ok);
  if (pieces.packets != whole.packets || pieces.closed != whole.closed) return false;
  size_t pos = 1;
  for (const auto& p : whole.packets) {
    if (pos + p.size() > size || std::memcmp(data + pos, p.data(), p.size()) != 0) return false;
    pos += p.size();
  }
  return ok;
}

#ifdef LKV_FUZZ_MAIN
// Refused packets are logged at E; writing those lines would bound the fuzzer's speed, not the code's.
// Every level stays enabled so that the code building the lines runs (and is checked) all the same;
// only the write is left out.
int fuzzLogNothing(int, int, const char*, const char*, int, const char*, ...) { return 0; }
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 1; };
  xlogGetLogger()->log = &fuzzLogNothing;
  return 0;
}

// The replay of the seed corpus (tests/support/fuzz_replay_main.cpp) ends the player's guest-call
// worker before the program's static objects go: it may still be handling the last requests.
extern "C" void lkvFuzzReplayFinish() { plrFiniGuestRequests(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ipcFuzzCheckOne(data, size)) __builtin_trap();
  if (size < 1) return 0;
  bool ok = true;
  const Seen seen = ipcFuzzFeed(data + 1, size - 1, 0, &ok);
  for (const auto& p : seen.packets) {
    // Exact-size copies, as the server hands over: a read past either is a report.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[p.size()]);
    std::memcpy(packet.get(), p.data(), p.size());
    uint32_t outLen = 0;
    std::memcpy(&outLen, p.data() + 8, 4);
    const uint32_t replyLength = std::min(outLen, plrMaxReplyLen());
    std::unique_ptr<uint8_t[]> reply(new uint8_t[replyLength + 1]);
    plrDecodeAll(nullptr, packet.get(), static_cast<uint32_t>(p.size()), reply.get(), replyLength);
  }
  return 0;
}
#endif
