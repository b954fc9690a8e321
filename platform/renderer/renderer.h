// The renderer library stand-in: what tests and guest programs need to drive it.
//
// Every graphics-pipe channel the player registers gets a service thread that reads the client's
// handshake and then serves requests. A request is an 8-byte header (op, length), followed by
// `length` payload bytes for RND_OP_ECHO and RND_OP_SINK:
//   RND_OP_ECHO  the payload comes back as one message
//   RND_OP_SEND  `length` bytes of rndPatternByte(i) come back as one message
//   RND_OP_CLOSE the renderer closes the channel (nothing comes back)
//   RND_OP_SINK  the payload is taken; an 8-byte answer comes back: u32 length, u32 first payload byte
// Any error of the channel ends the service with a close.
#pragma once

#include <cstdint>

enum : uint32_t { RND_OP_ECHO = 1, RND_OP_SEND = 2, RND_OP_CLOSE = 3, RND_OP_SINK = 4 };

struct RndRequest {
  uint32_t op;
  uint32_t length;
};

inline uint8_t rndPatternByte(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 251 + 1) & 0xFF); }

// Control exports, resolved by name from the loaded library.
extern "C" {
// Readiness as GrApi::isReady reports it (ready by default).
typedef void (*RndSetReadyFn)(int ready);
// Whether GrApi::registerSocketHost takes channels (by default it does).
typedef void (*RndSetAcceptChannelsFn)(int accept);
// Waits until no service thread runs: 0, or 110 after timeoutMs.
typedef int (*RndWaitIdleFn)(int timeoutMs);
// Copies the info text of the last completed handshake (NUL-terminated, truncated to size).
typedef void (*RndLastInfoFn)(char* out, int size);
}
